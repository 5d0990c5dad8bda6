// CPU of an upload against the `curl` tool's for the same file, to the scripted backend, with a
// connection of each upload's own on both sides. N uploads one after another of a multipart form
// (status fields and one file part streamed from disk, as the camera uploads send):
//
// - "client": through our HTTP client on the runtime, as the uploader sends them;
// - "spool": N items enqueued in a spool and drained by the spool uploader (its listing, side
//   records and removals included), as the agent sends its captures;
// - "curl": one `curl -F ... --next ...` process sending every file (the backend answers
//   "Connection: close", so none reuses a connection). Its start-up (the mean of a few curl
//   processes that only read file:///dev/null) is subtracted before dividing by N.
//
// Our side runs with the agent's allocator settings and after one upload of warm-up (an agent
// has its engine and pools already running). Run by hand from the build directory:
//
//     bench_http_upload_cpu [size_bytes [N [client|spool|curl|all]]]
//                           (default: 262144 bytes, 200 uploads, all)
//
// Prints one JSON line: for each side the CPU (user + system), minor page faults and context
// switches (voluntary + involuntary) per upload, curl's with and without its start-up, and the
// ratios of ours to curl's without start-up. The files and the spool are made in the system's
// temporary directory (TMPDIR picks another file system). Needs /usr/bin/python3, curl and
// tests/support/backend.py.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agent/qelvor_client.hpp"
#include "backend_peer.hpp"
#include "config/config.hpp"
#include "event/publishers/camera/spool.hpp"
#include "platform/http/async.hpp"
#include "platform/log.hpp"
#include "platform/runtime/runtime.hpp"

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace spool = event::publishers::camera::spool;

double seconds(const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

struct Usage {
    double cpu = 0;
    double faults = 0;    // minor
    double switches = 0;  // voluntary and involuntary

    static Usage of(const rusage& r) {
        return {seconds(r.ru_utime) + seconds(r.ru_stime), static_cast<double>(r.ru_minflt),
                static_cast<double>(r.ru_nvcsw + r.ru_nivcsw)};
    }
    static Usage self() {
        rusage r{};
        ::getrusage(RUSAGE_SELF, &r);
        return of(r);
    }
    Usage operator+(const Usage& o) const {
        return {cpu + o.cpu, faults + o.faults, switches + o.switches};
    }
    Usage operator-(const Usage& o) const {
        return {cpu - o.cpu, faults - o.faults, switches - o.switches};
    }
    Usage per(double n) const { return {cpu / n, faults / n, switches / n}; }
    nlohmann::json json() const {
        return {{"cpu_ms", cpu * 1000}, {"minor_faults", faults}, {"context_switches", switches}};
    }
};

// Runs a program with its standard output to `out`; its resource use from wait4.
Usage run_tool(const std::vector<std::string>& args, const fs::path& out) {
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        std::fprintf(stderr, "cannot run %s\n", argv[0]);
        std::exit(2);
    }
    int status = 0;
    rusage r{};
    while (::wait4(pid, &status, 0, &r) < 0) {
    }
    return Usage::of(r);
}

// With BENCH_PERF_CTL naming the control FIFO of `perf record -D -1 --control fifo:PATH`, perf
// records only the measured uploads.
void perf_control(const char* command) {
    const char* fifo = std::getenv("BENCH_PERF_CTL");
    if (!fifo)
        return;
    std::ofstream(fifo) << command << '\n' << std::flush;
}

