#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "cli/args.hpp"
#include "cli/help.hpp"
#include "cli/version.hpp"

namespace {

using cli::args::Choice;

TEST(Cli, HelpText) {
    const std::string help = cli::help::render();
    EXPECT_EQ(help.size(), 501u);
    const std::string expected =
        "qelvor-client - Qelvor edge fleet management client\n"
        "\n"
        "USAGE:\n"
        "    qelvor-client [OPTIONS]\n"
        "\n"
        "OPTIONS:\n"
        "    -h, --help      Print this help message\n"
        "    -V, --version   Print version and exit\n"
        "\n"
        "The client runs as a long-lived daemon. On start it enrolls with the backend\n"
        "using QELVOR_DEVICE_TOKEN (the device token issued by the platform), receives its\n"
        "device id + a short-lived access token, then connects to the MQTT broker and\n"
        "processes fleet commands. Configure via environment or /etc/qelvor-client.env.\n";
    EXPECT_EQ(help, expected);
    // Both option descriptions start after 20 characters.
    EXPECT_EQ(help.find("Print this help") - help.find("    -h"), 20u);
    EXPECT_EQ(help.find("Print version") - help.find("    -V"), 20u);
}

TEST(Cli, VersionLine) {
    EXPECT_EQ(cli::version::render("qelvor-client", "0.17.3"), "qelvor-client 0.17.3");
    EXPECT_EQ(cli::version::render(cli::version::PROGRAM_NAME, cli::version::VERSION),
              "qelvor-client 0.17.3");
    EXPECT_EQ(cli::version::render("a", ""), "a ");
}

// The version the agent prints is the one the build declares.
TEST(Cli, VersionIsTheProjectVersion) {
    std::ifstream in(std::string(QELVOR_SOURCE_DIR) + "/CMakeLists.txt");
    ASSERT_TRUE(in) << "cannot read CMakeLists.txt";
    std::stringstream text;
    text << in.rdbuf();
    const std::string cmake = text.str();
    std::smatch m;
    ASSERT_TRUE(
        std::regex_search(cmake, m, std::regex(R"(project\(qelvor_client VERSION ([0-9.]+))")));
    EXPECT_EQ(cli::version::VERSION, m[1].str());
}

TEST(Cli, Scan) {
    struct Case {
        std::vector<const char*> args;
        Choice expected;
    };
    const Case cases[] = {
        {{}, Choice::run},
        {{"-h"}, Choice::help},
        {{"--help"}, Choice::help},
        {{"-V"}, Choice::version},
        {{"--version"}, Choice::version},
        {{"--debug", "-h"}, Choice::help},
        {{"-V", "-h"}, Choice::version},
        {{"-h", "--version"}, Choice::help},
        {{"x", "y", "--version", "-h"}, Choice::version},
        {{"-hV"}, Choice::run},
        {{"--HELP"}, Choice::run},
        {{"help"}, Choice::run},
        {{"-v"}, Choice::run},
        {{"--vers"}, Choice::run},
        {{"--help=yes"}, Choice::run},
        {{"-h "}, Choice::run},
        {{"", "-"}, Choice::run},
        {{"\xff-h", "-\xc3"}, Choice::run},  // not UTF-8: ignored
        {{"\xff", "-V"}, Choice::version},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cli::args::scan(std::span<const char* const>(c.args)), c.expected)
            << (c.args.empty() ? "<none>" : c.args.front());
    }
    // argv form: the program name itself is never examined.
    const char* argv[] = {"-h", "run"};
    EXPECT_EQ(cli::args::scan(2, argv), Choice::run);
    const char* argv2[] = {"qelvor-client", "--version"};
    EXPECT_EQ(cli::args::scan(2, argv2), Choice::version);
    EXPECT_EQ(cli::args::scan(0, nullptr), Choice::run);
}

}  // namespace
