#include "event/subscribers/docker/run_cmd.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <filesystem>

#include "platform/runtime/runtime.hpp"

namespace {

using event::subscribers::docker::CommandOutput;
using event::subscribers::docker::full_image;
using event::subscribers::docker::run_cmd;
using qelvor_core::error::Error;

// One run on a runtime of its own.
event::subscribers::docker::RunResult run_cmd_blocking(std::string program,
                                                       std::vector<std::string> args) {
    platform::runtime::Runtime rt({.worker_threads = 1});
    return rt.block_on(run_cmd(std::move(program), std::move(args)));
}

std::vector<std::string> sh_args(std::string script, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"-c", std::move(script), "sh"};
    for (auto& e : extra)
        args.push_back(std::move(e));
    return args;
}

TEST(RunCmd, OutputIsDecodedAndTrimmedOfWhiteSpace) {
    struct Case {
        const char* script;
        const char* out;
        const char* err;
    };
    const Case cases[] = {
        {"printf 'one\\ntwo\\n'", "one\ntwo", ""},
        {"printf '   lead\\n\\nmid  dle\\n\\n\\n\\n'", "lead\n\nmid  dle", ""},
        {"printf '\\t\\r\\v\\f x \\r\\n'; printf ' e \\n' >&2", "x", "e"},
        // U+00A0, U+2003, U+3000 and U+0085 are white space; U+200B is not.
        {"printf '\\302\\240\\342\\200\\203hi\\343\\200\\200\\302\\205'", "hi", ""},
        {"printf '\\342\\200\\213zw'", "\u200Bzw", ""},
        // Invalid UTF-8 becomes U+FFFD and the run still succeeds.
        {"printf '\\377ok\\300'", "\uFFFDok\uFFFD", ""},
        {"true", "", ""},
    };
    for (const auto& c : cases) {
        auto res = run_cmd_blocking("sh", sh_args(c.script));
        ASSERT_TRUE(res) << c.script << ": " << res.error().display();
        EXPECT_EQ(res->stdout_text, c.out) << c.script;
        EXPECT_EQ(res->stderr_text, c.err) << c.script;
        EXPECT_EQ(res->exit_code, 0);
    }
}

TEST(RunCmd, FailedRunCarriesTheCompactJsonOfItsOutput) {
    struct Case {
        const char* script;
        const char* text;
    };
    const Case cases[] = {
        {"echo ' partial '; echo 'No such container: x' >&2; exit 2",
         R"({"exit_code":2,"stdout":"partial","stderr":"No such container: x"})"},
        {"exit 255", R"({"exit_code":255,"stdout":"","stderr":""})"},
        {"echo bye; kill -KILL $$", R"({"exit_code":-1,"stdout":"bye","stderr":""})"},
        {"printf 'q\"b\\\\s\\001\\ttab'; exit 1",
         R"({"exit_code":1,"stdout":"q\"b\\s\u0001\ttab","stderr":""})"},
    };
    for (const auto& c : cases) {
        auto res = run_cmd_blocking("sh", sh_args(c.script));
        ASSERT_FALSE(res) << c.script;
        EXPECT_TRUE(res.error().is<Error::CommandFailed>());
        EXPECT_EQ(res.error().text(), c.text) << c.script;
        EXPECT_EQ(res.error().display(), std::string("command execution failed: ") + c.text);
    }
}

TEST(RunCmd, MissingProgramGivesFailedToExecute) {
    auto res = run_cmd_blocking("qelvor-no-such-docker", {"ps"});
    ASSERT_FALSE(res);
    EXPECT_TRUE(res.error().is<Error::CommandFailed>());
    EXPECT_EQ(
        res.error().display(),
        "command execution failed: failed to execute: No such file or directory (os error 2)");
}

TEST(RunCmd, ArgumentWithNulIsRefusedBeforeTheProgramRuns) {
    const auto marker =
        std::filesystem::temp_directory_path() / ("qelvor-nul-" + std::to_string(::getpid()));
    std::filesystem::remove(marker);
    // "stop a\0b" must not become "stop a".
    auto res = run_cmd_blocking("touch", {marker.string(), std::string("a\0b", 3)});
    ASSERT_FALSE(res);
    EXPECT_TRUE(res.error().is<Error::CommandFailed>());
    EXPECT_EQ(res.error().display(),
              "command execution failed: failed to execute: an argument holds a NUL character");
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(RunCmd, ArgumentsReachTheProgramVerbatim) {
    const auto marker = std::filesystem::path("/tmp/pwned");
    const bool existed = std::filesystem::exists(marker);
    const std::string hostile = "x; touch /tmp/pwned $(id)";
    auto res = run_cmd_blocking(
        "sh", sh_args(R"(for a in "$@"; do printf '<%s>' "$a"; done)", {hostile, "", "a b", "*"}));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->stdout_text, "<" + hostile + "><><a b><*>");
    if (!existed) {
        EXPECT_FALSE(std::filesystem::exists(marker));
    }
}

TEST(RunCmd, MegabytesOnBothStreams) {
    auto res = run_cmd_blocking("sh", sh_args("head -c 2500000 /dev/zero | tr '\\0' e >&2;"
                                              "head -c 3000000 /dev/zero | tr '\\0' o; exit 0"));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->stdout_text.size(), 3000000u);
    EXPECT_EQ(res->stderr_text.size(), 2500000u);
}

TEST(RunCmd, JsonValueFormKeepsOrderAndSign) {
    CommandOutput out{-1, "o", "e\n"};
    const auto v = event::subscribers::docker::to_json_value(out);
    EXPECT_EQ(v.dump(), R"({"exit_code":-1,"stdout":"o","stderr":"e\n"})");
    EXPECT_EQ(event::subscribers::docker::to_json_text(out), v.dump());
}

TEST(RunCmd, FullImage) {
    EXPECT_EQ(full_image("nginx", "1.25"), "nginx:1.25");
    EXPECT_EQ(full_image("nginx", ""), "nginx");
    EXPECT_EQ(full_image("", "latest"), ":latest");
    EXPECT_EQ(full_image("", ""), "");
    EXPECT_EQ(full_image("reg:5000/app", "v1"), "reg:5000/app:v1");
}

TEST(RunCmd, CallsFromSeveralTasksRunConcurrently) {
    using namespace boost::asio::experimental::awaitable_operators;
    // Each child waits (up to 10 s) for the other's mark: both finish only when they run at the
    // same time.
    const auto dir =
        std::filesystem::temp_directory_path() / ("qelvor-runcmd-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string wait_for =
        "touch \"$1/$2\"; i=0; while [ ! -e \"$1/$3\" ]; do i=$((i+1)); "
        "[ $i -gt 1000 ] && exit 9; sleep 0.01; done; ";
    platform::runtime::Runtime rt;
    auto [a, b] = rt.block_on(
        [&]() -> boost::asio::awaitable<std::tuple<event::subscribers::docker::RunResult,
                                                   event::subscribers::docker::RunResult>> {
            auto first = sh_args(wait_for + "echo a", {dir.string(), "a", "b"});
            auto second = sh_args(wait_for + "echo b >&2; exit 3", {dir.string(), "b", "a"});
            co_return co_await (run_cmd("sh", std::move(first)) &&
                                run_cmd("sh", std::move(second)));
        }());
    std::filesystem::remove_all(dir);
    ASSERT_TRUE(a) << a.error().display();
    EXPECT_EQ(a->stdout_text, "a");
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().text(), R"({"exit_code":3,"stdout":"","stderr":"b"})");
}

}  // namespace
