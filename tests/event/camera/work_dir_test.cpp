// Capture work directories: each one locked while it lives, and the start-up sweep that removes
// only what earlier runs of ours left behind.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "event/subscribers/camera/leftover_work_dirs.hpp"
#include "event/subscribers/camera/work_dir.hpp"
#include "event/subscribers/support.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace camera = event::subscribers::camera;
namespace fs = std::filesystem;
using subscribers_test::EnvGuard;

// A work directory made and held by another process, which stays until kill() or release().
class Holder {
  public:
    explicit Holder(std::string_view prefix) {
        int path_pipe[2], hold_pipe[2];
        if (::pipe(path_pipe) != 0 || ::pipe(hold_pipe) != 0)
            throw std::runtime_error("pipe failed");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(path_pipe[0]);
            ::close(hold_pipe[1]);
            auto dir = camera::WorkDir::create(prefix);
            const std::string line = dir ? dir->path().string() + "\n" : "\n";
            (void)!::write(path_pipe[1], line.data(), line.size());
            char c;
            (void)!::read(hold_pipe[0], &c, 1);
            ::_exit(0);  // like a kill: the directory stays behind
        }
        ::close(path_pipe[1]);
        ::close(hold_pipe[0]);
        hold_ = hold_pipe[1];
        for (char c; ::read(path_pipe[0], &c, 1) == 1 && c != '\n';)
            path_ += c;
        ::close(path_pipe[0]);
    }
    ~Holder() { kill(); }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;

    const fs::path& path() const { return path_; }
    void kill() {
        if (pid_ <= 0)
            return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        ::close(hold_);
        pid_ = -1;
    }

  private:
    pid_t pid_ = -1;
    int hold_ = -1;
    fs::path path_;
};

fs::path make_dir(const fs::path& base, const std::string& name) {
    fs::create_directories(base / name / "inner");
    std::ofstream(base / name / "inner" / "chunk.mp4") << "partial";
    return base / name;
}

TEST(WorkDirTest, StartUpSweepRemovesOnlyLeftoversOfOurRuns) {
    test_support::TempDir base("qelvor-sweep");
    test_support::TempDir elsewhere("qelvor-sweep-target");
    EnvGuard tmp("TMPDIR");
    ::setenv("TMPDIR", base.path().c_str(), 1);

    Holder killed(camera::kChunkWorkDir);
    Holder live(camera::kScheduledSnapshotWorkDir);
    ASSERT_FALSE(killed.path().empty());
    ASSERT_FALSE(live.path().empty());
    killed.kill();
    auto created = camera::WorkDir::create(camera::kRecordingWorkDir);
    ASSERT_TRUE(created) << created.error().alternate();
    std::optional<camera::WorkDir> mine(std::move(*created));

    struct Case {
        std::string what;
        fs::path path;
        bool stays;
    };
    std::vector<Case> cases = {
        {"made by a run that was killed", killed.path(), false},
        {"in use by another live process", live.path(), true},
        {"in use by this process", mine->path(), true},
        {"unlocked snapshot leftover", make_dir(base.path(), "qelvor-snapshot-a1B2c3"), false},
        {"unlocked recording leftover", make_dir(base.path(), "qelvor-recording-Zz9900"), false},
        {"unlocked scheduled snapshot leftover",
         make_dir(base.path(), "qelvor-scheduled-snapshot-000000"), false},
        {"unlocked chunk leftover", make_dir(base.path(), "qelvor-recording-chunk-xYz123"), false},
        {"the spool", make_dir(base.path(), "qelvor-spool"), true},
        {"another prefix", make_dir(base.path(), "qelvor-test-a1b2c3"), true},
        {"a longer prefix", make_dir(base.path(), "qelvor-snapshots-a1b2c3"), true},
        {"a short suffix", make_dir(base.path(), "qelvor-snapshot-a1b2c"), true},
        {"a long suffix", make_dir(base.path(), "qelvor-snapshot-a1b2c3d"), true},
        {"a suffix mkdtemp never makes", make_dir(base.path(), "qelvor-snapshot-a1_2c3"), true},
        {"no suffix", make_dir(base.path(), "qelvor-snapshot"), true},
    };
    std::ofstream(base / "qelvor-snapshot-file01") << "a file";
    cases.push_back({"a plain file of such a name", base / "qelvor-snapshot-file01", true});
    const fs::path target = make_dir(elsewhere.path(), "qelvor-snapshot-target");
    fs::create_directory_symlink(target, base / "qelvor-snapshot-link01");
    cases.push_back({"a link of such a name", base / "qelvor-snapshot-link01", true});
    cases.push_back({"what the link names", target / "inner" / "chunk.mp4", true});
    if (::geteuid() == 0) {
        const fs::path theirs = make_dir(base.path(), "qelvor-recording-OTHER1");
        for (const auto& p : {theirs, theirs / "inner", theirs / "inner" / "chunk.mp4"})
            ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
        cases.push_back({"of another user", theirs, true});
    }

    const std::size_t removed = camera::remove_leftover_work_dirs();
    std::size_t gone = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ec;
        EXPECT_EQ(fs::exists(fs::symlink_status(c.path, ec)), c.stays) << c.path;
        gone += !c.stays;
    }
    EXPECT_EQ(removed, gone);
    // What stays is untouched inside.
    EXPECT_TRUE(fs::exists(live.path()));
    EXPECT_TRUE(fs::exists(base / "qelvor-spool" / "inner" / "chunk.mp4"));

    // Once its process is gone, the live one is a leftover too; ours stays while it lives and
    // goes with its owner.
    live.kill();
    EXPECT_EQ(camera::remove_leftover_work_dirs(base.path()), 1u);
    EXPECT_FALSE(fs::exists(live.path()));
    const fs::path ours = mine->path();
    EXPECT_TRUE(fs::exists(ours));
    mine.reset();
    EXPECT_FALSE(fs::exists(ours));
}

// A directory that cannot be made fails with the system's reason under the directory it
// concerns; the reason is the one of the failed call, not of what ran after it.
TEST(WorkDirTest, FailuresSayWhy) {
    test_support::TempDir base("qelvor-create");
    EnvGuard tmp("TMPDIR");
    ::setenv("TMPDIR", (base / "missing").c_str(), 1);
    auto missing = camera::WorkDir::create(camera::kSnapshotWorkDir);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().alternate(), "No such file or directory");

    ::setenv("TMPDIR", base.path().c_str(), 1);
    auto too_long = camera::WorkDir::create(std::string(300, 'x'));
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error().chain(),
              (std::vector<std::string>{base.path().string(), "File name too long"}));
    EXPECT_TRUE(fs::is_empty(base.path()));
}

}  // namespace
