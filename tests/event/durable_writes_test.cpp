// Files the agent renames into place survive a power cut: each writer flushes the file before
// the rename and the directory after it (the calls seen through the C library).
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "event/publishers/camera/spool.hpp"
#include "event/publishers/system/health.hpp"
#include "event/reconciler/state.hpp"
#include "support/sync_calls.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace spool = event::publishers::camera::spool;

TEST(DurableWrites, EveryRenamedFileIsFlushedBeforeAndItsDirectoryAfter) {
    test_support::TempDir tmp{"qelvor-durable"};
    const std::string D = tmp.path().string();
    const std::string pid = std::to_string(::getpid());

    struct Case {
        std::string what;
        std::function<void()> write;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"spool item",
         [&] {
             fs::create_directories(tmp / "work");
             std::ofstream(tmp / "work" / "u1.jpg") << "picture";
             const spool::SpoolMeta meta{.kind = "snapshot",
                                         .uuid = "u1",
                                         .camera_uuid = std::nullopt,
                                         .device_id = "dev",
                                         .duration_seconds = std::nullopt,
                                         .depth_ext = std::nullopt};
             auto queued =
                 spool::enqueue_into(tmp / "spool", tmp / "work" / "u1.jpg", meta, std::nullopt);
             ASSERT_TRUE(queued) << queued.error().alternate();
         },
         {"sync " + D + "/work/u1.jpg", "rename " + D + "/work/u1.jpg -> " + D + "/spool/u1.jpg",
          "sync dir " + D + "/spool", "sync " + D + "/spool/.u1.json." + pid + ".tmp",
          "rename " + D + "/spool/.u1.json." + pid + ".tmp -> " + D + "/spool/u1.json",
          "sync dir " + D + "/spool"}},
        {"reconciler state",
         [&] { event::reconciler::state::save_to(tmp / "state" / "apps_state.json", {}); },
         {"sync " + D + "/state/apps_state.json.tmp",
          "rename " + D + "/state/apps_state.json.tmp -> " + D + "/state/apps_state.json",
          "sync dir " + D + "/state"}},
        {"readiness marker",
         [&] {
             event::publishers::system::health::mark_ready_at((tmp / "run" / "ready").string(),
                                                              "1");
         },
         {"sync " + D + "/run/ready.tmp", "rename " + D + "/run/ready.tmp -> " + D + "/run/ready",
          "sync dir " + D + "/run"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test_support::SyncCalls calls;
        c.write();
        EXPECT_EQ(calls.lines(), c.lines);
    }
}

}  // namespace
