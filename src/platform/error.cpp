#include "platform/error.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

namespace platform {

std::string os_error_text(int errno_value) {
    char buf[256];
    // GNU strerror_r returns the text, which may not live in buf.
    return strerror_r(errno_value, buf, sizeof buf);
}

Error os_error(std::string what, int errno_value) {
    return Error(os_error_text(errno_value)).context(std::move(what));
}

std::string Error::alternate() const {
    std::string out;
    for (std::size_t i = 0; i < chain_.size(); ++i) {
        if (i)
            out += ": ";
        out += chain_[i];
    }
    return out;
}

std::string Error::debug() const {
    if (chain_.empty())
        return {};
    std::string out = chain_.front();
    if (chain_.size() == 1)
        return out;
    out += "\n\nCaused by:";
    const bool numbered = chain_.size() > 2;
    for (std::size_t i = 1; i < chain_.size(); ++i) {
        out += numbered ? fmt::format("\n    {}: {}", i - 1, chain_[i]) : "\n    " + chain_[i];
    }
    return out;
}

namespace detail {

#ifdef QELVOR_CHECKED_RESULTS
thread_local int unchecked_results = 0;
#endif

void unseen_error(const char* type_name) {
    std::fprintf(stderr, "an error result (%s) was destroyed without being looked at\n", type_name);
#if defined(__SANITIZE_ADDRESS__)
    __sanitizer_print_stack_trace();
#endif
    std::abort();
}

}  // namespace detail

}  // namespace platform
