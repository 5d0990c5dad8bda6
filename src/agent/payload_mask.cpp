#include "agent/payload_mask.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <utility>

#include "platform/json/reader.hpp"
#include "platform/json/secrets.hpp"
#include "platform/json/write.hpp"

namespace qelvor_client {
namespace {

using platform::json::Value;
using platform::json::secrets::mask;
using platform::json::secrets::Rule;
namespace secrets = platform::json::secrets;

// The command payload records in declaration order, for the array form.
constexpr std::array<std::string_view, 7> kSnapshot = {"snapshot_uuid", "source_type", "rtsp_url",
                                                       "serial_number", "realsense",   "username",
                                                       "password"};
constexpr std::array<std::string_view, 8> kRecording = {
    "recording_uuid", "source_type", "rtsp_url", "serial_number",
    "realsense",      "username",    "password", "duration_seconds"};
constexpr std::array<std::string_view, 4> kDiscover = {"subnet", "timeout_secs", "ports",
                                                       "credentials"};
constexpr std::array<std::string_view, 11> kDocker = {"image", "container", "tag",     "name",
                                                      "ports", "env",       "volumes", "tail",
                                                      "path",  "gpus",      "restart"};
// Fields of the records nested in them.
constexpr std::array<std::string_view, 7> kNested = {
    "username", "color_width", "color_height", "fps", "depth_fps", "depth_enabled", "id"};

std::span<const std::string_view> fields_of(std::string_view action) {
    if (action == "camera_snapshot")
        return kSnapshot;
    if (action == "camera_recording")
        return kRecording;
    if (action == "camera_discover")
        return kDiscover;
    if (action.starts_with("container_"))
        return kDocker;
    return {};
}

bool listed(std::span<const std::string_view> names, std::string_view key) {
    return std::find(names.begin(), names.end(), key) != names.end();
}

// Names our records use: shown as keys even where nothing else is.
bool known_key(std::string_view key) {
    return listed(kSnapshot, key) || listed(kRecording, key) || listed(kDiscover, key) ||
           listed(kDocker, key) || listed(kNested, key) || key == "action";
}

// Keys whose values are never secret and help the reader of the log.
bool never_secret(std::string_view key) {
    return key == "id" || key == "action" || key.ends_with("_uuid") || key == "source_type" ||
           key == "duration_seconds" || key == "timeout_secs";
}

// --- text that parses ----------------------------------------------------------------------

void emit(std::string& out, const Value& v, Rule rule, std::string_view action);

// An object or array written as it is, each key through `key`, each value through `item`.
template <typename Key, typename Item>
void emit_container(std::string& out, const Value& v, Key&& key, Item&& item) {
    const bool object = v.is_object();
    out += object ? '{' : '[';
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
        if (!std::exchange(first, false))
            out += ',';
        if (object) {
            platform::json::write_string(out, key(it.key()));
            out += ':';
            item(it.value(), it.key());
        } else {
            item(*it, std::string_view());
        }
    }
    out += object ? '}' : ']';
}

// Every value inside masked; only the keys of a credential or an env entry kept.
void emit_masked_scalars(std::string& out, const Value& v) {
    if (v.is_object() || v.is_array()) {
        const auto key = [](const std::string& k) {
            return k == "username" || k == "password" || k == "name" || k == "value"
                       ? k
                       : std::string(mask);
        };
        emit_container(out, v, key,
                       [&](const Value& e, std::string_view) { emit_masked_scalars(out, e); });
    } else if (v.is_null()) {
        out += "null";
    } else {
        platform::json::write_string(out, mask);
    }
}

// "NAME=value" keeps its name; anything else in the list is masked whole.
void emit_env(std::string& out, const Value& v) {
    if (!v.is_array()) {
        emit_masked_scalars(out, v);
        return;
    }
    out += '[';
    bool first = true;
    for (const auto& e : v) {
        if (!std::exchange(first, false))
            out += ',';
        if (!e.is_string()) {
            emit_masked_scalars(out, e);
            continue;
        }
        const auto& s = e.get_ref<const std::string&>();
        const auto eq = s.find('=');
        platform::json::write_string(
            out, eq == std::string::npos
                     ? secrets::mask_urls(s)
                     : secrets::mask_urls(s.substr(0, eq + 1)) + std::string(mask));
    }
    out += ']';
}

void emit_string(std::string& out, const std::string& s, Rule rule, std::string_view action) {
    const auto first = s.find_first_not_of(" \t\r\n");
    if (first != std::string::npos && (s[first] == '{' || s[first] == '[' || s[first] == '"')) {
        // JSON inside a string (a payload encoded twice) is masked as a payload.
        platform::json::write_string(out, masked_payload(s, action));
        return;
    }
    platform::json::write_string(out,
                                 rule == Rule::url ? secrets::mask_url(s) : secrets::mask_urls(s));
}

void emit(std::string& out, const Value& v, Rule rule, std::string_view action) {
    switch (rule) {
        case Rule::secret:
            if (v.is_null())
                out += "null";
            else
                platform::json::write_string(out, mask);
            return;
        case Rule::entries:
            emit_masked_scalars(out, v);
            return;
        case Rule::env:
            emit_env(out, v);
            return;
        case Rule::plain:
        case Rule::url:
            break;
    }
    if (v.is_object() || v.is_array()) {
        emit_container(
            out, v, [](const std::string& k) { return secrets::mask_urls(k); },
            [&](const Value& e, std::string_view key) {
                emit(out, e, key.empty() ? Rule::plain : secrets::rule_for(key), action);
            });
    } else if (v.is_string()) {
        emit_string(out, v.get_ref<const std::string&>(), rule, action);
    } else {
        platform::json::dump_to(out, v);
    }
}

// A record in array form: each position as the field it stands for; positions past the
// record's fields are masked.
void emit_record_array(std::string& out, const Value& v, std::span<const std::string_view> fields,
                       std::string_view action) {
    out += '[';
    std::size_t i = 0;
    for (const auto& e : v) {
        if (i != 0)
            out += ',';
        emit(out, e, i < fields.size() ? secrets::rule_for(fields[i]) : Rule::secret, action);
        ++i;
    }
    out += ']';
}

// --- text that does not parse --------------------------------------------------------------

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool is_structural(char c) {
    return c == '{' || c == '}' || c == '[' || c == ']' || c == ',' || c == ':';
}

// A token: a string literal (to its closing quote, escapes skipped, or to the end of the text)
// or a run of bytes that are neither blank, structural nor a quote.
struct Token {
    std::size_t begin;
    std::size_t end;
    bool quoted;
    bool closed;  // a literal with its closing quote
};

Token token_at(std::string_view text, std::size_t i) {
    if (text[i] == '"') {
        std::size_t j = i + 1;
        while (j < text.size() && text[j] != '"')
            j += text[j] == '\\' ? 2 : 1;
        if (j >= text.size())
            return {i, text.size(), true, false};
        return {i, j + 1, true, true};
    }
    std::size_t j = i;
    while (j < text.size() && !is_blank(text[j]) && !is_structural(text[j]) && text[j] != '"')
        ++j;
    return {i, j, false, false};
}

// The content of a literal that has no escape, or of a bare word.
std::optional<std::string_view> plain_content(std::string_view text, const Token& t) {
    if (!t.quoted)
        return text.substr(t.begin, t.end - t.begin);
    if (!t.closed)
        return std::nullopt;
    const std::string_view inner = text.substr(t.begin + 1, t.end - t.begin - 2);
    if (inner.find('\\') != std::string_view::npos)
        return std::nullopt;
    return inner;
}

// A value shown: a short string of plain characters, or a bare number, true, false or null.
bool safe_value(std::string_view v, bool quoted) {
    if (v.size() > 64)
        return false;
    if (!quoted) {
        return !v.empty() && (v == "true" || v == "false" || v == "null" ||
                              std::all_of(v.begin(), v.end(), [](char c) {
                                  return (c >= '0' && c <= '9') || c == '-' || c == '+' ||
                                         c == '.' || c == 'e' || c == 'E';
                              }));
    }
    return std::all_of(v.begin(), v.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '_' || c == '.' || c == ':' || c == '/';
    });
}

