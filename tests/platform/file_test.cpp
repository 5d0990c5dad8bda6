// Renames that survive a power cut: the order of the calls (flush the file, rename, flush the
// directory of the new name), seen through the C library, and what a failed step leaves.
#include "platform/file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "support/sync_calls.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace file = platform::file;

int open_dir(const fs::path& p) {
    return ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

TEST(FileRenameSynced, FlushesTheFileRenamesThenFlushesTheNewNamesDirectory) {
    test_support::TempDir tmp{"qelvor-file"};
    const fs::path a = tmp / "a";
    const fs::path b = tmp / "b";
    fs::create_directories(a);
    fs::create_directories(b);
    const int da = open_dir(a);
    const int db = open_dir(b);
    ASSERT_GE(da, 0);
    ASSERT_GE(db, 0);
    const std::string A = a.string();
    const std::string B = b.string();

    struct Case {
        std::string what;
        std::function<platform::Result<void>()> call;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"open file, names in one directory",
         [&] {
             const int fd = ::openat(da, "f.tmp", O_RDONLY | O_CLOEXEC);
             auto r = file::rename_synced(fd, da, "f.tmp", da, "f");
             ::close(fd);
             return r;
         },
         {"sync " + A + "/f.tmp", "rename " + A + "/f.tmp -> " + A + "/f", "sync dir " + A}},
        {"open file, paths",
         [&] {
             const int fd = ::openat(da, "f.tmp", O_RDONLY | O_CLOEXEC);
             auto r = file::rename_synced(fd, AT_FDCWD, A + "/f.tmp", AT_FDCWD, B + "/g");
             ::close(fd);
             return r;
         },
         {"sync " + A + "/f.tmp", "rename " + A + "/f.tmp -> " + B + "/g", "sync dir " + B}},
        {"closed file into another directory",
         [&] { return file::rename_synced(AT_FDCWD, A + "/f.tmp", db, "h"); },
         {"sync " + A + "/f.tmp", "rename " + A + "/f.tmp -> " + B + "/h", "sync dir " + B}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::ofstream(a / "f.tmp") << "content";
        test_support::SyncCalls calls;
        auto done = c.call();
        ASSERT_TRUE(done) << done.error().alternate();
        EXPECT_EQ(calls.lines(), c.lines);
        EXPECT_FALSE(fs::exists(a / "f.tmp"));
    }

    // A relative name in the working directory flushes the working directory.
    const fs::path cwd = fs::current_path();
    fs::current_path(b);
    std::ofstream(b / "r.tmp") << "x";
    {
        test_support::SyncCalls calls;
        auto done = file::rename_synced(AT_FDCWD, "r.tmp", AT_FDCWD, "r");
        fs::current_path(cwd);
        ASSERT_TRUE(done) << done.error().alternate();
        EXPECT_EQ(calls.lines(), (std::vector<std::string>{"sync " + B + "/r.tmp",
                                                           "rename " + B + "/r.tmp -> " + B + "/r",
                                                           "sync dir " + B}));
    }
    ::close(da);
    ::close(db);
}

TEST(FileRenameSynced, AFailedStepNamesItselfAndAFailedFlushRenamesNothing) {
    test_support::TempDir tmp{"qelvor-file"};
    const std::string dir = tmp.path().string();
    std::ofstream(tmp / "f.tmp") << "content";

    // A pipe cannot be flushed: the rename must not happen.
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    auto unflushed =
        file::rename_synced(pipe_fds[0], AT_FDCWD, dir + "/f.tmp", AT_FDCWD, dir + "/f");
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    ASSERT_FALSE(unflushed);
    EXPECT_EQ(unflushed.error().alternate(), "fdatasync " + dir + "/f.tmp: Invalid argument");
    EXPECT_TRUE(fs::exists(tmp / "f.tmp"));
    EXPECT_FALSE(fs::exists(tmp / "f"));

    auto missing = file::rename_synced(AT_FDCWD, dir + "/none", AT_FDCWD, dir + "/f");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().alternate(), dir + "/none: No such file or directory");

    auto no_dir = file::rename_synced(AT_FDCWD, dir + "/f.tmp", AT_FDCWD, dir + "/sub/f");
    ASSERT_FALSE(no_dir);
    EXPECT_EQ(no_dir.error().alternate(),
              "rename " + dir + "/f.tmp to " + dir + "/sub/f: No such file or directory");
    EXPECT_TRUE(fs::exists(tmp / "f.tmp"));

    // A symbolic link in the source's place is not followed.
    fs::create_symlink(tmp / "f.tmp", tmp / "link");
    EXPECT_FALSE(file::rename_synced(AT_FDCWD, dir + "/link", AT_FDCWD, dir + "/f"));
    EXPECT_FALSE(fs::exists(tmp / "f"));
}

}  // namespace
