// CPU of an upload against the `curl` tool's for the same file: N uploads one after another of a
// multipart form (status fields and one file part streamed from disk, as the camera uploads
// send) to the scripted backend, first through our client on the runtime, then with
// one `curl -F ... --next ...` process sending every file. Run by hand from the build directory:
//
//     bench_http_upload_cpu [size_bytes [N [ours]]]     (default: 262144 bytes, 20 uploads)
//
// Prints one JSON line: the CPU seconds (user + system) of this process during its uploads and
// of the curl children during theirs, per upload, and their ratio; the process's voluntary
// context switches per upload. Needs /usr/bin/python3, curl and tests/support/backend.py.
#include <signal.h>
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
#include <thread>

#include "backend_peer.hpp"
#include "platform/http/async.hpp"
#include "platform/log.hpp"
#include "platform/process/command.hpp"
#include "platform/runtime/runtime.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

double seconds(const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

struct Cpu {
    double cpu = 0;
    long switches = 0;
};

Cpu usage(int who) {
    rusage r{};
    ::getrusage(who, &r);
    return {seconds(r.ru_utime) + seconds(r.ru_stime), r.ru_nvcsw};
}

}  // namespace

int main(int argc, char** argv) {
    const long size = argc > 1 ? std::atol(argv[1]) : 256 * 1024;
    const long n = argc > 2 ? std::atol(argv[2]) : 20;
    // "ours": only our uploads (for strace or perf on this process alone).
    const bool ours_only = argc > 3 && std::string(argv[3]) == "ours";
    const fs::path backend_py = fs::path(__FILE__).parent_path() / "../tests/support/backend.py";
    platform::log::init("warn", "never");
    char dir_template[] = "/tmp/qelvor-upload-bench-XXXXXX";
    const fs::path dir = ::mkdtemp(dir_template);
    {
        std::ofstream(dir / "script.json")
            << nlohmann::json{{"default", {{"status", 201}, {"body", "ok"}}}}.dump();
        std::ofstream media(dir / "media.mp4", std::ios::binary);
        std::string block(static_cast<std::size_t>(size), 'm');
        media << block;
    }
    auto peer = bench_backend::start(backend_py, dir, std::filesystem::path("/dev/null"));
    if (!peer)
        return 2;
    const int port = peer->port;
    auto* child = &peer->child;
    const std::string url =
        "http://127.0.0.1:" + std::to_string(port) + "/fleet-devices/event/camera/recording";

    long ok = 0;
    Cpu ours_before{}, ours_after{};
    {
        platform::runtime::Runtime rt;
        auto body = [&]() -> asio::awaitable<void> {
            ours_before = usage(RUSAGE_SELF);
            for (long i = 0; i < n; ++i) {
                auto request =
                    bench_backend::upload(url, "recording_uuid", i, dir / "media.mp4", "video/mp4");
                auto client =
                    platform::http::Client::build({.timeout = std::chrono::seconds(1200),
                                                   .max_body = platform::http::kStatusOnlyBody,
                                                   .own_connection = true});
                auto res = co_await platform::http::send(std::move(*client), std::move(request));
                ok += res && res->status == 201;
            }
            ours_after = usage(RUSAGE_SELF);
        };
        rt.block_on(body());
    }
    const Cpu tool_before = usage(RUSAGE_CHILDREN);
    // One curl process for all of them, so that its start-up is shared as ours is.
    std::string cmdline = "curl";
    for (long i = 0; i < (ours_only ? 0 : n); ++i) {
        cmdline += std::string(i ? " --next" : "") +
                   " -s -o /dev/null -w '%{http_code}\\n' -H 'Authorization: Bearer token'"
                   " -H 'Expect:' -F recording_uuid=u-" +
                   std::to_string(i) + " -F device_id=bench -F status=completed -F 'file=@" +
                   (dir / "media.mp4").string() + ";type=video/mp4' " + url;
    }
    long tool_ok = 0;
    if (FILE* out = ours_only ? nullptr : ::popen(cmdline.c_str(), "r")) {
        char line[64];
        while (std::fgets(line, sizeof line, out))
            tool_ok += std::string(line) == "201\n";
        ::pclose(out);
    }
    const Cpu tool_after = usage(RUSAGE_CHILDREN);
    (void)child->kill(SIGTERM);
    (void)child->wait();
    std::error_code ec;
    fs::remove_all(dir, ec);
    const double ours = (ours_after.cpu - ours_before.cpu) / static_cast<double>(n);
    const double tool = (tool_after.cpu - tool_before.cpu) / static_cast<double>(n);
    std::printf("%s\n",
                nlohmann::json{{"size", size},
                               {"uploads", n},
                               {"ours_ok", ok},
                               {"curl_ok", tool_ok},
                               {"ours_cpu_ms", ours * 1000},
                               {"curl_cpu_ms", tool * 1000},
                               {"ratio", tool > 0 ? ours / tool : 0.0},
                               {"ours_switches_per_upload",
                                static_cast<double>(ours_after.switches - ours_before.switches) /
                                    static_cast<double>(n)}}
                    .dump()
                    .c_str());
    return 0;
}
