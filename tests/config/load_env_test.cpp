#include "daemon/load_env.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "config/env_guard.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::EnvGuard;
using test_support::getenv_opt;

class LoadEnv : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "qelvor-load-env-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root_ = tmpl;
        // Start from a known state: no named file, HOME inside the temp tree.
        env_.unset("QELVOR_ENV_FILE");
        env_.set("HOME", (root_ / "home").string());
        for (const char* v : {"QLT_A", "QLT_B", "QLT_C", "QLT_D", "QLT_E", "QLT_F", "QLT_G"})
            env_.unset(v);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    fs::path write(const fs::path& rel, const std::string& text) {
        const fs::path p = root_ / rel;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }

    qelvor_daemon::EnvLocations locations(const fs::path& start_rel = "cwd") {
        fs::create_directories(root_ / start_rel);
        return {root_ / "etc/qelvor-client.env", root_ / start_rel};
    }

    const fs::path user_file = "home/.config/vobe-fleet-client/qelvor-client.env";
    fs::path root_;
    EnvGuard env_;
};

TEST_F(LoadEnv, OrderAndPrecedence) {
    env_.set("QLT_A", "process");
    env_.set("QELVOR_ENV_FILE", write("named.env", "QLT_A=named\nQLT_B=named\n").string());
    write("etc/qelvor-client.env", "QLT_B=etc\nQLT_C=etc\n");
    write(user_file, "QLT_C=user\nQLT_D=user\n");
    write("cwd/.env", "QLT_D=dotenv\nQLT_E=dotenv\nQLT_E=second\n");
    qelvor_daemon::load_env_from(locations());
    EXPECT_EQ(getenv_opt("QLT_A"), "process");
    EXPECT_EQ(getenv_opt("QLT_B"), "named");
    EXPECT_EQ(getenv_opt("QLT_C"), "etc");
    EXPECT_EQ(getenv_opt("QLT_D"), "user");
    EXPECT_EQ(getenv_opt("QLT_E"), "dotenv");  // first assignment in a file wins
}

TEST_F(LoadEnv, RejectedLineKeepsWhatCameBefore) {
    write("etc/qelvor-client.env",
          "QLT_A=1\nexport QLT_B='2'\nthis is not an assignment\nQLT_C=3\n");
    write("cwd/.env", "QLT_D=4\n\xff\nQLT_E=5\n");
    qelvor_daemon::load_env_from(locations());
    EXPECT_EQ(getenv_opt("QLT_A"), "1");
    EXPECT_EQ(getenv_opt("QLT_B"), "2");
    EXPECT_EQ(getenv_opt("QLT_C"), std::nullopt);
    EXPECT_EQ(getenv_opt("QLT_D"), "4");
    EXPECT_EQ(getenv_opt("QLT_E"), std::nullopt);
}

TEST_F(LoadEnv, MissingOrUnusableNamedFileIsPassedOver) {
    write("etc/qelvor-client.env", "QLT_A=etc\n");
    write(user_file, "QLT_B=user\n");
    for (const std::string& named :
         {std::string("/nonexistent/qelvor.env"), std::string(""), (root_ / "a\xff").string()}) {
        ::unsetenv("QLT_A");
        ::unsetenv("QLT_B");
        env_.set("QELVOR_ENV_FILE", named);
        qelvor_daemon::load_env_from(locations());
        EXPECT_EQ(getenv_opt("QLT_A"), "etc") << named;
        EXPECT_EQ(getenv_opt("QLT_B"), "user") << named;
    }
    // A name that is not UTF-8 is not opened even when such a file exists.
    write("a\xff", "QLT_C=named\n");
    env_.set("QELVOR_ENV_FILE", (root_ / "a\xff").string());
    qelvor_daemon::load_env_from(locations());
    EXPECT_EQ(getenv_opt("QLT_C"), std::nullopt);
}

TEST_F(LoadEnv, HomeSetByAnEarlierFile) {
    env_.unset("HOME");
    write("etc/qelvor-client.env", "HOME=" + (root_ / "home").string() + "/\n");
    write(user_file, "QLT_A=user\nQLT_B=$HOME\n");
    qelvor_daemon::load_env_from(locations());
    EXPECT_EQ(getenv_opt("QLT_A"), "user");
    EXPECT_EQ(getenv_opt("QLT_B"), (root_ / "home").string() + "/");
}

TEST_F(LoadEnv, SubstitutionSeesEarlierFiles) {
    env_.set("QELVOR_ENV_FILE", write("named.env", "QLT_A=base\n").string());
    write("etc/qelvor-client.env", "QLT_B=${QLT_A}/etc\n");
    write("cwd/.env", "QLT_C=\"$QLT_B and $QLT_A\"\n");
    qelvor_daemon::load_env_from(locations());
    EXPECT_EQ(getenv_opt("QLT_B"), "base/etc");
    EXPECT_EQ(getenv_opt("QLT_C"), "base/etc and base");
}

TEST_F(LoadEnv, DotenvSearchGoesUpToTheNearestRegularFile) {
    write("a/.env", "QLT_A=from-a\n");
    fs::create_directories(root_ / "a/b/.env");  // a directory named .env is passed over
    fs::create_directories(root_ / "a/b/c");
    qelvor_daemon::load_env_from(locations("a/b/c"));
    EXPECT_EQ(getenv_opt("QLT_A"), "from-a");
    EXPECT_EQ(qelvor_daemon::find_dotenv(root_ / "a/b/c"), root_ / "a/.env");
    EXPECT_EQ(qelvor_daemon::find_dotenv(root_ / "a/b/c/"), root_ / "a/.env");
    // The nearest one wins; files further up are not loaded.
    write("a/b/c/.env", "QLT_B=from-c\n");
    qelvor_daemon::load_env_from(locations("a/b/c"));
    EXPECT_EQ(getenv_opt("QLT_B"), "from-c");
    EXPECT_EQ(qelvor_daemon::find_dotenv(root_ / "a/b/c"), root_ / "a/b/c/.env");
}

TEST_F(LoadEnv, WorkingDirectoryIsTheDefaultStart) {
    write("w/.env", "QLT_A=cwd\n");
    const fs::path before = fs::current_path();
    fs::current_path(root_ / "w");
    qelvor_daemon::load_env_from({root_ / "etc/none.env", std::nullopt});
    fs::current_path(before);
    EXPECT_EQ(getenv_opt("QLT_A"), "cwd");
}

TEST_F(LoadEnv, LoadFileReportsWhetherItOpened) {
    EXPECT_FALSE(qelvor_daemon::load_file(root_ / "missing.env"));
    EXPECT_TRUE(qelvor_daemon::load_file(write("x.env", "QLT_F=1\n")));
    EXPECT_EQ(getenv_opt("QLT_F"), "1");
    // A directory opens but cannot be read: nothing is set and nothing fails.
    fs::create_directories(root_ / "dir.env");
    qelvor_daemon::load_file(root_ / "dir.env");
}

}  // namespace
