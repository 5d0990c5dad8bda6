#pragma once
// General chained error: a message with the causes that led to it, outermost first.
// display(): outermost message; alternate(): whole chain joined by ": ";
// debug(): message, then a blank line, "Caused by:" and the causes indented
// (numbered from 0 when there are two or more).
#include <fmt/format.h>

#include <expected>
#include <string>
#include <type_traits>
#include <typeinfo>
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

namespace detail {
// Reports an error result destroyed without anyone looking at it, then aborts.
[[noreturn]] void unseen_error(const char* type_name);
#ifdef QELVOR_CHECKED_RESULTS
extern thread_local int unchecked_results;
#endif
}  // namespace detail

// While one lives, results destroyed on its thread are not checked: for a runtime that destroys
// coroutine frames which never resumed, with whatever results they held.
class UncheckedResults {
  public:
#ifdef QELVOR_CHECKED_RESULTS
    UncheckedResults() {
        ++detail::unchecked_results;
    }
    ~UncheckedResults() {
        --detail::unchecked_results;
    }
#else
    UncheckedResults() {}   // NOLINT: user-provided, so that a named guard is not "unused"
    ~UncheckedResults() {}  // NOLINT
#endif
    UncheckedResults(const UncheckedResults&) = delete;
    UncheckedResults& operator=(const UncheckedResults&) = delete;
};

// std::expected with the same interface, but a result that is dropped does not compile:
// libstdc++ does not mark std::expected [[nodiscard]]. Drop one on purpose with discard() and
// say why.
//
// The compiler does not see a dropped `co_await f();`, so builds with QELVOR_CHECKED_RESULTS
// (the sanitizer build) also check at run time: an error that is destroyed before anything
// asked the result whether it holds a value, or read it, aborts the test that dropped it.
template <typename T, typename E>
class [[nodiscard]] Expected : public std::expected<T, E> {
    using Base = std::expected<T, E>;

  public:
    using Base::Base;
    Expected() = default;
    Expected(const Base& b) : Base(b) {}        // NOLINT: same value, other spelling
    Expected(Base&& b) : Base(std::move(b)) {}  // NOLINT: same value, other spelling

#ifdef QELVOR_CHECKED_RESULTS
    // A copy or a move hands the duty of looking on to the new result: it is seen only when
    // the one it came from was.
    Expected(const Expected& o) : Base(base(o)), seen_(o.seen_) {
        o.seen_ = true;
    }
    Expected(Expected&& o) noexcept(std::is_nothrow_move_constructible_v<Base>)
        : Base(std::move(base(o))), seen_(o.seen_) {
        o.seen_ = true;
    }
    Expected& operator=(const Expected& o) {
        check();
        Base::operator=(base(o));
        seen_ = std::exchange(o.seen_, true);
        return *this;
    }
    Expected& operator=(Expected&& o) noexcept(std::is_nothrow_move_assignable_v<Base>) {
        check();
        Base::operator=(std::move(base(o)));
        seen_ = std::exchange(o.seen_, true);
        return *this;
    }
    ~Expected() {
        check();
    }

    bool has_value() const noexcept {
        return seen(), Base::has_value();
    }
    explicit operator bool() const noexcept {
        return has_value();
    }
    decltype(auto) error() & {
        return seen(), Base::error();
    }
    decltype(auto) error() const& {
        return seen(), Base::error();
    }
    decltype(auto) error() && {
        return seen(), std::move(*this).Base::error();
    }
    decltype(auto) error() const&& {
        return seen(), std::move(*this).Base::error();
    }
    decltype(auto) value() & {
        return seen(), Base::value();
    }
    decltype(auto) value() const& {
        return seen(), Base::value();
    }
    decltype(auto) value() && {
        return seen(), std::move(*this).Base::value();
    }
    decltype(auto) value() const&& {
        return seen(), std::move(*this).Base::value();
    }
    decltype(auto) operator*() & {
        return seen(), Base::operator*();
    }
    decltype(auto) operator*() const& {
        return seen(), Base::operator*();
    }
    decltype(auto) operator*() && {
        return seen(), std::move(*this).Base::operator*();
    }
    decltype(auto) operator*() const&& {
        return seen(), std::move(*this).Base::operator*();
    }
    decltype(auto) operator->() {
        return seen(), Base::operator->();
    }
    decltype(auto) operator->() const {
        return seen(), Base::operator->();
    }
    template <typename U>
    decltype(auto) value_or(U&& u) const& {
        return seen(), Base::value_or(std::forward<U>(u));
    }
    template <typename U>
    decltype(auto) value_or(U&& u) && {
        return seen(), std::move(*this).Base::value_or(std::forward<U>(u));
    }
    template <typename F>
    decltype(auto) and_then(F&& f) & {
        return seen(), Base::and_then(std::forward<F>(f));
    }
    template <typename F>
    decltype(auto) and_then(F&& f) const& {
        return seen(), Base::and_then(std::forward<F>(f));
    }
    template <typename F>
    decltype(auto) and_then(F&& f) && {
        return seen(), std::move(*this).Base::and_then(std::forward<F>(f));
    }
    template <typename F>
    decltype(auto) transform(F&& f) & {
        return seen(), Base::transform(std::forward<F>(f));
    }
    template <typename F>
    decltype(auto) transform(F&& f) const& {
        return seen(), Base::transform(std::forward<F>(f));
    }
    template <typename F>
    decltype(auto) transform(F&& f) && {
        return seen(), std::move(*this).Base::transform(std::forward<F>(f));
    }
    template <typename F>
    decltype(auto) or_else(F&& f) & {
        return seen(), Base::or_else(std::forward<F>(f));
    }
    template <typename F>
    decltype(auto) or_else(F&& f) const& {
        return seen(), Base::or_else(std::forward<F>(f));
    }
    template <typename F>
    decltype(auto) or_else(F&& f) && {
        return seen(), std::move(*this).Base::or_else(std::forward<F>(f));
    }
    template <typename F>
    decltype(auto) transform_error(F&& f) & {
        return seen(), Base::transform_error(std::forward<F>(f));
    }
    template <typename F>
    decltype(auto) transform_error(F&& f) const& {
        return seen(), Base::transform_error(std::forward<F>(f));
    }
    template <typename F>
    decltype(auto) transform_error(F&& f) && {
        return seen(), std::move(*this).Base::transform_error(std::forward<F>(f));
    }
#endif

    // Drops the result on purpose; the caller says why.
    void discard() const noexcept {
#ifdef QELVOR_CHECKED_RESULTS
        seen_ = true;
#endif
    }

#ifdef QELVOR_CHECKED_RESULTS
  private:
    // As the base itself: handed to std::expected as an Expected, its value constructor would
    // take the result for a T (a bool from the result's own operator bool).
    static const Base& base(const Expected& e) {
        return e;
    }
    static Base& base(Expected& e) {
        return e;
    }
    void seen() const noexcept {
        seen_ = true;
    }
    void check() const noexcept {
        if (!seen_ && detail::unchecked_results == 0 && !Base::has_value())
            detail::unseen_error(typeid(E).name());
    }
    mutable bool seen_ = false;
#endif
};

// Drops a result on purpose; the caller says why.
template <typename T, typename E>
void discard(const Expected<T, E>& result) noexcept {
    result.discard();
}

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