std::size_t skip_blanks(std::string_view text, std::size_t i) {
    while (i < text.size() && is_blank(text[i]))
        ++i;
    return i;
}

std::string mask_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // The last significant thing before the token: a structural byte, or 0 after a token.
    char before = '\0';
    bool start = true;
    // The key of the member whose value may come next, when that key is never secret.
    bool value_may_show = false;
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (is_blank(c)) {
            out += c;
            ++i;
            continue;
        }
        if (is_structural(c)) {
            out += c;
            // Only the one ':' straight after a never-secret key leads to a value shown.
            value_may_show = c == ':' && before == '\0' && value_may_show;
            before = c;
            start = false;
            ++i;
            continue;
        }
        const Token t = token_at(text, i);
        const auto content = plain_content(text, t);
        const std::size_t next = skip_blanks(text, t.end);
        const char after = next < text.size() ? text[next] : '\0';
        const bool key_place = (start || before == '{' || before == ',') && after == ':';
        const bool value_place =
            before == ':' && (after == ',' || after == '}' || after == ']' || after == '\0');
        bool show = false;
        bool next_may_show = false;
        if (content && t.quoted && key_place && known_key(*content)) {
            show = true;
            next_may_show = never_secret(*content);
        } else if (content && value_place && value_may_show && safe_value(*content, t.quoted)) {
            show = true;
        }
        if (show) {
            out += text.substr(t.begin, t.end - t.begin);
        } else if (t.quoted) {
            out += '"';
            out += mask;
            if (t.closed)
                out += '"';
        } else {
            out += mask;
        }
        value_may_show = next_may_show;
        before = '\0';
        start = false;
        i = t.end;
    }
    return out;
}

