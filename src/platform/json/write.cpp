#include "platform/json/write.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "platform/text/utf8.hpp"

namespace platform::json {

namespace {

// Lays out the shortest digits d1..dn of a finite non-zero magnitude d1.d2..dn × 10^sci_exp:
// plain decimal while at most `max_int_digits` digits stand before the point and the value is
// above 10^small_limit, else "d.ddde-x" / "de21" (no '+', no padding).
void layout(std::string& out, std::string_view digits, int sci_exp, int max_int_digits,
            int small_limit) {
    const int n = static_cast<int>(digits.size());
    const int k = sci_exp - (n - 1);  // value = digits × 10^k
    const int kk = n + k;             // 10^(kk-1) <= value < 10^kk
    if (k >= 0 && kk <= max_int_digits) {
        out.append(digits);
        out.append(static_cast<std::size_t>(kk - n), '0');
        out.append(".0");
    } else if (kk > 0 && kk <= max_int_digits) {
        out.append(digits.substr(0, static_cast<std::size_t>(kk)));
        out.push_back('.');
        out.append(digits.substr(static_cast<std::size_t>(kk)));
    } else if (kk > small_limit && kk <= 0) {
        out.append("0.");
        out.append(static_cast<std::size_t>(-kk), '0');
        out.append(digits);
    } else {
        out.push_back(digits[0]);
        if (n > 1) {
            out.push_back('.');
            out.append(digits.substr(1));
        }
        out.push_back('e');
        out.append(std::to_string(kk - 1));
    }
}

template <typename F>
void write_float(std::string& out, F v, int max_int_digits, int small_limit) {
    if (!std::isfinite(v)) {
        out.append("null");
        return;
    }
    if (std::signbit(v)) {
        out.push_back('-');
        v = -v;
    }
    if (v == 0) {
        out.append("0.0");
        return;
    }
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    const auto e_pos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e_pos)) {
        if (c != '.')
            digits.push_back(c);
    }
    while (digits.size() > 1 && digits.back() == '0')
        digits.pop_back();
    const int sci_exp = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
    layout(out, digits, sci_exp, max_int_digits, small_limit);
}

void write_escaped(std::string& out, std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out.append("\\\"");
                break;
            case '\\':
                out.append("\\\\");
                break;
            case '\b':
                out.append("\\b");
                break;
            case '\f':
                out.append("\\f");
                break;
            case '\n':
                out.append("\\n");
                break;
            case '\r':
                out.append("\\r");
                break;
            case '\t':
                out.append("\\t");
                break;
            default:
                if (c < 0x20) {
                    out.append("\\u00");
                    out.push_back(hex[c >> 4]);
                    out.push_back(hex[c & 0xF]);
                } else {
                    out.push_back(ch);
                }
        }
    }
    out.push_back('"');
}

void dump_impl(std::string& out, const Value& v, int indent, bool pretty) {
    const auto newline = [&](int level) {
        out.push_back('\n');
        out.append(static_cast<std::size_t>(level) * 2, ' ');
    };
    switch (v.type()) {
        case Value::value_t::null:
        case Value::value_t::discarded:
            out.append("null");
            return;
        case Value::value_t::boolean:
            out.append(v.get<bool>() ? "true" : "false");
            return;
        case Value::value_t::number_integer:
            out.append(std::to_string(v.get<std::int64_t>()));
            return;
        case Value::value_t::number_unsigned:
            out.append(std::to_string(v.get<std::uint64_t>()));
            return;
        case Value::value_t::number_float:
            write_f64(out, v.get<double>());
            return;
        case Value::value_t::string:
            write_string(out, v.get_ref<const std::string&>());
            return;
        case Value::value_t::binary: {
            out.push_back('[');
            bool first = true;
            for (auto b : v.get_binary()) {
                if (!first)
                    out.push_back(',');
                first = false;
                out.append(std::to_string(static_cast<unsigned>(b)));
            }
            out.push_back(']');
            return;
        }
        case Value::value_t::array: {
            out.push_back('[');
            bool first = true;
            for (const auto& item : v) {
                if (!first)
                    out.push_back(',');
                if (pretty)
                    newline(indent + 1);
                first = false;
                dump_impl(out, item, indent + 1, pretty);
            }
            if (pretty && !first)
                newline(indent);
            out.push_back(']');
            return;
        }
        case Value::value_t::object: {
            out.push_back('{');
            bool first = true;
            for (const auto& [key, item] : v.items()) {
                if (!first)
                    out.push_back(',');
                if (pretty)
                    newline(indent + 1);
                first = false;
                write_string(out, key);
                out.append(pretty ? ": " : ":");
                dump_impl(out, item, indent + 1, pretty);
            }
            if (pretty && !first)
                newline(indent);
            out.push_back('}');
            return;
        }
    }
}

}  // namespace

