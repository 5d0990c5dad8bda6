#pragma once
// Small writing helpers shared by the model writers: compact objects built member by member.
#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qelvor_core::models::json_out {

// A float inside a dynamic value: the double of the same value; null when not finite.
inline nlohmann::ordered_json f32_value(float f) {
    if (!std::isfinite(f))
        return nullptr;
    return static_cast<double>(f);
}

inline void put_string(std::string& out, std::string_view s) {
    out += nlohmann::ordered_json(s).dump(-1, ' ', false,
                                          nlohmann::ordered_json::error_handler_t::replace);
}

// Shortest digits that read back as the same 32-bit value, laid out as the dynamic-value
// writer lays out a double (fixed for exponents -4..15, whole numbers with ".0"), so the two
// roads differ only in the digits.
inline void put_f32(std::string& out, float f) {
    if (!std::isfinite(f)) {
        out += "null";
        return;
    }
    char buf[48];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(end - buf));
    if (!sci.empty() && sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    const auto e_pos = sci.find('e');
    std::string digits(sci.substr(0, e_pos));
    if (digits.size() > 1)
        digits.erase(1, 1);  // drop the '.'
    int exp10 = 0;
    std::string_view e_text = sci.substr(e_pos + 1);
    if (!e_text.empty() && e_text.front() == '+')
        e_text.remove_prefix(1);
    std::from_chars(e_text.data(), e_text.data() + e_text.size(), exp10);
    const int k = static_cast<int>(digits.size());
    const int n = exp10 + 1;  // position of the decimal point after the first digit
    if (k <= n && n <= 15) {
        out += digits;
        out.append(static_cast<std::size_t>(n - k), '0');
        out += ".0";
    } else if (0 < n && n <= 15) {
        out.append(digits, 0, static_cast<std::size_t>(n));
        out += '.';
        out.append(digits, static_cast<std::size_t>(n));
    } else if (-4 < n && n <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-n), '0');
        out += digits;
    } else {
        out += digits[0];
        if (k > 1) {
            out += '.';
            out.append(digits, 1);
        }
        const int e = n - 1;
        out += e < 0 ? "e-" : "e+";
        const int a = e < 0 ? -e : e;
        if (a < 10)
            out += '0';
        out += std::to_string(a);
    }
}

inline void put_value(std::string& out, const nlohmann::ordered_json& v) {
    out += v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Writes one compact object; members are added in order.
class Object {
  public:
    explicit Object(std::string& out) : out_(out) { out_ += '{'; }
    ~Object() { out_ += '}'; }
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

    // Writes the key and returns the buffer for the value.
    std::string& key(std::string_view k) {
        if (!first_)
            out_ += ',';
        first_ = false;
        put_string(out_, k);
        out_ += ':';
        return out_;
    }
    void str(std::string_view k, std::string_view v) { put_string(key(k), v); }
    void u64(std::string_view k, std::uint64_t v) {
        char buf[24];
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
        key(k).append(buf, end);
    }
    void f32(std::string_view k, float v) { put_f32(key(k), v); }
    void opt_f32(std::string_view k, const std::optional<float>& v) {
        if (v)
            f32(k, *v);
    }
    void boolean(std::string_view k, bool v) { key(k) += v ? "true" : "false"; }
    void value(std::string_view k, const nlohmann::ordered_json& v) { put_value(key(k), v); }

  private:
    std::string& out_;
    bool first_ = true;
};

}  // namespace qelvor_core::models::json_out
