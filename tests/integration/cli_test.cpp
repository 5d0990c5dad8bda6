// Runs the built agent for its command line and its first start-up steps. None of these runs
// reaches enrollment, so no peer is needed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/help.hpp"
#include "cli/version.hpp"
#include "support/agent_process.hpp"

namespace {

namespace fs = std::filesystem;

const std::string MISSING_TOKEN =
    "Error: QELVOR_DEVICE_TOKEN is not set \xe2\x80\x94 install the device token issued by the "
    "platform\n";

struct Outcome {
    int status = -1;  // exit status; -1 when killed or not run
    std::string out;
    std::string err;
};

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

class Agent : public ::testing::Test {
  protected:
    void SetUp() override {
        QELVOR_SKIP_WITHOUT_PRIVATE_RUN();
        if (fs::exists("/etc/qelvor-client.env"))
            GTEST_SKIP() << "/etc/qelvor-client.env exists on this machine";
        std::string tmpl = (fs::temp_directory_path() / "qelvor-cli-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root_ = tmpl;
        for (fs::path d = root_.parent_path();; d = d.parent_path()) {
            if (fs::is_regular_file(d / ".env"))
                GTEST_SKIP() << d / ".env"
                             << " would be loaded";
            if (d == d.parent_path())
                break;
        }
        fs::create_directories(root_ / "home");
        fs::create_directories(root_ / "cwd");
        fs::create_directories(root_ / "run");
    }
    void TearDown() override {
        std::error_code ec;
        if (!root_.empty())
            fs::remove_all(root_, ec);
    }

    fs::path write(const fs::path& rel, const std::string& text) {
        const fs::path p = root_ / rel;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }

    // A clean environment: PATH, HOME and TMPDIR inside the temp tree, plus `extra`; /run of
    // its own.
    Outcome run(const std::vector<std::string>& args, const std::vector<std::string>& extra = {}) {
        std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + (root_ / "home").string(),
                                        "TMPDIR=" + root_.string()};
        env.insert(env.end(), extra.begin(), extra.end());
        std::vector<std::string> argv_s = {QELVOR_CLIENT_BIN};
        argv_s.insert(argv_s.end(), args.begin(), args.end());
        std::vector<char*> argv, envp;
        for (auto& s : argv_s)
            argv.push_back(s.data());
        argv.push_back(nullptr);
        for (auto& s : env)
            envp.push_back(s.data());
        envp.push_back(nullptr);
        const std::string out_path = (root_ / "stdout").string();
        const std::string err_path = (root_ / "stderr").string();
        const std::string cwd = (root_ / "cwd").string();
        const auto plan = test_support::private_run::plan(root_ / "run");

        const pid_t pid = ::fork();
        if (pid == 0) {
            if (test_support::private_run::enter(plan))
                ::_exit(125);
            const int o = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int e = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int in = ::open("/dev/null", O_RDONLY);
            if (o < 0 || e < 0 || in < 0 || ::chdir(cwd.c_str()) != 0)
                ::_exit(127);
            ::dup2(in, 0);
            ::dup2(o, 1);
            ::dup2(e, 2);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        Outcome r;
        if (pid < 0)
            return r;
        int st = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (::waitpid(pid, &st, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &st, 0);
                ADD_FAILURE() << "the agent did not end in time";
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (WIFEXITED(st))
            r.status = WEXITSTATUS(st);
        r.out = slurp(out_path);
        r.err = slurp(err_path);
        return r;
    }

    fs::path root_;
};

// What the binary prints is what the sources render (the texts themselves are checked in the
// unit tests), with a line end.
const std::string HELP = cli::help::render() + "\n";
const std::string VERSION =
    cli::version::render(cli::version::PROGRAM_NAME, cli::version::VERSION) + "\n";

TEST_F(Agent, HelpAndVersionComeBeforeAnyEnvFile) {
    // Opening this FIFO for reading would block until the run is killed, so a run that touches
    // the named env file fails. The other files would turn on trace logging.
    const fs::path fifo = root_ / "named.env";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    write("cwd/.env", "QELVOR_LOG=trace\n");
    write("home/.config/vobe-fleet-client/qelvor-client.env", "QELVOR_LOG=trace\n");
    const std::vector<std::string> env = {"QELVOR_ENV_FILE=" + fifo.string(), "QELVOR_LOG=trace"};

    struct Case {
        std::vector<std::string> args;
        const std::string& out;
    };
    const Case cases[] = {
        {{"-h"}, HELP},
        {{"--help"}, HELP},
        {{"-V"}, VERSION},
        {{"--version"}, VERSION},
        {{"--debug", "-h"}, HELP},
        {{"-V", "-h"}, VERSION},
        {{"\xff\xfe", "extra", "--version", "--help"}, VERSION},
    };
    for (const auto& c : cases) {
        const Outcome r = run(c.args, env);
        EXPECT_EQ(r.status, 0) << c.args.back();
        EXPECT_EQ(r.out, c.out) << c.args.back();
        EXPECT_EQ(r.err, "") << c.args.back();
    }
}

TEST_F(Agent, MissingTokenEndsWithTheErrorLine) {
    const std::string named = write("named.env",
                                    "QELVOR_LOG=trace\n"
                                    "not an assignment\n"
                                    "QELVOR_DEVICE_TOKEN=from-after-the-bad-line\n")
                                  .string();
    write("etc.env", "QELVOR_DEVICE_TOKEN=from-file\n");
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> env;
    };
    const Case cases[] = {
        {"unset", {}, {}},
        {"empty", {}, {"QELVOR_DEVICE_TOKEN="}},
        {"not UTF-8", {}, {"QELVOR_DEVICE_TOKEN=\xff"}},
        {"trace logging still writes nothing", {}, {"QELVOR_LOG=trace"}},
        {"token only after a rejected line", {}, {"QELVOR_ENV_FILE=" + named}},
        {"empty in the environment wins over a file",
         {},
         {"QELVOR_DEVICE_TOKEN=", "QELVOR_ENV_FILE=" + (root_ / "etc.env").string()}},
        {"unrecognised options", {"-hV", "--HELP", "help", "--help=1", "-v"}, {}},
    };
    for (const auto& c : cases) {
        const Outcome r = run(c.args, c.env);
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_EQ(r.out, "") << c.name;
        EXPECT_EQ(r.err, MISSING_TOKEN) << c.name;
    }
}

}  // namespace
