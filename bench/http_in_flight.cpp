// Memory of HTTP requests in flight: N uploads (a multipart form of status fields and a 256 KiB
// file part streamed from disk, as the camera uploads send) to the scripted backend, which
// answers each after a delay, sent at once from tasks of the runtime. Run by hand:
//
//     bench_http_in_flight [delay_s [N ...]]     (default: 10 s; 1 10 50 200 500)
//
// For each N it prints one JSON line: the process's VmRSS, VmHWM (peak RSS) and smaps_rollup
// Private_Clean + Private_Dirty once every request is at the backend, each above the figures
// before the requests, and that divided by N; the threads of the process then; the time until
// all answers were in. Needs /usr/bin/python3 and tests/support/backend.py beside this tree.
#include <signal.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "backend_peer.hpp"
#include "platform/http/async.hpp"
#include "platform/log.hpp"
#include "platform/process/command.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/task.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The "Name:   N kB" lines of a /proc file, by name.
std::map<std::string, long> proc_lines(const char* file) {
    std::map<std::string, long> out;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        const auto colon = line.find(':');
        if (colon != std::string::npos)
            out[line.substr(0, colon)] = std::strtol(line.c_str() + colon + 1, nullptr, 10);
    }
    return out;
}

struct Figures {
    long rss_kb = 0;
    long hwm_kb = 0;
    long private_kb = 0;
    long threads = 0;
};

Figures figures() {
    auto status = proc_lines("/proc/self/status");
    auto rollup = proc_lines("/proc/self/smaps_rollup");
    return {.rss_kb = status["VmRSS"],
            .hwm_kb = status["VmHWM"],
            .private_kb = rollup["Private_Clean"] + rollup["Private_Dirty"],
            .threads = status["Threads"]};
}

std::size_t lines_in(const fs::path& file) {
    std::ifstream in(file);
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);)
        n += !line.empty();
    return n;
}

asio::awaitable<void> pause(std::chrono::milliseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

int main(int argc, char** argv) {
    const long delay = argc > 1 ? std::atol(argv[1]) : 10;
    std::vector<long> counts;
    for (int i = 2; i < argc; ++i)
        counts.push_back(std::atol(argv[i]));
    if (counts.empty())
        counts = {1, 10, 50, 200, 500};
    const fs::path backend_py = fs::path(__FILE__).parent_path() / "../tests/support/backend.py";
    if (!fs::exists(backend_py)) {
        std::fprintf(stderr, "cannot find %s\n", backend_py.c_str());
        return 2;
    }
    platform::log::init("warn", "never");

    char dir_template[] = "/tmp/qelvor-http-bench-XXXXXX";
    const fs::path dir = ::mkdtemp(dir_template);
    {
        std::ofstream(dir / "script.json")
            << nlohmann::json{{"default", {{"status", 201}, {"delay", delay}, {"body", "ok"}}}}
                   .dump();
        std::ofstream media(dir / "media.jpg", std::ios::binary);
        const std::string block(256 * 1024, 'j');
        media << block;
    }
    auto peer = bench_backend::start(backend_py, dir, (dir / "requests.jsonl"));
    if (!peer)
        return 2;
    const int port = peer->port;
    auto* child = &peer->child;
    const std::string url =
        "http://127.0.0.1:" + std::to_string(port) + "/fleet-devices/event/camera/snapshot";

    platform::runtime::Runtime rt;
    auto body = [&]() -> asio::awaitable<void> {
        const auto executor = co_await asio::this_coro::executor;
        for (const long n : counts) {
            const std::size_t recorded_before = lines_in(dir / "requests.jsonl");
            const Figures before = figures();
            std::atomic<long> ok{0};
            std::vector<platform::runtime::TaskHandle> tasks;
            const auto start = Clock::now();
            for (long i = 0; i < n; ++i) {
                auto one = [&, i]() -> asio::awaitable<void> {
                    auto request = bench_backend::upload(url, "snapshot_uuid", i, dir / "media.jpg",
                                                         "image/jpeg");
                    platform::http::ClientOptions options;
                    options.timeout = std::chrono::seconds(120);
                    auto client = platform::http::Client::build(options);
                    auto res =
                        co_await platform::http::send(std::move(*client), std::move(request));
                    if (res && res->status == 201)
                        ++ok;
                };
                tasks.push_back(platform::runtime::spawn(executor, std::move(one)));
            }
            while (lines_in(dir / "requests.jsonl") < recorded_before + static_cast<std::size_t>(n))
                co_await pause(std::chrono::milliseconds(20));
            const auto arrived = Clock::now();
            const Figures during = figures();
            for (const auto& t : tasks)
                co_await t.join();
            const auto took = Clock::now() - start;
            const double per = 1.0 / static_cast<double>(n);
            nlohmann::json line = {
                {"in_flight", n},
                {"all_at_backend_s", std::chrono::duration<double>(arrived - start).count()},
                {"all_answered_s", std::chrono::duration<double>(took).count()},
                {"answered_ok", ok.load()},
                {"rss_kb", during.rss_kb},
                {"rss_above_kb", during.rss_kb - before.rss_kb},
                {"peak_rss_kb", during.hwm_kb},
                {"private_kb", during.private_kb},
                {"private_above_kb", during.private_kb - before.private_kb},
                {"rss_per_request_kb", static_cast<double>(during.rss_kb - before.rss_kb) * per},
                {"private_per_request_kb",
                 static_cast<double>(during.private_kb - before.private_kb) * per},
                {"threads", during.threads}};
            std::printf("%s\n", line.dump().c_str());
            std::fflush(stdout);
        }
    };
    rt.block_on(body());
    (void)child->kill(SIGTERM);
    (void)child->wait();
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
