#pragma once
// The reconciler's memory across restarts: the last accepted desired-apps document and the map
// of adopted apps, kept in "apps_state.json" (pretty JSON). Plain blocking calls made on the
// reconciler task; no failure reaches the caller (load yields none, save logs a warning).
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/models/apps.hpp"
#include "platform/json/reader.hpp"

namespace event::reconciler::state {

struct CachedState {
    qelvor_core::models::apps::DesiredAppsDoc doc{};
    // app_uuid -> config_version assumed for a container taken over without a config label.
    std::map<std::string, std::string> adopted{};
    friend bool operator==(const CachedState&, const CachedState&) = default;
};

platform::json::Status json_read(platform::json::Reader& r, CachedState& out);

inline constexpr std::string_view kFileName = "apps_state.json";
inline constexpr std::string_view kDefaultDir = "/var/lib/qelvor";

// "apps_state.json" under QELVOR_STATE_DIR (read anew on each call; unset or not UTF-8:
// "/var/lib/qelvor").
std::string state_path();
// The file name appended to `dir`: "/" between them unless `dir` is empty or ends in "/".
std::string state_path_in(std::string_view dir);
// The temporary file beside the state file ("apps_state.json.tmp").
std::string temp_path(std::string_view path);

// The state in the file's layout: {"doc": ..., "adopted": ...}, two blanks per level, no final
// line break; adopted in key order.
std::string render(const CachedState& state);
// The whole text as a state; the reader's error otherwise.
platform::json::Result<CachedState> parse(std::string_view text);

// None when the file is missing or unreadable (silently) or corrupt (with a warning).
std::optional<CachedState> load();
std::optional<CachedState> load_from(const std::filesystem::path& path);

// Writes a private temporary file (0600, never through a symbolic link, flushed to disk), then
// renames it over the state file; a failed save removes its temporary file and leaves the old
// state file as it was.
void save(const CachedState& state);
void save_to(const std::filesystem::path& path, const CachedState& state);

}  // namespace event::reconciler::state
