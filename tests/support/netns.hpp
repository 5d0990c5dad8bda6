#pragma once
// Network namespaces for tests that send onto a network (multicast probes, subnet scans): such a
// test runs its body again in a child process inside namespaces it created itself, so nothing
// reaches a network the test does not own. Namespace names carry the pid and a counter, so
// parallel runs never meet; they are removed when the test ends.
//
//   TEST(Suite, Name) {
//       QELVOR_RUN_IN_OWN_NETNS(test_support::netns::Loopback{});   // or Veth{}
//       ... the body, run only inside the child (lo up, multicast route on lo) ...
//   }
//
// Where namespaces cannot be made (no privilege, no `ip`/`unshare`) the test is skipped with the
// reason, never passed.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/process/command.hpp"
#include "support/files.hpp"
#include "support/peer_start.hpp"
#include "support/scoped_child.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace test_support::netns {

inline constexpr const char* kChildEnv = "QELVOR_TEST_NETNS_CHILD";
inline constexpr const char* kPeerEnv = "QELVOR_TEST_NETNS_PEER";

inline bool in_child() {
    return std::getenv(kChildEnv) != nullptr;
}

// The namespace of the far end of the veth pair (Veth layout), inside the child.
inline std::string peer() {
    const char* p = std::getenv(kPeerEnv);
    return p ? p : "";
}

struct RunResult {
    int status = -1;  // exit code, or -1 when it did not exit on its own
    std::string output;
};

// Runs argv (PATH search) to its end with standard output and error captured together.
inline RunResult run(const std::vector<std::string>& argv) {
    TempDir dir("qelvor-netns-out");
    const std::string out = (dir / "out").string();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    RunResult r;
    const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        r.output = argv[0] + ": cannot start: " + std::strerror(rc);
        return r;
    }
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.output = read_file(out);
    return r;
}

// Runs a command and reports what went wrong, for set-up steps.
inline std::optional<std::string> step(const std::vector<std::string>& argv) {
    RunResult r = run(argv);
    if (r.status == 0)
        return std::nullopt;
    std::string cmd;
    for (const auto& a : argv)
        cmd += (cmd.empty() ? "" : " ") + a;
    return cmd + " failed (" + std::to_string(r.status) + "): " + r.output;
}

inline std::string unique_name(char suffix) {
    static std::atomic<int> counter{0};
    return "qd" + std::to_string(::getpid()) + "-" + std::to_string(++counter) + suffix;
}

// The child in a fresh `unshare -n` namespace; it brings lo up itself (see prepare_loopback).
struct Loopback {
    bool multicast_route = true;
};

// Two namespaces joined by a veth pair: the child runs in the agent's at 10.99.0.1/24 with the
// multicast route on the veth; the peer namespace has `peer_addresses` on its end. The agent
// sends `via_peer` destinations to the peer's first address, where those in `peer_silent`
// vanish without an answer (hosts that never reply), and those in `peer_local` are the peer's
// own (any of its sockets bound to the wildcard address answers for them).
struct Veth {
    std::vector<std::string> peer_addresses{"10.99.0.7/24", "10.99.0.8/24"};
    std::vector<std::string> via_peer = {};
    std::vector<std::string> peer_silent = {};
    std::vector<std::string> peer_local = {};
    // The agent namespace's /etc/resolv.conf (`ip netns exec` mounts /etc/netns/NAME over /etc).
    std::string resolv_conf = {};
    // The agent namespace's /etc/hosts, the same way.
    std::string hosts = {};
};

class Namespaces {
  public:
    ~Namespaces() {
        for (auto it = names_.rbegin(); it != names_.rend(); ++it)
            (void)step({"ip", "netns", "del", *it});
        if (!etc_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(etc_, ec);
        }
    }

