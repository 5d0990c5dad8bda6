// The reconciler's state file: its path, its exact text, reading it back, and saves that never
// expose the document or leave a half-written file.
#include "event/reconciler/state.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "event/reconciler/support.hpp"
#include "support/files.hpp"

namespace reconciler_test {
namespace {

using event::reconciler::state::CachedState;
namespace state = event::reconciler::state;
namespace fs = std::filesystem;
using qelvor_core::models::apps::DesiredApp;
using test_support::mode_of;

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_all(const fs::path& p, std::string_view text) {
    std::ofstream(p, std::ios::binary) << text;
}

CachedState sample() {
    CachedState s;
    s.doc.revision = "r1";
    DesiredApp full;
    full.app_uuid = "u1";
    full.app_type = "docker";
    full.container_name = "web";
    full.desired_state = "running";
    full.image = "nginx";
    full.tag = "1.25";
    full.config_version = "c1";
    full.env = {"TOKEN=s3cret"};
    full.ports = {"80:80"};
    full.volumes = {};
    full.gpus = "all";
    full.labels = {{"b", "2"}, {"a", "1"}};
    DesiredApp bare;
    bare.app_uuid = "u2";
    bare.container_name = "db";
    bare.desired_state = "stopped";
    bare.config_version = "c9";
    s.doc.apps = {full, bare};
    s.adopted = {{"u2", "c9"}, {"u1", "c0"}};
    return s;
}

constexpr const char* kSampleText = R"({
  "doc": {
    "revision": "r1",
    "apps": [
      {
        "app_uuid": "u1",
        "app_type": "docker",
        "container_name": "web",
        "desired_state": "running",
        "image": "nginx",
        "tag": "1.25",
        "config_version": "c1",
        "env": [
          "TOKEN=s3cret"
        ],
        "ports": [
          "80:80"
        ],
        "volumes": [],
        "gpus": "all",
        "restart": null,
        "labels": {
          "a": "1",
          "b": "2"
        }
      },
      {
        "app_uuid": "u2",
        "app_type": "",
        "container_name": "db",
        "desired_state": "stopped",
        "image": "",
        "tag": "",
        "config_version": "c9",
        "env": [],
        "ports": [],
        "volumes": [],
        "gpus": null,
        "restart": null,
        "labels": {}
      }
    ]
  },
  "adopted": {
    "u1": "c0",
    "u2": "c9"
  }
})";

TEST(ReconcilerState, PathFollowsTheStateDirVariable) {
    EnvGuard guard("QELVOR_STATE_DIR");
    ::unsetenv("QELVOR_STATE_DIR");
    EXPECT_EQ(state::state_path(), "/var/lib/qelvor/apps_state.json");
    EXPECT_EQ(state::temp_path(state::state_path()), "/var/lib/qelvor/apps_state.json.tmp");
    const struct {
        const char* dir;
        const char* path;
    } cases[] = {{"", "apps_state.json"},
                 {"/srv/state/", "/srv/state/apps_state.json"},
                 {"/srv/state", "/srv/state/apps_state.json"},
                 {"rel", "rel/apps_state.json"},
                 {"/", "/apps_state.json"}};
    for (const auto& c : cases) {
        ::setenv("QELVOR_STATE_DIR", c.dir, 1);
        EXPECT_EQ(state::state_path(), c.path) << c.dir;
    }
    ::setenv("QELVOR_STATE_DIR", "/bad\xff", 1);  // not UTF-8: as if unset
    EXPECT_EQ(state::state_path(), "/var/lib/qelvor/apps_state.json");
}

TEST(ReconcilerState, SavedTextIsExactPrivateAndReadsBack) {
    test_support::TempDir dir("qelvor-state");
    const fs::path file = dir / "nested" / "deeper" / "apps_state.json";
    // An old file with wider bits is replaced by a private one.
    fs::create_directories(file.parent_path());
    write_all(file, "old");
    ::chmod(file.c_str(), 0644);

    state::save_to(file, sample());
    EXPECT_EQ(read_all(file), kSampleText);
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_FALSE(fs::exists(state::temp_path(file.string())));
    EXPECT_EQ(state::load_from(file), sample());

    // Through the variable, into a directory that does not exist yet.
    EnvGuard guard("QELVOR_STATE_DIR");
    ::setenv("QELVOR_STATE_DIR", (dir / "made").c_str(), 1);
    state::save(CachedState{});
    EXPECT_EQ(
        read_all(dir / "made" / "apps_state.json"),
        "{\n  \"doc\": {\n    \"revision\": \"\",\n    \"apps\": []\n  },\n  \"adopted\": {}\n}");
    EXPECT_EQ(state::load(), CachedState{});
}

