#pragma once
// Fills the process environment from the env files, never overriding a variable already set:
//   1. the file named by QELVOR_ENV_FILE (when set, UTF-8 and not empty)
//   2. /etc/qelvor-client.env
//   3. .config/vobe-fleet-client/qelvor-client.env under HOME (HOME read after 1 and 2)
//   4. .env in the working directory or the nearest parent holding a regular file ".env"
// Missing files are passed over; a file stops at its first rejected line. Never fails, never logs.
#include <filesystem>
#include <optional>

// Not `daemon`: glibc declares a global function of that name in <unistd.h>.
namespace qelvor_daemon {

struct EnvLocations {
    std::filesystem::path system_file{"/etc/qelvor-client.env"};
    // Where the ".env" search starts; nullopt: the working directory.
    std::optional<std::filesystem::path> dotenv_start;
};

void load_env();
void load_env_from(const EnvLocations& locations);

// Loads one file; false when it could not be opened.
bool load_file(const std::filesystem::path& path);

// The nearest regular ".env" from `start` up to the root; nullopt when there is none or a
// candidate cannot be examined for a reason other than its absence.
std::optional<std::filesystem::path> find_dotenv(const std::filesystem::path& start);

}  // namespace qelvor_daemon
