// A spool the uploader cannot change: a child process (this test binary again) makes the spool
// a read-only bind mount in a mount namespace of its own and runs several drain passes against
// the scripted backend. Every item is uploaded once, however many passes follow, and each failed
// removal is warned once.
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

extern char** environ;

#include "config/config.hpp"
#include "event/publishers/camera/spool.hpp"
#include "platform/log.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/backend.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace spool = event::publishers::camera::spool;
namespace fs = std::filesystem;
using test_support::read_file;

constexpr int kPasses = 4;
constexpr int kCannotMount = 77;

// The child: the spool made read-only for this process alone, then the passes.
TEST(SpoolReadOnlyChild, DrainsAReadOnlySpool) {
    const char* root = ::getenv("QELVOR_SPOOL_RO_CHILD");
    if (!root)
        GTEST_SKIP() << "runs only as the child of SpoolReadOnlyTest";
    // Before any thread starts: threads made later share the namespace of the one that made
    // them, those made earlier would keep the old one.
    ASSERT_EQ(std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator()),
              1);
    const bool mounted =
        ::unshare(CLONE_NEWNS) == 0 &&
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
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

TEST(SpoolReadOnlyTest, DeliveredItemsAreNeverSentAgainAndEachFailedRemovalIsWarnedOnce) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root for a mount namespace and a bind mount";
    test_support::TempDir dir{"qelvor-spool-ro"};
    const fs::path root = dir / "spool";
    fs::create_directories(root);
    fs::permissions(root, fs::perms::owner_all);
    test_support::Backend backend{
        test_support::Backend::Options{.script = {{"default", {{"status", 201}}}}}};
    const std::vector<std::string> uuids = {"s1", "s2", "r3"};
    for (const auto& uuid : uuids) {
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

    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e)
        env_text.emplace_back(*e);
    env_text.push_back("QELVOR_SPOOL_RO_CHILD=" + root.string());
    env_text.push_back("QELVOR_BACKEND_BASE_URL=" + backend.base_url());
    std::vector<char*> envp;
    for (auto& e : env_text)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string arg0 = "spool-ro-child";
    std::string arg1 = "--gtest_filter=SpoolReadOnlyChild.DrainsAReadOnlySpool";
    char* argv[] = {arg0.data(), arg1.data(), nullptr};
    const fs::path err_path = dir / "child.err";
    const int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(err_fd, 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::dup2(null, STDOUT_FILENO);
        ::dup2(err_fd, STDERR_FILENO);
        ::execve("/proc/self/exe", argv, envp.data());
        ::_exit(127);
    }
    ::close(err_fd);
    ::close(null);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    const std::string child_err = read_file(err_path);
    if (WIFEXITED(status) && WEXITSTATUS(status) == kCannotMount)
        GTEST_SKIP() << child_err;
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << child_err;

    std::map<std::string, int> sent;
    for (const auto& r : backend.requests())
        for (const auto& p : r.at("parts"))
            if (p.at("name") == "snapshot_uuid" || p.at("name") == "recording_uuid")
                ++sent[p.at("value").get<std::string>()];
    EXPECT_EQ(sent, (std::map<std::string, int>{{"s1", 1}, {"s2", 1}, {"r3", 1}}));

    std::map<std::string, int> warned;
    std::istringstream lines(child_err);
    for (std::string line; std::getline(lines, line);)
        for (const auto& uuid : uuids)
            if (line.find("spool: cannot remove delivered item " + uuid + ": ") !=
                std::string::npos) {
                ++warned[uuid];
                EXPECT_NE(line.find("Read-only file system"), std::string::npos) << line;
            }
    EXPECT_EQ(warned, (std::map<std::string, int>{{"s1", 1}, {"s2", 1}, {"r3", 1}})) << child_err;
    // Nothing could be removed.
    EXPECT_EQ(std::distance(fs::directory_iterator(root), fs::directory_iterator()), 6);
}

}  // namespace
