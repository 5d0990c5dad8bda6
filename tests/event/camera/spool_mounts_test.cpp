// Spools on file systems that refuse writes: a child process (this test binary again) makes a
// mount namespace of its own, then either makes the spool a read-only bind mount and runs
// several drain passes against the scripted backend, or spools into small tmpfs mounts that
// run out of inodes or space. On a read-only spool every item is uploaded once, however many
// passes follow, and each failed removal or set-aside is warned once; on a full one an item
// whose side record cannot be written leaves nothing behind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "event/publishers/camera/spool.hpp"
#include "platform/log.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/backend.hpp"
#include "support/files.hpp"
#include "support/self_rerun.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace spool = event::publishers::camera::spool;
namespace fs = std::filesystem;
using test_support::read_file;

constexpr int kPasses = 4;
constexpr int kCannotMount = 77;

// Before any thread starts: threads made later share the namespace of the one that made them,
// those made earlier would keep the old one.
void own_mount_namespace() {
    ASSERT_EQ(std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator()),
              1);
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        std::fprintf(stderr, "cannot make a mount namespace: %s\n", std::strerror(errno));
        std::_Exit(kCannotMount);
    }
}

// The child: the spool made read-only for this process alone, then the passes.
TEST(SpoolReadOnlyChild, DrainsAReadOnlySpool) {
    const char* root = ::getenv("QELVOR_SPOOL_RO_CHILD");
    if (!root)
        GTEST_SKIP() << "runs only as the child of SpoolReadOnlyTest";
    own_mount_namespace();
    if (HasFatalFailure())
        return;
    const bool mounted =
        ::mount(root, root, nullptr, MS_BIND, nullptr) == 0 &&
        ::mount(nullptr, root, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
    if (!mounted) {
        std::fprintf(stderr, "cannot make a read-only bind mount: %s\n", std::strerror(errno));
        std::_Exit(kCannotMount);
    }
    platform::log::init("warn", "never");
    config::set_access_token("tok");
    for (int i = 0; i < kPasses; ++i) {
        platform::runtime::Runtime rt;
        auto drained = rt.block_on(spool::drain(root));
        ASSERT_TRUE(drained) << drained.error().alternate();
    }
}

using ChildRun = test_support::SelfRerun::Run;

bool cannot_mount(const ChildRun& run) {
    return WIFEXITED(run.status) && WEXITSTATUS(run.status) == kCannotMount;
}

// Exited 0 with its one test run (a filter that matches nothing passes too).
bool passed(const ChildRun& run) {
    return WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0 &&
           run.output.find("[  PASSED  ] 1 test.") != std::string::npos;
}

class SpoolReadOnlyTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root for a mount namespace and a bind mount";
        fs::create_directories(root);
        fs::permissions(root, fs::perms::owner_all);
    }

    void add(const std::string& uuid) {
        const bool recording = uuid[0] == 'r';
        const spool::SpoolMeta meta{.kind = recording ? "recording" : "snapshot",
                                    .uuid = uuid,
                                    .camera_uuid = "cam",
                                    .device_id = "dev",
                                    .duration_seconds = std::nullopt,
                                    .depth_ext = std::nullopt};
        std::ofstream(spool::data_path_for(root, meta)) << "data of " << uuid;
        std::ofstream(root / (uuid + ".json")) << spool::to_json(meta);
    }

    // The passes of the child; its output, or none when it cannot mount (the test is skipped).
    std::optional<std::string> drain_read_only() {
        const ChildRun child =
            test_support::SelfRerun("SpoolReadOnlyChild.DrainsAReadOnlySpool",
                                    {"QELVOR_SPOOL_RO_CHILD=" + root.string(),
                                     "QELVOR_BACKEND_BASE_URL=" + backend.base_url()})
                .run(dir / "child.out");
        if (cannot_mount(child))
            return std::nullopt;
        EXPECT_TRUE(passed(child)) << child.status << "\n" << child.output;
        return child.output;
    }

    std::map<std::string, int> sent() const {
        std::map<std::string, int> out;
        for (const auto& r : backend.requests())
            for (const auto& p : r.at("parts"))
                if (p.at("name") == "snapshot_uuid" || p.at("name") == "recording_uuid")
                    ++out[p.at("value").get<std::string>()];
        return out;
    }

    // Lines of `output` holding `text` followed by an item's uuid, per uuid.
    static std::map<std::string, int> lines_per_item(const std::string& output,
                                                     const std::string& text,
                                                     const std::vector<std::string>& uuids) {
        std::map<std::string, int> out;
        std::istringstream lines(output);
        for (std::string line; std::getline(lines, line);)
            for (const auto& uuid : uuids)
                if (line.find(text + uuid + ":") != std::string::npos ||
                    line.find(text + uuid + ";") != std::string::npos) {
                    ++out[uuid];
                    EXPECT_NE(line.find("Read-only file system"), std::string::npos) << line;
                }
        return out;
    }

    test_support::TempDir dir{"qelvor-spool-ro"};
    fs::path root = dir / "spool";
    test_support::Backend backend{
        test_support::Backend::Options{.script = {{"default", {{"status", 201}}}}}};
};

