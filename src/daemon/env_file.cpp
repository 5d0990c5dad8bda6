#include "daemon/env_file.hpp"

#include <map>

#include "config/env.hpp"

namespace qelvor_daemon::env_file {
namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}
bool is_name_start(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}
bool is_name_char(char c) {
    return is_name_start(c) || (c >= '0' && c <= '9');
}
bool is_key_char(char c) {
    return is_name_char(c) || c == '.';
}

class Parser {
  public:
    Parser(std::string_view text, bool truncated, const Lookup& lookup)
        : t_(text), truncated_(truncated), lookup_(lookup) {}

    Parsed run() {
        Parsed out;
        while (true) {
            std::optional<Entry> entry;
            switch (statement(entry)) {
                case Step::end:
                    return out;
                case Step::rejected:
                    out.complete = false;
                    return out;
                case Step::skipped:
                    break;
                case Step::assigned:
                    earlier_.try_emplace(entry->key, entry->value);
                    out.entries.push_back(std::move(*entry));
                    break;
            }
        }
    }

  private:
    enum class Step { end, rejected, skipped, assigned };

    bool at_end() const { return p_ >= t_.size(); }
    char peek() const { return t_[p_]; }
    void skip_blanks() {
        while (!at_end() && is_blank(peek()))
            ++p_;
    }
    void skip_to_line_end() {
        while (!at_end() && peek() != '\n')
            ++p_;
    }

    // At the end of a line: consume the line feed. A line cut off by truncation is rejected.
    Step finish_line() {
        if (at_end())
            return truncated_ ? Step::rejected : Step::end;
        ++p_;  // '\n'
        return Step::skipped;
    }

    Step statement(std::optional<Entry>& entry) {
        skip_blanks();
        if (at_end())
            return truncated_ ? Step::rejected : Step::end;
        if (peek() == '\n' || peek() == '#') {
            skip_to_line_end();
            return finish_line();
        }
        std::string key = read_key();
        if (key.empty())
            return Step::rejected;
        if (key == "export" && !at_end() && is_blank(peek())) {
            skip_blanks();
            if (!at_end() && is_name_start(peek()))
                key = read_key();
        }
        skip_blanks();
        if (at_end() || peek() != '=')
            return Step::rejected;
        ++p_;
        std::string value;
        if (!read_value(value))
            return Step::rejected;
        const Step end = finish_line();
        if (end == Step::rejected)
            return end;
        entry = Entry{std::move(key), std::move(value)};
        return Step::assigned;
    }

    std::string read_key() {
        if (at_end() || !is_name_start(peek()))
            return {};
        const std::size_t start = p_;
        while (!at_end() && is_key_char(peek()))
            ++p_;
        return std::string(t_.substr(start, p_ - start));
    }

    // The value readers below return false for text the file format rejects.

    [[nodiscard]] bool put(std::string& out, char c) {
        if (c == '\0')
            return false;
        out.push_back(c);
        return true;
    }

    std::string resolve(std::string_view name) const {
        if (auto v = lookup_(name))
            return *v;
        if (auto it = earlier_.find(std::string(name)); it != earlier_.end())
            return it->second;
        return {};
    }

    // At a '$' outside single quotes.
    [[nodiscard]] bool substitute(std::string& out) {
        ++p_;
        if (!at_end() && peek() == '{') {
            ++p_;
            const std::size_t start = p_;
            while (!at_end() && is_name_char(peek()))
                ++p_;
            if (p_ == start || at_end() || peek() != '}' || !is_name_start(t_[start]))
                return false;
            out += resolve(t_.substr(start, p_ - start));
            ++p_;
        } else if (!at_end() && is_name_start(peek())) {
            const std::size_t start = p_;
            while (!at_end() && is_name_char(peek()))
                ++p_;
            out += resolve(t_.substr(start, p_ - start));
        } else {
            out.push_back('$');
        }
        return true;
    }

    [[nodiscard]] bool single_quoted(std::string& out) {
        ++p_;
        while (true) {
            if (at_end())
                return false;
            const char c = peek();
            ++p_;
            if (c == '\'')
                return true;
            if (!put(out, c))
                return false;
        }
    }

    [[nodiscard]] bool double_quoted(std::string& out) {
        ++p_;
        while (true) {
            if (at_end())
                return false;
            const char c = peek();
            if (c == '"') {
                ++p_;
                return true;
            }
            if (c == '$') {
                if (!substitute(out))
                    return false;
                continue;
            }
            ++p_;
            if (c != '\\') {
                if (!put(out, c))
                    return false;
                continue;
            }
            if (at_end())
                return false;
            const char e = peek();
            ++p_;
            switch (e) {
                case 'n':
                    out.push_back('\n');
                    break;
                case 't':
                    out.push_back('\t');
                    break;
                case 'r':
                    out.push_back('\r');
                    break;
                case '\\':
                case '"':
                case '$':
                case '\'':
                    out.push_back(e);
                    break;
                default:
                    out.push_back('\\');
                    if (!put(out, e))
                        return false;
            }
        }
    }

    [[nodiscard]] bool read_value(std::string& out) {
        const std::size_t start = p_;
        skip_blanks();
        // "NAME= # note" is an empty value with a comment; "NAME=#x" is the value "#x".
        if (p_ > start && !at_end() && peek() == '#') {
            skip_to_line_end();
            return true;
        }
        while (!at_end()) {
            const char c = peek();
            if (c == '\n')
                break;
            if (is_blank(c)) {
                skip_blanks();
                if (!at_end() && peek() == '#') {
                    skip_to_line_end();
                } else if (!at_end() && peek() != '\n') {
                    return false;
                }
                break;
            }
            bool ok = true;
            if (c == '\'') {
                ok = single_quoted(out);
            } else if (c == '"') {
                ok = double_quoted(out);
            } else if (c == '$') {
                ok = substitute(out);
            } else if (c == '\\') {
                ++p_;
                if (at_end() || peek() == '\n')
                    return false;
                ok = put(out, peek());
                ++p_;
            } else {
                ok = put(out, c);
                ++p_;
            }
            if (!ok)
                return false;
        }
        return true;
    }

    std::string_view t_;
    std::size_t p_ = 0;
    bool truncated_;
    const Lookup& lookup_;
    std::map<std::string, std::string, std::less<>> earlier_;
};

}  // namespace

Parsed parse(std::string_view bytes, const Lookup& lookup, bool truncated) {
    if (bytes.starts_with("\xEF\xBB\xBF"))
        bytes.remove_prefix(3);
    const std::size_t valid = config::env::valid_utf8_prefix(bytes);
    if (valid < bytes.size()) {
        truncated = true;
        bytes = bytes.substr(0, valid);
    }
    std::string text;
    text.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n')
            continue;
        text.push_back(bytes[i]);
    }
    if (!truncated && text.ends_with('\r'))
        text.pop_back();
    return Parser(text, truncated, lookup).run();
}

}  // namespace qelvor_daemon::env_file
