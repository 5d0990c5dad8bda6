#include "event/publishers/system/health.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "platform/log.hpp"

namespace fs = std::filesystem;
using event::publishers::system::health::mark_ready_at;

namespace {

std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

struct TempDir {
    fs::path path;
    TempDir() {
        char tmpl[] = "/tmp/qelvor-health-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(path); }
};

std::vector<std::string> captured;
void capture_line(std::string_view line) {
    captured.emplace_back(line);
}

TEST(ReadinessMarker, WritesTwoLinesThroughTemporaryFile) {
    TempDir dir;
    const fs::path marker = dir.path / "a" / "b" / "ready";
    ::umask(022);
    mark_ready_at(marker, "0.17.3");
    const std::string content = slurp(marker);
    EXPECT_TRUE(std::regex_match(content, std::regex("version=0\\.17\\.3\nready_at=[1-9][0-9]*\n")))
        << content;
    struct stat st {};
    ASSERT_EQ(::stat((dir.path / "a").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    ASSERT_EQ(::stat(marker.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_FALSE(fs::exists(marker.string() + ".tmp"));

    // A leftover temporary file is truncated and reused.
    std::ofstream(marker.string() + ".tmp") << "garbage garbage garbage garbage garbage\n";
    mark_ready_at(marker, "x");
    EXPECT_TRUE(slurp(marker).starts_with("version=x\nready_at="));
}

TEST(ReadinessMarker, FailuresOnlyLogAtDebug) {
    TempDir dir;
    platform::log::init("event::publishers::system::health=debug", "never");
    platform::log::set_sink(capture_line);
    captured.clear();

    // A plain file where the directory should be.
    std::ofstream(dir.path / "file") << "x";
    mark_ready_at(dir.path / "file" / "ready", "0.17.3");
    ASSERT_EQ(captured.size(), 1u);
    EXPECT_NE(captured[0].find("readiness marker not written (" +
                               (dir.path / "file" / "ready").string() + "): Not a directory"),
              std::string::npos)
        << captured[0];

    // A symbolic link planted at the temporary name is not followed.
    captured.clear();
    const fs::path victim = dir.path / "victim";
    std::ofstream(victim) << "keep";
    fs::create_symlink(victim, dir.path / "ready.tmp");
    mark_ready_at(dir.path / "ready", "0.17.3");
    EXPECT_EQ(slurp(victim), "keep");
    EXPECT_EQ(captured.size(), 1u);

    platform::log::set_sink(nullptr);
    platform::log::init("info", "never");
}

}  // namespace
