// What an upload of a file costs the process beyond its bytes, counted rather than timed.
#include <malloc.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "platform/http/async.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/backend.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace asio = boost::asio;
namespace http = platform::http;
using test_support::Backend;
using test_support::TempDir;

long minor_faults() {
    rusage r{};
    ::getrusage(RUSAGE_SELF, &r);
    return r.ru_minflt;
}

// The uploads of a camera's captures, one after another with a connection each, under the
// agent's allocator settings (blocks from 128 KiB up mapped on their own): a small file maps
// no fresh memory per upload, so its pages are not faulted in anew each time.
TEST(HttpUpload, SmallFilesFaultInNoFreshMemoryPerUpload) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator hands out fresh memory by design";
#endif
    ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    Backend backend({.script = {{"default", {{"status", 201}}}}});
    TempDir dir("qelvor-upload-cost");
    const auto media = dir / "snap.jpg";
    std::ofstream(media, std::ios::binary) << std::string(256 * 1024, 'j');
    auto client = http::Client::build({.timeout = std::chrono::seconds(30),
                                       .max_body = http::kStatusOnlyBody,
                                       .own_connection = true});
    ASSERT_TRUE(client);

    constexpr int kWarmUp = 3;
    constexpr int kCounted = 20;
    long before = 0;
    int ok = 0;
    platform::runtime::Runtime rt;
    auto body = [&]() -> asio::awaitable<void> {
        for (int i = 0; i < kWarmUp + kCounted; ++i) {
            if (i == kWarmUp)
                before = minor_faults();
            http::Form form;
            form.text("snapshot_uuid", "u-" + std::to_string(i));
            EXPECT_TRUE(form.file("file", media, "image/jpeg"));
            auto request = http::Request::post(backend.url("/up"));
            request.multipart(std::move(form));
            auto res = co_await http::send(*client, std::move(request));
            ok += res && res->status == 201;
        }
    };
    rt.block_on(body());
    const long faults = minor_faults() - before;
    EXPECT_EQ(ok, kWarmUp + kCounted);
    // A buffer of the file's size mapped for each upload faults in 64 pages every time.
    EXPECT_LT(faults, 16 * kCounted) << faults << " minor faults in " << kCounted << " uploads";
}

}  // namespace
