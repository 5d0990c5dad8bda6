#pragma once
// JSON writing: exact text for records and dynamic values.
//
// Numbers: integers in plain decimal; a float that is not finite is written as null; finite
// floats in the shortest form that reads back as the same value, with ".0" on whole numbers and
// an exponent only for very large or small magnitudes ("1e21", "1.5e-7"). A 32-bit float has two
// forms: held in a Value it is the double of the same value (`f32_value(0.1f)` dumps as
// 0.10000000149011612), written straight to text it is its own shortest form ("0.1").
//
// Records written straight to text use `Writer`, either field by field or through an ADL-found
// `json_write(Writer&, const T&)` next to the record type:
//
//     inline void json_write(platform::json::Writer& w, const CpuInfo& c) {
//         w.begin_object()
//             .field("brand_name", c.brand_name)
//             .field("total_cores", c.total_cores)
//             .field("usage_percent", c.usage_percent)   // float: shortest f32 form
//             .field("temperature", c.temperature)       // optional: left out when absent
//             .end_object();
//     }
//     std::string text = platform::json::to_text(cpu);   // or Writer(out).write(cpu)
//
// Records written to a Value add members in declaration order (`obj["k"] = ...` on an
// ordered object) and put floats in with `f32_value`. Always render Values with `dump` /
// `dump_pretty` below, not Value::dump (which formats floats differently and throws on
// ill-formed UTF-8; ours writes ill-formed bytes as U+FFFD).
#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace platform::json {

using Value = nlohmann::ordered_json;

// Scalars appended to text.
void write_f64(std::string& out, double v);
void write_f32(std::string& out, float v);
void write_string(std::string& out, std::string_view s);  // quoted and escaped
std::string f64_text(double v);
std::string f32_text(float v);

// A 32-bit float as a dynamic value: the double of the same value, null when not finite.
Value f32_value(float v);
Value f64_value(double v);

// Compact text: no white space at all.
void dump_to(std::string& out, const Value& v);
std::string dump(const Value& v);
// Pretty text: two blanks per level, one member or element per line, ": " after keys, empty
// arrays and objects as [] and {}, no final line break.
std::string dump_pretty(const Value& v);

class Writer;

void json_write(Writer& w, std::string_view v);
void json_write(Writer& w, const std::string& v);
void json_write(Writer& w, const char* v);
void json_write(Writer& w, bool v);
void json_write(Writer& w, float v);
void json_write(Writer& w, double v);
void json_write(Writer& w, const Value& v);
template <typename T>
requires std::is_integral_v<T>
void json_write(Writer& w, T v);
template <typename T>
void json_write(Writer& w, const std::optional<T>& v);  // null when absent (in value position)
template <typename T>
void json_write(Writer& w, const std::vector<T>& v);
template <typename T>
void json_write(Writer& w, const std::map<std::string, T>& v);

// Compact text writer; separators are inserted automatically.
class Writer {
  public:
    explicit Writer(std::string& out) : out_(out) {}

    Writer& begin_object();
    Writer& end_object();
    Writer& begin_array();
    Writer& end_array();
    Writer& key(std::string_view k);

    Writer& null();
    Writer& boolean(bool v);
    Writer& u64(std::uint64_t v);
    Writer& i64(std::int64_t v);
    Writer& f32(float v);
    Writer& f64(double v);
    Writer& string(std::string_view v);
    Writer& value(const Value& v);
    // Appends already-formed JSON text as one value.
    Writer& raw(std::string_view json_text);

    // Any value with a json_write overload.
    template <typename T>
    Writer& write(const T& v) {
        json_write(*this, v);
        return *this;
    }
    // Object member: key then value.
    template <typename T>
    Writer& field(std::string_view k, const T& v) {
        key(k);
        return write(v);
    }
    // Optional object member: left out entirely when absent.
    template <typename T>
    Writer& field(std::string_view k, const std::optional<T>& v) {
        if (v)
            field(k, *v);
        return *this;
    }

    std::string& out() { return out_; }

  private:
    void before_value();

    std::string& out_;
    // One entry per open container: whether a value was written in it.
    std::vector<bool> has_value_;
    bool after_key_ = false;
};

template <typename T>
requires std::is_integral_v<T>
void json_write(Writer& w, T v) {
    if constexpr (std::is_same_v<T, bool>) {
        w.boolean(v);
    } else if constexpr (std::is_signed_v<T>) {
        w.i64(static_cast<std::int64_t>(v));
    } else {
        w.u64(static_cast<std::uint64_t>(v));
    }
}

template <typename T>
void json_write(Writer& w, const std::optional<T>& v) {
    if (v) {
        json_write(w, *v);
    } else {
        w.null();
    }
}

template <typename T>
void json_write(Writer& w, const std::vector<T>& v) {
    w.begin_array();
    for (const auto& item : v)
        json_write(w, item);
    w.end_array();
}

template <typename T>
void json_write(Writer& w, const std::map<std::string, T>& v) {
    w.begin_object();
    for (const auto& [k, item] : v) {
        w.key(k);
        json_write(w, item);
    }
    w.end_object();
}

// Compact text of any value with a json_write overload.
template <typename T>
std::string to_text(const T& v) {
    std::string out;
    Writer w(out);
    json_write(w, v);
    return out;
}

}  // namespace platform::json
