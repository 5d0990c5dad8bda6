#pragma once
// General chained error: a message with the causes that led to it, outermost first.
// display(): outermost message; alternate(): whole chain joined by ": ";
// debug(): message, then a blank line, "Caused by:" and the causes indented
// (numbered from 0 when there are two or more).
#include <fmt/format.h>

#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace platform {

class Error {
  public:
    Error() = default;
    explicit Error(std::string message) { chain_.push_back(std::move(message)); }

    template <typename... Args>
    static Error msg(fmt::format_string<Args...> f, Args&&... args) {
        return Error(fmt::format(f, std::forward<Args>(args)...));
    }

    // Wraps this error under a new outer message.
    Error context(std::string outer) && {
        chain_.insert(chain_.begin(), std::move(outer));
        return std::move(*this);
    }
    Error context(std::string outer) const& {
        Error copy = *this;
        return std::move(copy).context(std::move(outer));
    }

    // Empty text for an error built without a message.
    const std::string& display() const {
        static const std::string none;
        return chain_.empty() ? none : chain_.front();
    }
    std::string alternate() const;
    std::string debug() const;

    // Outermost first.
    const std::vector<std::string>& chain() const { return chain_; }
    bool empty() const { return chain_.empty(); }

  private:
    std::vector<std::string> chain_;
};

// std::expected with the same interface, but a result that is dropped does not compile:
// libstdc++ does not mark std::expected [[nodiscard]]. Drop one on purpose with (void) and say
// why.
template <typename T, typename E>
class [[nodiscard]] Expected : public std::expected<T, E> {
    using Base = std::expected<T, E>;

  public:
    using Base::Base;
    Expected() = default;
    Expected(const Base& b) : Base(b) {}        // NOLINT: same value, other spelling
    Expected(Base&& b) : Base(std::move(b)) {}  // NOLINT: same value, other spelling
};

template <typename T>
using Result = Expected<T, Error>;

// The system's text for an errno value. The value is taken, not read here: the caller saves
// errno before building `what`, since formatting may change it.
std::string os_error_text(int errno_value);
// Error(os_error_text(errno_value)) under `what`.
Error os_error(std::string what, int errno_value);

inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected(Error(std::move(message)));
}

// Adds a context message to the error of a failed result.
template <typename T>
Result<T> with_context(Result<T> r, std::string outer) {
    if (!r)
        return std::unexpected(std::move(r.error()).context(std::move(outer)));
    return r;
}

}  // namespace platform

// "{}" shows the outermost message, "{:#}" the whole chain.
template <>
struct fmt::formatter<platform::Error> {
    bool alternate = false;
    constexpr auto parse(fmt::format_parse_context& ctx) {
        auto it = ctx.begin();
        if (it != ctx.end() && *it == '#') {
            alternate = true;
            ++it;
        }
        return it;
    }
    template <typename Ctx>
    auto format(const platform::Error& e, Ctx& ctx) const {
        return fmt::format_to(ctx.out(), "{}", alternate ? e.alternate() : e.display());
    }
};