TEST_F(SpoolReadOnlyTest, DeliveredItemsAreNeverSentAgainAndEachFailedRemovalIsWarnedOnce) {
    const std::vector<std::string> uuids = {"s1", "s2", "r3"};
    for (const auto& uuid : uuids)
        add(uuid);
    const auto output = drain_read_only();
    if (!output)
        GTEST_SKIP() << "cannot make a read-only bind mount";
    EXPECT_EQ(sent(), (std::map<std::string, int>{{"s1", 1}, {"s2", 1}, {"r3", 1}}));
    EXPECT_EQ(lines_per_item(*output, "spool: cannot remove delivered item ", uuids),
              (std::map<std::string, int>{{"s1", 1}, {"s2", 1}, {"r3", 1}}))
        << *output;
    // Nothing could be removed.
    EXPECT_EQ(std::distance(fs::directory_iterator(root), fs::directory_iterator()), 6);
}

TEST_F(SpoolReadOnlyTest, ARefusedItemIsSentOnceAndTheFailedSetAsideIsNamed) {
    backend.set_script(
        {{"routes",
          {{"POST /fleet-devices/event/camera/snapshot", {{"status", 422}, {"body", "bad"}}},
           {"POST /fleet-devices/event/camera/recording", {{"status", 201}}}}}});
    add("s1");
    add("r2");
    const auto output = drain_read_only();
    if (!output)
        GTEST_SKIP() << "cannot make a read-only bind mount";
    EXPECT_EQ(sent(), (std::map<std::string, int>{{"s1", 1}, {"r2", 1}}));
    EXPECT_EQ(lines_per_item(*output, "spool: upload refused for ", {"s1"}),
              (std::map<std::string, int>{{"s1", 1}}))
        << *output;
    EXPECT_NE(output->find("spool: upload refused for s1: snapshot upload failed (422): bad; "
                           "cannot set it aside: "),
              std::string::npos)
        << *output;
    EXPECT_EQ(output->find("set aside as"), std::string::npos) << *output;
    EXPECT_EQ(std::distance(fs::directory_iterator(root), fs::directory_iterator()), 4);
}

// The child: spools one item into each of two full tmpfs mounts (no inode left for the side
// record, no space left for it); nothing of the item stays, and the next item fits once the
// filler is gone.
TEST(SpoolFullChild, SpoolsIntoFullFileSystems) {
    const char* work = ::getenv("QELVOR_SPOOL_FULL_CHILD");
    if (!work)
        GTEST_SKIP() << "runs only as the child of SpoolFullTest";
    own_mount_namespace();
    if (HasFatalFailure())
        return;
    struct Case {
        std::string options;  // the tmpfs's; the spool is its root
        std::size_t filler;   // bytes of a file that takes what the item must not get
        std::size_t data;
    };
    // One inode for the root, one for the filler, one for the data file; 16 pages of space,
    // half for the filler, half for the data file.
    const std::vector<Case> cases = {{"nr_inodes=3,mode=700", 0, 1000},
                                     {"size=64k,mode=700", 32 << 10, 32 << 10}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        const fs::path root = fs::path(work) / ("full" + std::to_string(n++));
        fs::create_directories(root);
        if (::mount("tmpfs", root.c_str(), "tmpfs", 0, c.options.c_str()) != 0) {
            std::fprintf(stderr, "cannot mount a tmpfs: %s\n", std::strerror(errno));
            std::_Exit(kCannotMount);
        }
        test_support::write_file(root / "filler", std::string(c.filler, 'f'));
        const auto spool_one = [&](const std::string& uuid) {
            const fs::path source = fs::path(work) / (uuid + ".jpg");
            test_support::write_file(source, std::string(c.data, 'j'));
            return spool::enqueue_into(root, source,
                                       spool::SpoolMeta{.kind = "snapshot",
                                                        .uuid = uuid,
                                                        .camera_uuid = "cam",
                                                        .device_id = "dev",
                                                        .duration_seconds = std::nullopt,
                                                        .depth_ext = std::nullopt},
                                       std::nullopt);
        };
        const auto names = [&] {
            std::set<std::string> out;
            for (const auto& e : fs::directory_iterator(root))
                out.insert(e.path().filename().string());
            return out;
        };
        auto full = spool_one("u1");
        ASSERT_FALSE(full);
        EXPECT_EQ(full.error().alternate().find("item u1 not spooled: "), 0u)
            << full.error().alternate();
        // The file that could not be written, and why.
        EXPECT_NE(full.error().alternate().find(".u1.json."), std::string::npos)
            << full.error().alternate();
        EXPECT_NE(full.error().alternate().find("No space left on device"), std::string::npos)
            << full.error().alternate();
        EXPECT_EQ(names(), std::set<std::string>{"filler"});

        fs::remove(root / "filler");
        auto fits = spool_one("u2");
        EXPECT_TRUE(fits) << fits.error().alternate();
        EXPECT_EQ(names(), (std::set<std::string>{"u2.jpg", "u2.json"}));
        ::umount(root.c_str());
    }
}

TEST(SpoolFullTest, AnItemWhoseSideRecordCannotBeWrittenLeavesNothingBehind) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root for a mount namespace and a tmpfs";
    test_support::TempDir dir{"qelvor-spool-full"};
    const ChildRun child =
        test_support::SelfRerun("SpoolFullChild.SpoolsIntoFullFileSystems",
                                {"QELVOR_SPOOL_FULL_CHILD=" + dir.path().string()})
            .run(dir / "child.out");
    if (cannot_mount(child))
        GTEST_SKIP() << child.output;
    EXPECT_TRUE(passed(child)) << child.status << "\n" << child.output;
}

}  // namespace