TEST(ReconcilerState, LoadTable) {
    test_support::TempDir dir("qelvor-state");
    const fs::path file = dir / "apps_state.json";
    const std::string one_app =
        R"({"doc":{"revision":"r2","apps":[{"app_uuid":"u","container_name":"n",)"
        R"("desired_state":"running","config_version":"c"}]},"adopted":{"u":"a","u":"b"}})";
    CachedState one;
    one.doc.revision = "r2";
    DesiredApp app;
    app.app_uuid = "u";
    app.container_name = "n";
    app.desired_state = "running";
    app.config_version = "c";
    one.doc.apps = {app};
    one.adopted = {{"u", "b"}};  // a repeated key keeps the later value
    CachedState only_rev;
    only_rev.doc.revision = "r3";

    const struct {
        const char* what;
        std::optional<std::string> text;  // none: no file
        std::optional<CachedState> want;
        std::string warning;  // the reason after "ignoring corrupt {path}: ", empty for none
    } cases[] = {
        {"no file", std::nullopt, std::nullopt, ""},
        {"empty file", "", std::nullopt, "EOF while parsing a value at line 1 column 0"},
        {"null", "null", std::nullopt,
         "invalid type: null, expected struct CachedState at line 1 column 4"},
        {"empty object", "{}", CachedState{}, ""},
        {"empty array", "[]", CachedState{}, ""},
        {"array form", R"([{"revision":"r3"}])", only_rev, ""},
        {"extra top-level member", R"({"x":[1,{"y":null}],"doc":{"revision":"r3"}})", only_rev, ""},
        {"one app", one_app, one, ""},
        {"app without config_version discards the whole file",
         R"({"doc":{"revision":"r2","apps":[{"app_uuid":"u","container_name":"n",)"
         R"("desired_state":"running"}]},"adopted":{"u":"a"}})",
         std::nullopt, "missing field `config_version` at line 1 column 95"},
        {"duplicate doc", R"({"doc":{"revision":"a"},"doc":{"revision":"b"}})", std::nullopt,
         "duplicate field `doc` at line 1 column 29"},
        {"trailing data", "{} x", std::nullopt, "trailing characters at line 1 column 4"},
        {"adopted value not a string", R"({"adopted":{"u":1}})", std::nullopt,
         "invalid type: integer `1`, expected a string at line 1 column 17"},
        {"not UTF-8: as if unreadable", "{\"doc\":{\"revision\":\"\xff\"}}", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        fs::remove(file);
        if (c.text)
            write_all(file, *c.text);
        LogCapture logs;
        EXPECT_EQ(state::load_from(file), c.want) << c.what;
        const auto lines = logs.entries();
        if (c.warning.empty()) {
            EXPECT_TRUE(lines.empty()) << c.what << ": " << (lines.empty() ? "" : lines[0]);
        } else {
            ASSERT_EQ(lines.size(), 1u) << c.what;
            EXPECT_EQ(lines[0], "event::reconciler::state] ignoring corrupt " + file.string() +
                                    ": " + c.warning)
                << c.what;
            EXPECT_TRUE(fs::exists(file)) << c.what;  // never deleted
        }
    }
    // A directory in place of the file is unreadable: no state, no line.
    fs::remove(file);
    fs::create_directory(file);
    LogCapture logs;
    EXPECT_EQ(state::load_from(file), std::nullopt);
    EXPECT_TRUE(logs.entries().empty());
}

TEST(ReconcilerState, FailedSavesLeaveTheOldFileAndNoTemporaryFile) {
    test_support::TempDir dir("qelvor-state");

    // The parent cannot be made: a regular file stands in its way.
    write_all(dir / "blocker", "x");
    {
        LogCapture logs;
        state::save_to(dir / "blocker" / "sub" / "apps_state.json", sample());
        const auto lines = logs.entries();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].rfind("event::reconciler::state] cannot create " +
                                     (dir / "blocker" / "sub").string() + ": Not a directory",
                                 0),
                  0u)
            << lines[0];
    }

    // The rename fails (a non-empty directory holds the name): the temporary file is removed.
    const fs::path file = dir / "apps_state.json";
    fs::create_directories(file / "inside");
    {
        LogCapture logs;
        state::save_to(file, sample());
        const auto lines = logs.entries();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(
            lines[0].rfind("event::reconciler::state] cannot persist " + file.string() + ": ", 0),
            0u)
            << lines[0];
        EXPECT_FALSE(fs::exists(state::temp_path(file.string())));
        EXPECT_TRUE(fs::is_directory(file / "inside"));
    }

    // A link planted under the temporary name is never written through.
    fs::remove_all(file);
    write_all(file, "previous");
    const fs::path target = dir / "elsewhere";
    write_all(target, "untouched");
    fs::create_symlink(target, state::temp_path(file.string()));
    state::save_to(file, sample());
    EXPECT_EQ(read_all(target), "untouched");
    EXPECT_EQ(read_all(file), kSampleText);
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_FALSE(fs::exists(fs::symlink_status(state::temp_path(file.string()))));
}

TEST(ReconcilerState, TemporaryFileIsPrivateFromItsCreation) {
    // A watcher sees the temporary file while the save runs; run saves of a large document and
    // check every appearance of it.
    test_support::TempDir dir("qelvor-state");
    const fs::path file = dir / "apps_state.json";
    const std::string tmp = state::temp_path(file.string());
    CachedState big = sample();
    for (int i = 0; i < 500; ++i)
        big.doc.apps.push_back(big.doc.apps[0]);
    std::atomic<bool> done{false};
    std::atomic<int> seen{0};
    std::atomic<int> wide{0};
    std::thread watcher([&] {
        while (!done) {
            struct stat st {};
            if (::lstat(tmp.c_str(), &st) == 0) {
                ++seen;
                if ((st.st_mode & 0077) != 0)
                    ++wide;
            }
        }
    });
    const mode_t old_mask = ::umask(0);  // nothing would narrow a wide creation mode
    for (int i = 0; i < 8; ++i)
        state::save_to(file, big);
    ::umask(old_mask);
    done = true;
    watcher.join();
    EXPECT_EQ(wide.load(), 0) << "seen " << seen.load();
    EXPECT_EQ(mode_of(file), 0600u);
}

}  // namespace
}  // namespace reconciler_test
