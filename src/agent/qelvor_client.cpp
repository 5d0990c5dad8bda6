#include "agent/qelvor_client.hpp"

#include <cstdio>
#include <string>
#include <string_view>

#include "cli/args.hpp"
#include "cli/help.hpp"
#include "cli/version.hpp"
#include "daemon/load_env.hpp"
#include "platform/log.hpp"

namespace qelvor_client {
namespace {

void write_all(std::FILE* out, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), out);
    std::fflush(out);
}

}  // namespace

platform::Result<std::optional<config::Config>> prepare(std::span<const char* const> args) {
    switch (cli::args::scan(args)) {
        case cli::args::Choice::help:
            write_all(stdout, cli::help::render() + "\n");
            return std::nullopt;
        case cli::args::Choice::version:
            write_all(
                stdout,
                cli::version::render(cli::version::PROGRAM_NAME, cli::version::VERSION) + "\n");
            return std::nullopt;
        case cli::args::Choice::run:
            break;
    }
    qelvor_daemon::load_env();
    platform::log::init_from_env();
    config::Config settings = config::Config::from_env();
    if (settings.device_token.empty()) {
        return platform::fail(
            "QELVOR_DEVICE_TOKEN is not set \u2014 install the device token issued by the "
            "platform");
    }
    return settings;
}

platform::Result<void> main_body(std::span<const char* const> args) {
    auto settings = prepare(args);
    if (!settings)
        return std::unexpected(std::move(settings.error()));
    if (!*settings)
        return {};
    // Enrollment and the rest of start-up follow here.
    return {};
}

int main(int argc, char** argv) {
    std::span<const char* const> args;
    if (argc > 1 && argv != nullptr) {
        args = std::span<const char* const>(argv + 1, static_cast<std::size_t>(argc - 1));
    }
    const auto result = main_body(args);
    if (!result) {
        write_all(stderr, "Error: " + result.error().debug() + "\n");
        return 1;
    }
    return 0;
}

}  // namespace qelvor_client