void write_f64(std::string& out, double v) {
    write_float(out, v, 16, -5);
}
void write_f32(std::string& out, float v) {
    write_float(out, v, 13, -6);
}

void write_string(std::string& out, std::string_view s) {
    if (text::is_valid_utf8(s)) {
        write_escaped(out, s);
    } else {
        write_escaped(out, text::from_utf8_lossy(s));
    }
}

std::string f64_text(double v) {
    std::string out;
    write_f64(out, v);
    return out;
}

std::string f32_text(float v) {
    std::string out;
    write_f32(out, v);
    return out;
}

Value f32_value(float v) {
    return f64_value(static_cast<double>(v));
}
Value f64_value(double v) {
    return std::isfinite(v) ? Value(v) : Value(nullptr);
}

void dump_to(std::string& out, const Value& v) {
    dump_impl(out, v, 0, false);
}

std::string dump(const Value& v) {
    std::string out;
    dump_to(out, v);
    return out;
}

std::string dump_pretty(const Value& v) {
    std::string out;
    dump_impl(out, v, 0, true);
    return out;
}

// --- Writer ----------------------------------------------------------------------------------

void Writer::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (!has_value_.empty()) {
        if (has_value_.back())
            out_.push_back(',');
        has_value_.back() = true;
    }
}

Writer& Writer::begin_object() {
    before_value();
    out_.push_back('{');
    has_value_.push_back(false);
    return *this;
}

Writer& Writer::end_object() {
    if (!has_value_.empty())
        has_value_.pop_back();
    out_.push_back('}');
    return *this;
}

Writer& Writer::begin_array() {
    before_value();
    out_.push_back('[');
    has_value_.push_back(false);
    return *this;
}

Writer& Writer::end_array() {
    if (!has_value_.empty())
        has_value_.pop_back();
    out_.push_back(']');
    return *this;
}

Writer& Writer::key(std::string_view k) {
    before_value();
    write_string(out_, k);
    out_.push_back(':');
    after_key_ = true;
    return *this;
}

Writer& Writer::null() {
    before_value();
    out_.append("null");
    return *this;
}

Writer& Writer::boolean(bool v) {
    before_value();
    out_.append(v ? "true" : "false");
    return *this;
}

Writer& Writer::u64(std::uint64_t v) {
    before_value();
    out_.append(std::to_string(v));
    return *this;
}

Writer& Writer::i64(std::int64_t v) {
    before_value();
    out_.append(std::to_string(v));
    return *this;
}

Writer& Writer::f32(float v) {
    before_value();
    write_f32(out_, v);
    return *this;
}

Writer& Writer::f64(double v) {
    before_value();
    write_f64(out_, v);
    return *this;
}

Writer& Writer::string(std::string_view v) {
    before_value();
    write_string(out_, v);
    return *this;
}

Writer& Writer::value(const Value& v) {
    before_value();
    dump_to(out_, v);
    return *this;
}

Writer& Writer::raw(std::string_view json_text) {
    before_value();
    out_.append(json_text);
    return *this;
}

void json_write(Writer& w, std::string_view v) {
    w.string(v);
}
void json_write(Writer& w, const std::string& v) {
    w.string(v);
}
void json_write(Writer& w, const char* v) {
    w.string(v);
}
void json_write(Writer& w, bool v) {
    w.boolean(v);
}
void json_write(Writer& w, float v) {
    w.f32(v);
}
void json_write(Writer& w, double v) {
    w.f64(v);
}
void json_write(Writer& w, const Value& v) {
    w.value(v);
}

}  // namespace platform::json