    // An error text when the namespaces cannot be made.
    std::optional<std::string> make(const Veth& v) {
        agent_ = unique_name('a');
        peer_ = unique_name('b');
        for (const auto& n : {agent_, peer_}) {
            if (auto e = step({"ip", "netns", "add", n}))
                return e;
            names_.push_back(n);
            if (auto e = step({"ip", "-n", n, "link", "set", "lo", "up"}))
                return e;
        }
        const std::string av = agent_ + "v", bv = peer_ + "v";
        std::vector<std::vector<std::string>> steps{
            {"ip", "link", "add", av, "netns", agent_, "type", "veth", "peer", "name", bv, "netns",
             peer_},
            {"ip", "-n", agent_, "addr", "add", "10.99.0.1/24", "dev", av},
            {"ip", "-n", agent_, "link", "set", av, "up"},
            {"ip", "-n", agent_, "route", "add", "224.0.0.0/4", "dev", av},
            {"ip", "-n", peer_, "link", "set", bv, "up"},
            {"ip", "-n", peer_, "route", "add", "224.0.0.0/4", "dev", bv},
        };
        for (const auto& a : v.peer_addresses)
            steps.push_back({"ip", "-n", peer_, "addr", "add", a, "dev", bv, "nodad"});
        if (!v.via_peer.empty()) {
            const std::string gateway =
                v.peer_addresses.at(0).substr(0, v.peer_addresses.at(0).find('/'));
            for (const auto& d : v.via_peer)
                steps.push_back({"ip", "-n", agent_, "route", "add", d, "via", gateway});
        }
        for (const auto& d : v.peer_silent)
            steps.push_back({"ip", "-n", peer_, "route", "add", "blackhole", d});
        for (const auto& d : v.peer_local)
            steps.push_back({"ip", "-n", peer_, "route", "add", "local", d, "dev", "lo"});
        for (const auto& s : steps) {
            if (auto e = step(s))
                return e;
        }
        for (const auto& [file, text] :
             {std::pair{"resolv.conf", &v.resolv_conf}, std::pair{"hosts", &v.hosts}}) {
            if (text->empty())
                continue;
            etc_ = std::filesystem::path("/etc/netns") / agent_;
            std::error_code ec;
            std::filesystem::create_directories(etc_, ec);
            std::ofstream(etc_ / file) << *text;
            if (ec || !std::filesystem::exists(etc_ / file))
                return "cannot write " + (etc_ / file).string();
        }
        return std::nullopt;
    }

    const std::string& agent() const { return agent_; }
    const std::string& peer() const { return peer_; }

  private:
    std::vector<std::string> names_;
    std::string agent_, peer_;
    std::filesystem::path etc_;
};

inline std::string current_test_name() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return std::string(info->test_suite_name()) + "." + info->name();
}

// In the parent: runs the current test again in the child. A skip message when namespaces
// cannot be made; otherwise the child's outcome.
struct Rerun {
    std::optional<std::string> skipped;
    RunResult child;
};

inline Rerun rerun_child(std::vector<std::string> prefix, const std::string& peer_ns,
                         bool multicast_route) {
    ::setenv(kChildEnv, multicast_route ? "route" : "noroute", 1);
    if (!peer_ns.empty())
        ::setenv(kPeerEnv, peer_ns.c_str(), 1);
    prefix.push_back(std::filesystem::read_symlink("/proc/self/exe").string());
    prefix.push_back("--gtest_filter=" + current_test_name());
    Rerun r;
    r.child = run(prefix);
    ::unsetenv(kChildEnv);
    ::unsetenv(kPeerEnv);
    return r;
}

inline Rerun rerun(const Loopback& l) {
    if (auto e = step({"unshare", "-n", "true"}))
        return Rerun{"cannot make a network namespace: " + *e, {}};
    return rerun_child({"unshare", "-n", "--"}, "", l.multicast_route);
}

inline Rerun rerun(const Veth& v) {
    Namespaces ns;
    if (auto e = ns.make(v))
        return Rerun{"cannot make network namespaces: " + *e, {}};
    return rerun_child({"ip", "netns", "exec", ns.agent()}, ns.peer(), true);
}

