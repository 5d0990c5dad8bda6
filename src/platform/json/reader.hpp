#pragma once
// Strict JSON reader for the agent's records: a single-pass pull reader over the text with
// line/column positions and the error texts our peers and logs rely on.
//
// A record reader is an ADL-found free function `json_read(Reader&, T&) -> Status` next to the
// record type; it declares the fields in declaration order and lets `Reader::record` handle
// both the object form and the array form:
//
//     struct Cred {
//         std::string username;
//         std::string password;  // defaulted: keeps its initial value when missing
//     };
//     inline platform::json::Status json_read(platform::json::Reader& r, Cred& c) {
//         using platform::json::defaulted;
//         return r.record("Cred", {{"username", c.username}, {"password", c.password, defaulted}});
//     }
//     auto cred = platform::json::read_record<Cred>(text);  // Result<Cred>
//
// Field types with built-in readers: std::string, bool, uint8_t, uint16_t, uint32_t, uint64_t,
// int8_t, int16_t, int32_t, int64_t, float, double, Value (dynamic), std::optional<T> (null or
// T), std::vector<T>, std::map<std::string, T>, std::unordered_map<std::string, T> (a key given
// twice keeps the later value), and any type with its own `json_read`.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/error.hpp"

namespace platform::json {

// Dynamic JSON value; objects keep insertion order.
using Value = nlohmann::ordered_json;

// A reading error: the message and where reading stopped (1-based line, byte column on that
// line). Line 0 means no position has been attached yet (only seen inside the reader).
class Error {
  public:
    Error() = default;
    explicit Error(std::string message, std::size_t line = 0, std::size_t column = 0)
        : message_(std::move(message)), line_(line), column_(column) {}

    const std::string& message() const { return message_; }
    std::size_t line() const { return line_; }
    std::size_t column() const { return column_; }
    bool has_position() const { return line_ != 0; }

    // "{message} at line {line} column {column}" (the message alone without a position).
    std::string display() const;
    // The same text as a general chained error.
    platform::Error to_error() const { return platform::Error(display()); }
    operator platform::Error() const { return to_error(); }  // NOLINT: intended conversion

    bool operator==(const Error&) const = default;

  private:
    std::string message_;
    std::size_t line_ = 0;
    std::size_t column_ = 0;
};

template <typename T>
using Result = platform::Expected<T, Error>;
using Status = Result<void>;

inline std::unexpected<Error> fail(Error e) {
    return std::unexpected(std::move(e));
}

// How a record treats a field that is missing from the object (or cut off an array):
// required -> "missing field `x`" / "invalid length ..."; optional (a std::optional target) and
// defaulted (the target keeps the value it had before reading) -> no error.
enum class Presence { required, optional, defaulted };
inline constexpr Presence required = Presence::required;
inline constexpr Presence optional = Presence::optional;
inline constexpr Presence defaulted = Presence::defaulted;

class Reader;

// Built-in field readers; declared before the templates that call them.
Status json_read(Reader& r, std::string& out);
Status json_read(Reader& r, bool& out);
Status json_read(Reader& r, std::uint8_t& out);
Status json_read(Reader& r, std::uint16_t& out);
Status json_read(Reader& r, std::uint32_t& out);
Status json_read(Reader& r, std::uint64_t& out);
Status json_read(Reader& r, std::int8_t& out);
Status json_read(Reader& r, std::int16_t& out);
Status json_read(Reader& r, std::int32_t& out);
Status json_read(Reader& r, std::int64_t& out);
Status json_read(Reader& r, float& out);
Status json_read(Reader& r, double& out);
Status json_read(Reader& r, Value& out);
template <typename T>
Status json_read(Reader& r, std::optional<T>& out);
template <typename T>
Status json_read(Reader& r, std::vector<T>& out);
template <typename T>
Status json_read(Reader& r, std::map<std::string, T>& out);
template <typename T>
Status json_read(Reader& r, std::unordered_map<std::string, T>& out);

// One field of a record: its JSON key, where to store it and whether it may be missing.
class Field {
  public:
    template <typename T>
    Field(std::string_view name, T& target, Presence presence = Presence::required)
        : name_(name), target_(&target), read_(&read_into<T>), presence_(presence) {}

    std::string_view name() const { return name_; }
    Presence presence() const { return presence_; }
    Status read(Reader& r) const { return read_(r, target_); }

  private:
    template <typename T>
    static Status read_into(Reader& r, void* target) {
        return json_read(r, *static_cast<T*>(target));
    }

    std::string_view name_;
    void* target_;
    Status (*read_)(Reader&, void*);
    Presence presence_;
};

// Pull reader over one JSON text. Each reading call consumes one JSON value (white space before
// it included); errors carry the position where reading stopped. No exception escapes.
class Reader {
  public:
    explicit Reader(std::string_view text) : text_(text) {}

    // --- values ---------------------------------------------------------------------------
    Status read_string(std::string& out, std::string_view expected = "a string");
    Status read_bool(bool& out);  // expected "a boolean"
    // JSON integers only, range checked for the width: "invalid value: integer `300`, expected
    // u8", "invalid type: floating point `1.5`, expected u32".
    Status read_u64(std::uint64_t& out, std::string_view expected = "u64",
                    std::uint64_t max = UINT64_MAX);
    Status read_i64(std::int64_t& out, std::string_view expected = "i64",
                    std::int64_t min = INT64_MIN, std::int64_t max = INT64_MAX);
    Status read_f64(double& out, std::string_view expected = "f64");
    Status read_value(Value& out);  // any JSON value
    Status skip();                  // any JSON value, fully validated, discarded

