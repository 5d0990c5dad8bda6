#include "platform/json/reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "platform/json/messages.hpp"
#include "platform/json/secrets.hpp"
#include "platform/json/tokenizer.hpp"

namespace platform::json {

std::string Error::display() const {
    if (line_ == 0)
        return message_;
    return fmt::format("{} at line {} column {}", message_, line_, column_);
}

// Marks the field being read as secret for the errors made inside it (the innermost secret
// field is the one named).
class SecretScope {
  public:
    // `shown` names the field in errors (a map's key is the peer's text, not a name of ours).
    SecretScope(Reader& r, std::string_view field, std::string_view shown)
        : r_(r), saved_field_(std::exchange(r_.field_, std::string(shown))) {
        if (secrets::rule_for(field) == secrets::Rule::plain ||
            secrets::rule_for(field) == secrets::Rule::url) {
            return;
        }
        saved_ = std::exchange(r_.secret_field_, std::string(shown));
        active_ = true;
    }
    ~SecretScope() {
        if (active_)
            r_.secret_field_ = std::move(saved_);
        r_.field_ = std::move(saved_field_);
    }
    SecretScope(const SecretScope&) = delete;
    SecretScope& operator=(const SecretScope&) = delete;

  private:
    Reader& r_;
    std::string saved_field_;
    std::string saved_;
    bool active_ = false;
};

// --- Reader --------------------------------------------------------------------------------------

Error Reader::error_here(std::string message) const {
    return error_at(text_, index_, std::move(message));
}

Error Reader::error_at_peek(std::string message) const {
    return error_at(text_, std::min(text_.size(), index_ + 1), std::move(message));
}

Status Reader::read_string(std::string& out, std::string_view expected) {
    ReaderAccess a(*this);
    const auto peeked = a.parse_whitespace();
    if (!peeked)
        return fail(a.peek_error(eof_value));
    if (*peeked != '"')
        return fail(a.fix_position(a.peek_invalid_type(expected)));
    a.eat_char();
    return a.fix(a.parse_str(out));
}

Status Reader::read_bool(bool& out) {
    ReaderAccess a(*this);
    const auto peeked = a.parse_whitespace();
    if (!peeked)
        return fail(a.peek_error(eof_value));
    if (*peeked == 't') {
        a.eat_char();
        out = true;
        return a.parse_ident("rue");
    }
    if (*peeked == 'f') {
        a.eat_char();
        out = false;
        return a.parse_ident("alse");
    }
    return fail(a.fix_position(a.peek_invalid_type("a boolean")));
}

Status Reader::read_u64(std::uint64_t& out, std::string_view expected, std::uint64_t max) {
    ReaderAccess a(*this);
    auto n = a.read_number(expected);
    if (!n)
        return fail(std::move(n.error()));
    switch (n->kind) {
        case Number::u64:
            if (n->u <= max) {
                out = n->u;
                return {};
            }
            return fail(a.fix_position(a.number_error(false, *n, expected)));
        case Number::i64:
            return fail(a.fix_position(a.number_error(false, *n, expected)));
        case Number::f64:
            break;
    }
    return fail(a.fix_position(a.number_error(true, *n, expected)));
}

Status Reader::read_i64(std::int64_t& out, std::string_view expected, std::int64_t min,
                        std::int64_t max) {
    ReaderAccess a(*this);
    auto n = a.read_number(expected);
    if (!n)
        return fail(std::move(n.error()));
    switch (n->kind) {
        case Number::u64:
            if (n->u <= static_cast<std::uint64_t>(max)) {
                out = static_cast<std::int64_t>(n->u);
                return {};
            }
            return fail(a.fix_position(a.number_error(false, *n, expected)));
        case Number::i64:
            if (n->i >= min && n->i <= max) {
                out = n->i;
                return {};
            }
            return fail(a.fix_position(a.number_error(false, *n, expected)));
        case Number::f64:
            break;
    }
    return fail(a.fix_position(a.number_error(true, *n, expected)));
}

Status Reader::read_f64(double& out, std::string_view expected) {
    ReaderAccess a(*this);
    auto n = a.read_number(expected);
    if (!n)
        return fail(std::move(n.error()));
    switch (n->kind) {
        case Number::u64:
            out = static_cast<double>(n->u);
            break;
        case Number::i64:
            out = static_cast<double>(n->i);
            break;
        case Number::f64:
            out = n->f;
            break;
    }
    return {};
}

Status Reader::read_value(Value& out) {
    ReaderAccess a(*this);
    return a.read_value(out);
}

Status Reader::skip() {
    ReaderAccess a(*this);
    return a.skip();
}

Result<bool> Reader::take_null() {
    ReaderAccess a(*this);
    if (a.parse_whitespace() != 'n')
        return false;
    a.eat_char();
    if (auto s = a.parse_ident("ull"); !s)
        return fail(std::move(s.error()));
    return true;
}

Status Reader::record(std::string_view name, std::initializer_list<Field> fields) {
    ReaderAccess a(*this);
    const auto peeked = a.parse_whitespace();
    if (!peeked)
        return fail(a.peek_error(eof_value));
    const std::size_t count = fields.size();
    if (*peeked == '[') {
        return a.fix(a.container(true, [&]() -> Status {
            bool first = true;
            std::size_t i = 0;
            for (const Field& f : fields) {
                auto more = a.has_next_element(first);
                if (!more)
                    return fail(std::move(more.error()));
                if (*more) {
                    const SecretScope scope(*this, f.name(), f.name());
                    if (auto s = f.read(*this); !s)
                        return s;
                } else if (f.presence() == Presence::required) {
                    return fail(data_error(fmt::format(
                        "invalid length {}, expected struct {} with {} elements", i, name, count)));
                }
                ++i;
            }
            return {};
        }));
    }
    if (*peeked == '{') {
        return a.fix(a.container(false, [&]() -> Status {
            // Records have few fields: a small flag array, no allocation for common sizes.
            bool seen_small[32] = {};
            std::vector<bool> seen_large;
            if (count > 32)
                seen_large.assign(count, false);
            const auto seen = [&](std::size_t i) -> bool {
                return count > 32 ? seen_large[i] : seen_small[i];
            };
            const auto mark = [&](std::size_t i) {
                if (count > 32) {
                    seen_large[i] = true;
                } else {
                    seen_small[i] = true;
                }
            };
            bool first = true;
            while (true) {
                auto more = a.has_next_key(first);
                if (!more)
                    return fail(std::move(more.error()));
                if (!*more)
                    break;
                if (auto s = a.parse_key(scratch_); !s)
                    return s;
                std::size_t i = 0;
                const Field* field = nullptr;
                for (const Field& f : fields) {
                    if (f.name() == scratch_) {
                        field = &f;
                        break;
                    }
                    ++i;
                }
                if (field != nullptr && seen(i)) {
                    return fail(data_error(fmt::format("duplicate field `{}`", field->name())));
                }
                if (auto s = a.parse_object_colon(); !s)
                    return s;
                if (field == nullptr) {
                    if (auto s = a.skip(); !s)
                        return s;
                    continue;
                }
                mark(i);
                const SecretScope scope(*this, field->name(), field->name());
                if (auto s = field->read(*this); !s)
                    return s;
            }
            std::size_t i = 0;
            for (const Field& f : fields) {
                if (!seen(i) && f.presence() == Presence::required) {
                    return fail(data_error(fmt::format("missing field `{}`", f.name())));
                }
                ++i;
            }
            return {};
        }));
    }
    return fail(a.fix_position(a.peek_invalid_type(fmt::format("struct {}", name))));
}

Status Reader::seq_impl(std::string_view expected, Status (*element)(Reader&, void*), void* ctx) {
    ReaderAccess a(*this);
    const auto peeked = a.parse_whitespace();
    if (!peeked)
        return fail(a.peek_error(eof_value));
    if (*peeked != '[')
        return fail(a.fix_position(a.peek_invalid_type(expected)));
    return a.fix(a.container(true, [&]() -> Status {
        bool first = true;
        while (true) {
            auto more = a.has_next_element(first);
            if (!more)
                return fail(std::move(more.error()));
            if (!*more)
                return {};
            if (auto s = element(*this, ctx); !s)
                return s;
        }
    }));
}

Status Reader::map_impl(std::string_view expected, Status (*entry)(Reader&, std::string&&, void*),
                        void* ctx) {
    ReaderAccess a(*this);
    const auto peeked = a.parse_whitespace();
    if (!peeked)
        return fail(a.peek_error(eof_value));
    if (*peeked != '{')
        return fail(a.fix_position(a.peek_invalid_type(expected)));
    return a.fix(a.container(false, [&]() -> Status {
        bool first = true;
        while (true) {
            auto more = a.has_next_key(first);
            if (!more)
                return fail(std::move(more.error()));
            if (!*more)
                return {};
            std::string key;
            if (auto s = a.parse_key(key); !s)
                return s;
            if (auto s = a.parse_object_colon(); !s)
                return s;
            const SecretScope scope(*this, key, "map entry");
            if (auto s = entry(*this, std::move(key), ctx); !s)
                return s;
        }
    }));
}

Status Reader::unit_variant(std::initializer_list<std::string_view> names, std::size_t& index) {
    ReaderAccess a(*this);
    const auto identifier = [&]() -> Status {
        std::string name;
        if (auto s = read_string(name, "variant identifier"); !s)
            return s;
        std::size_t i = 0;
        for (std::string_view n : names) {
            if (n == name) {
                index = i;
                return {};
            }
            ++i;
        }
        std::string expected;
        if (names.size() == 1) {
            expected = fmt::format("`{}`", *names.begin());
        } else if (names.size() == 2) {
            expected = fmt::format("`{}` or `{}`", *names.begin(), *(names.begin() + 1));
        } else {
            expected = "one of ";
            bool first_name = true;
            for (std::string_view n : names) {
                if (!first_name)
                    expected.append(", ");
                first_name = false;
                expected.append(fmt::format("`{}`", n));
            }
        }
        if (a.hiding() || secrets::holds_json(name))
            return fail(a.fix_position(data_error(
                fmt::format("unknown variant, expected {}", a.expected_naming_field(expected)))));
        name = secrets::mask_urls(name);
        const std::string message =
            names.size() == 0 ? fmt::format("unknown variant `{}`, there are no variants", name)
                              : fmt::format("unknown variant `{}`, expected {}", name, expected);
        return fail(a.fix_position(data_error(message)));
    };

    const auto peeked = a.parse_whitespace();
    if (!peeked)
        return fail(a.peek_error(eof_value));
    if (*peeked == '"')
        return identifier();
    if (*peeked != '{')
        return fail(a.peek_error(expected_value));
    if (auto s = a.enter(); !s)
        return s;
    Status ret = [&]() -> Status {
        if (auto s = identifier(); !s)
            return s;
        if (auto s = a.parse_object_colon(); !s)
            return s;
        // The unit payload.
        const auto p = a.parse_whitespace();
        if (!p)
            return fail(a.peek_error(eof_value));
        if (*p != 'n')
            return fail(a.fix_position(a.peek_invalid_type("unit")));
        a.eat_char();
        return a.fix(a.parse_ident("ull"));
    }();
    a.leave();
    if (!ret)
        return ret;
    const auto c = a.parse_whitespace();
    if (!c)
        return fail(a.error(eof_object));
    if (*c != '}')
        return fail(a.error(expected_value));
    a.eat_char();
    return {};
}

Status Reader::end() {
    ReaderAccess a(*this);
    if (a.parse_whitespace())
        return fail(a.peek_error(trailing_characters));
    return {};
}

// --- built-in field readers ------------------------------------------------------------------

Status json_read(Reader& r, std::string& out) {
    return r.read_string(out);
}
Status json_read(Reader& r, bool& out) {
    return r.read_bool(out);
}

namespace {
template <typename T>
Status read_unsigned(Reader& r, T& out, std::string_view expected) {
    std::uint64_t v = 0;
    if (auto s = r.read_u64(v, expected, std::numeric_limits<T>::max()); !s)
        return s;
    out = static_cast<T>(v);
    return {};
}
template <typename T>
Status read_signed(Reader& r, T& out, std::string_view expected) {
    std::int64_t v = 0;
    if (auto s =
            r.read_i64(v, expected, std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
        !s) {
        return s;
    }
    out = static_cast<T>(v);
    return {};
}
}  // namespace

Status json_read(Reader& r, std::uint8_t& out) {
    return read_unsigned(r, out, "u8");
}
Status json_read(Reader& r, std::uint16_t& out) {
    return read_unsigned(r, out, "u16");
}
Status json_read(Reader& r, std::uint32_t& out) {
    return read_unsigned(r, out, "u32");
}
Status json_read(Reader& r, std::uint64_t& out) {
    return read_unsigned(r, out, "u64");
}
Status json_read(Reader& r, std::int8_t& out) {
    return read_signed(r, out, "i8");
}
Status json_read(Reader& r, std::int16_t& out) {
    return read_signed(r, out, "i16");
}
Status json_read(Reader& r, std::int32_t& out) {
    return read_signed(r, out, "i32");
}
Status json_read(Reader& r, std::int64_t& out) {
    return read_signed(r, out, "i64");
}

Status json_read(Reader& r, float& out) {
    double v = 0;
    if (auto s = r.read_f64(v, "f32"); !s)
        return s;
    out = static_cast<float>(v);
    return {};
}

Status json_read(Reader& r, double& out) {
    return r.read_f64(out, "f64");
}
Status json_read(Reader& r, Value& out) {
    return r.read_value(out);
}

Result<Value> read_value(std::string_view text) {
    Reader r(text);
    Value v;
    if (auto s = r.read_value(v); !s)
        return std::unexpected(std::move(s.error()));
    if (auto s = r.end(); !s)
        return std::unexpected(std::move(s.error()));
    return v;
}

}  // namespace platform::json
