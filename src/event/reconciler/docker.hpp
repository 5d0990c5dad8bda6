#pragma once
// The reconciler's view of the device's containers and the operations that change them, all
// through the `docker` command line and the shared runner (no time limit, no retries beyond the
// one name-conflict retry of run()).
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/models/apps.hpp"
#include "platform/error.hpp"

namespace event::reconciler::docker {

namespace asio = boost::asio;
using qelvor_core::error::Error;
using qelvor_core::models::apps::DesiredApp;

// One container of the listing.
struct ActualContainer {
    std::string id{};
    std::string name{};
    std::string image{};
    std::map<std::string, std::string> labels{};
    bool running = false;  // State is exactly "running"
    friend bool operator==(const ActualContainer&, const ActualContainer&) = default;
};

// Container name -> container; a later line with the same name replaces an earlier one.
using ContainerMap = std::map<std::string, ActualContainer>;

inline constexpr const char* kProgram = "docker";

// "a=1,b=x=y" -> {a: 1, b: x=y}: split at ",", then at the first "="; pieces without "=" are
// ignored; nothing is trimmed; a later key wins.
std::map<std::string, std::string> parse_labels(std::string_view text);
// The output of `docker ps -a --no-trunc --format {{json .}}`: one JSON object per line;
// lines that do not parse or lack a non-empty string "Names" are skipped.
ContainerMap parse_listing(std::string_view output);
// The arguments of the listing.
std::vector<std::string> listing_args();
// Runs the listing.
asio::awaitable<platform::Expected<ContainerMap, Error>> list_containers();

// "image:tag", or the image alone when the tag is empty.
std::string image_ref(const DesiredApp& app);
// The argument vector of run_once(): "run", "-d", "--name", name, labels (key order), --gpus,
// --restart (when present and not empty), -p, -e, -v entries (each as given), the reference.
std::vector<std::string> run_args(const DesiredApp& app);
// The first line of a run's (trimmed) standard output, without its line break, trimmed.
std::string container_id_of(std::string_view output);

asio::awaitable<platform::Expected<void, Error>> pull(const DesiredApp& app);
asio::awaitable<platform::Expected<std::string, Error>> run_once(const DesiredApp& app);
// run_once(); after a name conflict ("is already in use") one forced removal of the name and
// one more run_once().
asio::awaitable<platform::Expected<std::string, Error>> run(const DesiredApp& app);
// pull() then run().
asio::awaitable<platform::Expected<std::string, Error>> pull_and_run(const DesiredApp& app);
asio::awaitable<platform::Expected<void, Error>> start(std::string name);
// "stop" (outcome ignored), then "rm -f", whose outcome is the result.
asio::awaitable<platform::Expected<void, Error>> stop_rm(std::string name);

}  // namespace event::reconciler::docker
