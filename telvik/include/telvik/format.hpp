#pragma once
// Display and debug forms of telvik values through fmt.
// A type with `fmt_display(std::string&) const` and `fmt_debug(std::string&) const` formats
// with "{}" (display) and "{:?}" (debug). One whose fmt_debug also takes `bool pretty` has a
// pretty form too, for "{:#?}"; the others give their one debug form there.
#include <fmt/format.h>

#include <concepts>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace telvik {

template <typename T>
concept Formattable = requires(const T& v, std::string& out) {
    v.fmt_display(out);
    v.fmt_debug(out);
};

template <typename T>
concept PrettyDebug = Formattable<T> && requires(const T& v, std::string& out) {
    v.fmt_debug(out, true);
};

// Debug form of a text: quoted, with quotes, backslashes and control characters escaped.
void debug_str(std::string& out, std::string_view text);
inline std::string debug_str(std::string_view text) {
    std::string out;
    debug_str(out, text);
    return out;
}

// Bounds peer-supplied text for an error or log line: at most `max` bytes, line breaks and
// other control characters escaped, so it can never forge a line of its own.
std::string bounded_text(std::string_view text, std::size_t max = 256);

template <Formattable T>
std::string to_display(const T& v) {
    std::string out;
    v.fmt_display(out);
    return out;
}
template <Formattable T>
std::string to_debug(const T& v) {
    std::string out;
    v.fmt_debug(out);
    return out;
}

// Debug form of an optional: "None" or "Some(...)".
template <Formattable T>
void debug_optional(std::string& out, const std::optional<T>& v) {
    if (!v) {
        out += "None";
        return;
    }
    out += "Some(";
    v->fmt_debug(out);
    out += ')';
}

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

// The derived debug forms of records, tuples and maps. Compact: Name { a: 1, b: Some(2) },
// Name(1), {k: v}. Pretty: each field on its own line, indented by four spaces and followed
// by a comma, the closing bracket on a line of its own; nested values are written pretty too
// and indented with their field.
namespace detail {
class DebugItems {
  protected:
    DebugItems(std::string& out, bool pretty) : out_(out), pretty_(pretty) {}
    // `open` before the first item; `key` and ": " before the value when there is a key.
    void item(std::string_view open, const std::string* key, std::string_view value);
    // `close` after the items, `empty` when there were none.
    void end(std::string_view close, std::string_view empty);

    std::string& out_;
    bool pretty_;
    bool any_ = false;
};
}  // namespace detail

// Writes v's debug form, pretty or compact: telvik values, texts (quoted), optionals
// (None, Some(..)) and numbers.
template <typename T>
void debug_value(std::string& out, const T& v, bool pretty);

class DebugStruct : detail::DebugItems {
  public:
    DebugStruct(std::string& out, bool pretty, std::string_view name) : DebugItems(out, pretty) {
        out_ += name;
    }
    template <typename T>
    DebugStruct& field(std::string_view name, const T& value) {
        std::string v;
        debug_value(v, value, pretty_);
        return raw_field(name, v);
    }
    // A field whose debug form is written already (in the same form as the whole).
    DebugStruct& raw_field(std::string_view name, std::string_view value) {
        const std::string key(name);
        item(pretty_ ? " {" : " { ", &key, value);
        return *this;
    }
    void finish() { end(pretty_ ? "}" : " }", ""); }
};

class DebugTuple : detail::DebugItems {
  public:
    DebugTuple(std::string& out, bool pretty, std::string_view name) : DebugItems(out, pretty) {
        out_ += name;
    }
    template <typename T>
    DebugTuple& field(const T& value) {
        std::string v;
        debug_value(v, value, pretty_);
        return raw_field(v);
    }
    DebugTuple& raw_field(std::string_view value) {
        item("(", nullptr, value);
        return *this;
    }
    void finish() { end(")", ""); }
};

class DebugMap : detail::DebugItems {
  public:
    DebugMap(std::string& out, bool pretty) : DebugItems(out, pretty) {}
    template <typename K, typename V>
    DebugMap& entry(const K& key, const V& value) {
        std::string k, v;
        debug_value(k, key, pretty_);
        debug_value(v, value, pretty_);
        item("{", &k, v);
        return *this;
    }
    void finish() { end("}", "{}"); }
};

template <typename T>
void debug_value(std::string& out, const T& v, bool pretty) {
    if constexpr (PrettyDebug<T>) {
        v.fmt_debug(out, pretty);
    } else if constexpr (Formattable<T>) {
        v.fmt_debug(out);
    } else if constexpr (IsOptional<T>::value) {
        if (!v)
            out += "None";
        else
            DebugTuple(out, pretty, "Some").field(*v).finish();
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        debug_str(out, v);
    } else {
        fmt::format_to(std::back_inserter(out), "{}", v);
    }
}

namespace detail {
struct FormatSpec {
    bool debug = false;
    bool alternate = false;
    constexpr auto parse(fmt::format_parse_context& ctx) {
        auto it = ctx.begin();
        if (it != ctx.end() && *it == '#') {
            alternate = true;
            ++it;
        }
        if (it != ctx.end() && *it == '?') {
            debug = true;
            ++it;
        }
        return it;
    }
};
}  // namespace detail

}  // namespace telvik

template <telvik::Formattable T>
struct fmt::formatter<T> : telvik::detail::FormatSpec {
    template <typename Ctx>
    auto format(const T& v, Ctx& ctx) const {
        std::string s;
        if (debug)
            telvik::debug_value(s, v, alternate);
        else
            v.fmt_display(s);
        return std::copy(s.begin(), s.end(), ctx.out());
    }
};