    // If the next value is null, consumes it and yields true; otherwise consumes nothing.
    Result<bool> take_null();

    // A record in object or array form; `name` is the type name ("Cred" -> "struct Cred").
    Status record(std::string_view name, std::initializer_list<Field> fields);

    // An array; `element(reader)` is called once per element and must consume it.
    template <typename F>
    Status seq(F&& element, std::string_view expected = "a sequence") {
        return seq_impl(expected, &call<F>, as_context(element));
    }
    // An object with string keys; `entry(key, reader)` must consume the value.
    template <typename F>
    Status map(F&& entry, std::string_view expected = "a map") {
        return map_impl(expected, &call_entry<F>, as_context(entry));
    }

    // An enumeration of unit variants: the string "name" or the object {"name": null}.
    // Unknown names give "unknown variant `x`, expected `a` or `b`"; `index` is the position of
    // the name in `names`.
    Status unit_variant(std::initializer_list<std::string_view> names, std::size_t& index);

    // Only white space may follow the value: else "trailing characters".
    Status end();

    // --- positions ----------------------------------------------------------------------------
    // Errors at the last consumed byte / at the next byte, as the position suffix shows them.
    Error error_here(std::string message) const;
    Error error_at_peek(std::string message) const;
    std::size_t offset() const { return index_; }

  private:
    template <typename F>
    static void* as_context(F& f) {
        return const_cast<void*>(static_cast<const void*>(&f));
    }
    template <typename F>
    static Status call(Reader& r, void* f) {
        return (*static_cast<std::remove_reference_t<F>*>(f))(r);
    }
    template <typename F>
    static Status call_entry(Reader& r, std::string&& key, void* f) {
        return (*static_cast<std::remove_reference_t<F>*>(f))(std::move(key), r);
    }
    Status seq_impl(std::string_view expected, Status (*element)(Reader&, void*), void* ctx);
    Status map_impl(std::string_view expected, Status (*entry)(Reader&, std::string&&, void*),
                    void* ctx);

    // Tokenizer internals (defined in reader.cpp).
    friend class ReaderAccess;
    friend class SecretScope;
    static constexpr int kMaxDepth = 128;
    std::string_view text_;
    std::size_t index_ = 0;
    int depth_left_ = kMaxDepth;
    std::string scratch_;
    // The secret field being read (see platform/json/secrets.hpp), empty outside one: errors
    // inside it name the field and the kind of value found, never the value.
    std::string secret_field_;
    // The field being read, empty outside a record: errors about a string that holds JSON
    // name the field instead of quoting the string.
    std::string field_;
};

// Whole documents: one JSON value with only white space around it.
template <typename T>
Result<T> read_record(std::string_view text) {
    Reader r(text);
    T out{};
    if (auto s = json_read(r, out); !s)
        return std::unexpected(std::move(s.error()));
    if (auto s = r.end(); !s)
        return std::unexpected(std::move(s.error()));
    return out;
}
// The text as a dynamic value (payloads read as free JSON), with the same error texts.
Result<Value> read_value(std::string_view text);

// The same for byte buffers (HTTP bodies, MQTT payloads); strings must be well-formed UTF-8.
inline std::string_view as_text(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}
template <typename T>
Result<T> read_record(std::span<const std::uint8_t> bytes) {
    return read_record<T>(as_text(bytes));
}
inline Result<Value> read_value(std::span<const std::uint8_t> bytes) {
    return read_value(as_text(bytes));
}

// --- built-in readers for standard containers ------------------------------------------------

template <typename T>
Status json_read(Reader& r, std::optional<T>& out) {
    auto null = r.take_null();
    if (!null)
        return std::unexpected(std::move(null.error()));
    if (*null) {
        out.reset();
        return {};
    }
    T inner{};
    if (auto s = json_read(r, inner); !s)
        return s;
    out = std::move(inner);
    return {};
}

template <typename T>
Status json_read(Reader& r, std::vector<T>& out) {
    out.clear();
    return r.seq([&out](Reader& rr) -> Status {
        T item{};
        if (auto s = json_read(rr, item); !s)
            return s;
        out.push_back(std::move(item));
        return {};
    });
}

template <typename T>
Status json_read(Reader& r, std::map<std::string, T>& out) {
    out.clear();
    return r.map([&out](std::string&& key, Reader& rr) -> Status {
        T item{};
        if (auto s = json_read(rr, item); !s)
            return s;
        out.insert_or_assign(std::move(key), std::move(item));
        return {};
    });
}

template <typename T>
Status json_read(Reader& r, std::unordered_map<std::string, T>& out) {
    out.clear();
    return r.map([&out](std::string&& key, Reader& rr) -> Status {
        T item{};
        if (auto s = json_read(rr, item); !s)
            return s;
        out.insert_or_assign(std::move(key), std::move(item));
        return {};
    });
}

}  // namespace platform::json