// --- secrets by value -------------------------------------------------------------------

class Collector {
  public:
    explicit Collector(std::string_view action) : action_(action) {}

    void value(const Value& v, Rule rule) {
        switch (rule) {
            case Rule::secret:
            case Rule::entries:
                scalars(v);
                return;
            case Rule::env:
                env(v);
                return;
            case Rule::plain:
            case Rule::url:
                break;
        }
        if (v.is_object()) {
            for (auto it = v.begin(); it != v.end(); ++it) {
                text(it.key());
                value(it.value(), secrets::rule_for(it.key()));
            }
        } else if (v.is_array()) {
            for (const auto& e : v)
                value(e, Rule::plain);
        } else if (v.is_string()) {
            const auto& s = v.get_ref<const std::string&>();
            if (secrets::holds_json(s) && depth_ < kMaxNesting) {
                ++depth_;
                payload(s);
                --depth_;
            } else {
                text(s);
            }
        }
    }

    void record_array(const Value& v, std::span<const std::string_view> fields) {
        std::size_t i = 0;
        for (const auto& e : v) {
            value(e, i < fields.size() ? secrets::rule_for(fields[i]) : Rule::secret);
            ++i;
        }
    }

    void payload(std::string_view text_) {
        auto v = platform::json::read_value(text_);
        if (!v) {
            text(text_);
            return;
        }
        const auto fields = fields_of(action_);
        if (v->is_array() && !fields.empty())
            record_array(*v, fields);
        else
            value(*v, Rule::plain);
    }

    std::vector<std::string> take() && { return std::move(out_); }

  private:
    // Strings that hold JSON inside strings: a payload encoded a few times over, no deeper.
    static constexpr int kMaxNesting = 4;

    void add(std::string s) {
        if (out_.size() < kMaxPayloadSecrets)
            out_.push_back(std::move(s));
    }
    void text(std::string_view s) {
        for (auto& v : secrets::url_secrets(s))
            add(std::move(v));
    }
    void scalars(const Value& v) {
        if (v.is_object() || v.is_array()) {
            for (const auto& e : v)
                scalars(e);
        } else if (v.is_string()) {
            add(v.get<std::string>());
        } else if (v.is_number()) {
            add(platform::json::dump(v));
        }
    }
    // "NAME=value" gives its value; an entry object all but its name.
    void env(const Value& v) {
        if (v.is_string()) {
            const auto& s = v.get_ref<const std::string&>();
            const auto eq = s.find('=');
            if (eq != std::string::npos)
                add(s.substr(eq + 1));
            text(s);
        } else if (v.is_array()) {
            for (const auto& e : v)
                env(e);
        } else if (v.is_object()) {
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (it.key() != "name")
                    scalars(it.value());
            }
        } else {
            scalars(v);
        }
    }

    std::string_view action_;
    int depth_ = 0;
    std::vector<std::string> out_;
};

}  // namespace

std::vector<std::string> payload_secrets(std::string_view payload, std::string_view action) {
    Collector c(action);
    c.payload(payload);
    return std::move(c).take();
}

std::string masked_payload(std::string_view payload, std::string_view action) {
    auto value = platform::json::read_value(payload);
    if (!value)
        return mask_text(payload);
    std::string out;
    out.reserve(payload.size());
    const auto fields = fields_of(action);
    if (value->is_array() && !fields.empty())
        emit_record_array(out, *value, fields, action);
    else
        emit(out, *value, Rule::plain, action);
    return out;
}

}  // namespace qelvor_client