long count_lines(const fs::path& file, const std::string& line) {
    std::ifstream in(file);
    long n = 0;
    for (std::string l; std::getline(in, l);)
        n += l == line;
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    qelvor_client::tune_allocator();
    const long size = argc > 1 ? std::atol(argv[1]) : 256 * 1024;
    const long n = argc > 2 ? std::atol(argv[2]) : 200;
    const std::string which = argc > 3 ? argv[3] : "all";
    const bool all = which == "all";
    const fs::path backend_py = fs::path(__FILE__).parent_path() / "../tests/support/backend.py";
    platform::log::init("warn", "never");
    std::string dir_template = (fs::temp_directory_path() / "qelvor-upload-bench-XXXXXX").string();
    const fs::path dir = ::mkdtemp(dir_template.data());
    const std::string block(static_cast<std::size_t>(size), 'm');
    {
        std::ofstream(dir / "script.json") << nlohmann::json{
            {"default",
             {{"status", 201},
              {"body", "ok"},
              {"headers",
               {{"Connection", "close"}}}}}}.dump();
        std::ofstream(dir / "media.mp4", std::ios::binary) << block;
    }
    auto peer = bench_backend::start(backend_py, dir, std::filesystem::path("/dev/null"));
    if (!peer)
        return 2;
    const std::string base = "http://127.0.0.1:" + std::to_string(peer->port);
    const std::string url = base + "/fleet-devices/event/camera/recording";
    nlohmann::json out{{"size", size}, {"uploads", n}};

    std::optional<Usage> client_use;
    if (all || which == "client") {
        long ok = 0;
        Usage before, after;
        platform::runtime::Runtime rt;
        auto body = [&]() -> asio::awaitable<void> {
            for (long i = -1; i < n; ++i) {
                if (i == 0) {
                    perf_control("enable");
                    before = Usage::self();
                }
                auto request =
                    bench_backend::upload(url, "recording_uuid", i, dir / "media.mp4", "video/mp4");
                auto client =
                    platform::http::Client::build({.timeout = std::chrono::seconds(1200),
                                                   .max_body = platform::http::kStatusOnlyBody,
                                                   .own_connection = true});
                auto res = co_await platform::http::send(std::move(*client), std::move(request));
                ok += i >= 0 && res && res->status == 201;
            }
            after = Usage::self();
            perf_control("disable");
        };
        rt.block_on(body());
        client_use = (after - before).per(static_cast<double>(n));
        out["client"] = client_use->json();
        out["client"]["ok"] = ok;
    }

    std::optional<Usage> spool_use;
    if (all || which == "spool") {
        ::setenv("QELVOR_BACKEND_BASE_URL", base.c_str(), 1);
        config::set_access_token("token");
        const fs::path root = dir / "spool";
        auto fill = [&](long count) {
            for (long i = 0; i < count; ++i) {
                const fs::path work = dir / "capture.mp4";
                std::ofstream(work, std::ios::binary) << block;
                spool::SpoolMeta meta{.kind = "recording",
                                      .uuid = "u-" + std::to_string(i),
                                      .camera_uuid = "cam-1",
                                      .device_id = "bench",
                                      .duration_seconds = 10,
                                      .depth_ext = std::nullopt};
                if (auto queued = spool::enqueue_into(root, work, std::move(meta), std::nullopt);
                    !queued) {
                    std::fprintf(stderr, "cannot spool: %s\n", queued.error().display().c_str());
                    std::exit(2);
                }
            }
        };
        Usage before, after;
        bool drained = true;
        platform::runtime::Runtime rt;
        auto body = [&]() -> asio::awaitable<void> {
            fill(1);
            drained = static_cast<bool>(co_await spool::drain(root));
            fill(n);
            perf_control("enable");
            before = Usage::self();
            drained = drained && co_await spool::drain(root);
            after = Usage::self();
            perf_control("disable");
        };
        rt.block_on(body());
        long left = 0;
        for (const auto& e : fs::directory_iterator(root))
            left += e.path().extension() == ".json";
        spool_use = (after - before).per(static_cast<double>(n));
        out["spool"] = spool_use->json();
        out["spool"]["ok"] = drained && left == 0 ? n : 0;
    }

    if (all || which == "curl") {
        const fs::path codes = dir / "codes";
        std::vector<std::string> args{"curl"};
        for (long i = 0; i < n; ++i) {
            if (i)
                args.emplace_back("--next");
            const std::vector<std::string> one{
                "-s",
                "-o",
                "/dev/null",
                "-w",
                "%{http_code}\\n",
                "-H",
                "Authorization: Bearer token",
                "-H",
                "Expect:",
                "-F",
                "recording_uuid=u-" + std::to_string(i),
                "-F",
                "device_id=bench",
                "-F",
                "status=completed",
                "-F",
                "file=@" + (dir / "media.mp4").string() + ";type=video/mp4",
                url};
            args.insert(args.end(), one.begin(), one.end());
        }
        constexpr int kStarts = 5;
        Usage start;
        for (int i = 0; i < kStarts; ++i)
            start = start + run_tool({"curl", "-s", "-o", "/dev/null", "file:///dev/null"}, codes);
        start = start.per(kStarts);
        const Usage whole = run_tool(args, codes);
        const Usage tool = (whole - start).per(static_cast<double>(n));
        out["curl"] = tool.json();
        out["curl"]["with_start_up"] = whole.per(static_cast<double>(n)).json();
        out["curl"]["start_up"] = start.json();
        out["curl"]["ok"] = count_lines(codes, "201");
        for (const auto& [name, ours] : {std::pair{"client", client_use}, {"spool", spool_use}}) {
            if (ours && tool.cpu > 0)
                out[std::string(name) + "_ratio"] = ours->cpu / tool.cpu;
        }
    }

    (void)peer->child.kill(SIGTERM);
    (void)peer->child.wait();
    std::error_code ec;
    fs::remove_all(dir, ec);
    std::printf("%s\n", out.dump().c_str());
    return 0;
}
