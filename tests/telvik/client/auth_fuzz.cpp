// Fuzz target for WWW-Authenticate challenges: the challenge list parser, the choice of
// Basic or Digest, and the Authorization values answered from it. The input holds up to
// three challenge values separated by line feeds, met in turn as 401 replies of one session
// (later ones as re-challenges, some on a fresh connection). Whatever they say, the outcome is
// a value: an Authorization value that fits a header line (when the challenge did) and is
// bounded by what the server sent, or a bounded reason text. auth_fuzz_check names the first
// property that does not hold (empty when all do). Built with libFuzzer by `scripts/fuzz auth`
// (which defines TELVIK_LIBFUZZER; a broken property aborts there); the unit suite replays
// auth_corpus/ and a fixed-seed mutation stream.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "client/auth.hpp"
#include "telvik/rtsp/msg.hpp"

namespace telvik_fuzz {

namespace auth = telvik::client::auth;

std::string auth_fuzz_check(const std::uint8_t* data, std::size_t size, bool* answered) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const telvik::client::RtspCredentials creds{"admin", "pa\"ss\\word"};
    // What an answer may add to the challenge's own text: names, the user, the URI, hashes.
    const std::size_t bound = 2 * input.size() + 512;

    auth::AuthState state;
    std::size_t start = 0;
    for (int round = 0; round < 3 && start <= input.size(); ++round) {
        const auto end = std::min(input.find('\n', start), input.size());
        const std::string_view value = input.substr(start, end - start);
        start = end + 1;

        auto challenges = auth::parse_challenges(value);
        if (challenges) {
            if (challenges->empty())
                return "empty challenge list accepted";
            for (const auto& c : *challenges)
                if (c.scheme.empty() || c.scheme.size() > value.size())
                    return "challenge scheme outside the value";
        } else if (challenges.error().size() > 256) {
            return "challenge error text unbounded";
        }

        if (round == 2)
            state.new_connection();
        auto judged = state.on_unauthorized(value, true, round == 1);
        if (!judged) {
            if (judged.error().size() > 512)
                return "401 reason text unbounded";
            continue;
        }
        // A value that could arrive in a header line gives answers that fit in one too.
        const bool header_value = telvik::rtsp::msg::HeaderValue::from_str(value).has_value();
        for (const char* method : {"DESCRIBE", "SETUP"}) {
            auto v = state.authorization(creds, "rtsp://192.0.2.7/stream", method);
            if (!v) {
                if (v.error().size() > 256)
                    return "answer error text unbounded";
                continue;
            }
            if (!*v)
                return "no answer after an accepted challenge";
            if ((*v)->size() > bound)
                return "answer unbounded";
            if (header_value && !telvik::rtsp::msg::HeaderValue::from_str(**v))
                return "answer does not fit a header line";
            if (answered)
                *answered = true;
        }
    }
    return {};
}

}  // namespace telvik_fuzz

#ifdef TELVIK_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (!telvik_fuzz::auth_fuzz_check(data, size, nullptr).empty())
        std::abort();
    return 0;
}
#endif