// Inside the child of a Loopback run: lo up, multicast on, and the multicast route on lo
// unless the test asked for none.
inline void prepare_loopback() {
    const bool route = std::string(std::getenv(kChildEnv)) == "route";
    std::vector<std::vector<std::string>> steps{{"ip", "link", "set", "lo", "up"},
                                                {"ip", "link", "set", "lo", "multicast", "on"}};
    if (route)
        steps.push_back({"ip", "route", "add", "224.0.0.0/4", "dev", "lo"});
    for (const auto& s : steps) {
        if (auto e = step(s))
            throw std::runtime_error(*e);
    }
}

inline void prepare(const Loopback&) {
    prepare_loopback();
}
inline void prepare(const Veth&) {}

// The peer camera (tests/support/camera_peer.py), started in `netns` when given, else in ours.
class CameraPeer {
  public:
    struct Options {
        std::string netns = {};
        std::optional<std::vector<std::string>> probe_replies = std::nullopt;
        std::string group_iface = "0.0.0.0";
        std::vector<std::string> http = {};
        std::vector<std::string> listen = {};
        int repeat = 1;        // the replies sent that many times (see camera_peer.py)
        int reply_gap_ms = 0;  // pause between two replies
    };

    explicit CameraPeer(const Options& o) : dir_("qelvor-camera-peer") {
        std::vector<std::string> args;
        std::string program = "/usr/bin/python3";
        if (!o.netns.empty()) {
            program = "ip";
            args = {"netns", "exec", o.netns, "/usr/bin/python3"};
        }
        args.push_back(std::string(QELVOR_SUPPORT_DIR) + "/camera_peer.py");
        args.insert(args.end(), {"--record", dir_.path().string(), "--ready-file",
                                 (dir_ / "ready").string(), "--group-iface", o.group_iface});
        if (o.probe_replies) {
            nlohmann::json list = *o.probe_replies;
            std::ofstream(dir_ / "replies.json") << list.dump();
            args.insert(args.end(), {"--probe-replies", (dir_ / "replies.json").string()});
        }
        if (o.repeat != 1)
            args.insert(args.end(), {"--repeat", std::to_string(o.repeat)});
        if (o.reply_gap_ms != 0)
            args.insert(args.end(), {"--reply-gap-ms", std::to_string(o.reply_gap_ms)});
        for (const auto& h : o.http)
            args.insert(args.end(), {"--http", h});
        for (const auto& l : o.listen)
            args.insert(args.end(), {"--listen", l});
        platform::process::Command cmd(program, std::move(args));
        cmd.stdin_mode = platform::process::Stdio::null;
        child_.spawn(cmd, "cannot start camera_peer.py");
        start_within(
            child_, std::chrono::seconds(15),
            [&] { return std::filesystem::exists(dir_ / "ready"); },
            "camera_peer.py ended at start", "camera_peer.py did not start");
    }

    // Each probe received ({"from","text","size"}) and each ONVIF request
    // ({"host","port","method","path","headers","body"}), in arrival order.
    std::vector<nlohmann::json> probes() const { return lines("probes.jsonl"); }
    std::vector<nlohmann::json> onvif_requests() const { return lines("onvif.jsonl"); }

  private:
    std::vector<nlohmann::json> lines(const char* name) const {
        std::vector<nlohmann::json> out;
        std::ifstream in(dir_ / name);
        std::string line;
        while (std::getline(in, line)) {
            if (!line.empty())
                out.push_back(nlohmann::json::parse(line));
        }
        return out;
    }

    TempDir dir_;
    ScopedChild child_;
};

}  // namespace test_support::netns

// First statement of a test whose body must run inside its own network namespaces.
#define QELVOR_RUN_IN_OWN_NETNS(layout)                                              \
    do {                                                                             \
        const auto qelvor_layout_ = (layout);                                        \
        if (!::test_support::netns::in_child()) {                                    \
            const auto qelvor_rerun_ = ::test_support::netns::rerun(qelvor_layout_); \
            if (qelvor_rerun_.skipped)                                               \
                GTEST_SKIP() << *qelvor_rerun_.skipped;                              \
            EXPECT_EQ(qelvor_rerun_.child.status, 0) << "in the namespace:\n"        \
                                                     << qelvor_rerun_.child.output;  \
            return;                                                                  \
        }                                                                            \
        ::test_support::netns::prepare(qelvor_layout_);                              \
    } while (0)
