#include "platform/http/status.hpp"

#include <gtest/gtest.h>

namespace {

using platform::http::reason_phrase;
using platform::http::status_display;

TEST(HttpStatus, DisplayShowsCodeAndStandardPhrase) {
    const std::pair<std::uint16_t, const char*> cases[] = {
        {100, "100 Continue"},
        {200, "200 OK"},
        {201, "201 Created"},
        {204, "204 No Content"},
        {301, "301 Moved Permanently"},
        {400, "400 Bad Request"},
        {401, "401 Unauthorized"},
        {403, "403 Forbidden"},
        {404, "404 Not Found"},
        {418, "418 I'm a teapot"},
        {429, "429 Too Many Requests"},
        {500, "500 Internal Server Error"},
        {502, "502 Bad Gateway"},
        {503, "503 Service Unavailable"},
        {511, "511 Network Authentication Required"},
        {299, "299 <unknown status code>"},
        {420, "420 <unknown status code>"},
        {599, "599 <unknown status code>"},
        {999, "999 <unknown status code>"},
    };
    for (const auto& [code, text] : cases)
        EXPECT_EQ(status_display(code), text) << code;
}

TEST(HttpStatus, PhraseAbsentOutsideTheTable) {
    EXPECT_EQ(reason_phrase(0), std::nullopt);
    EXPECT_EQ(reason_phrase(99), std::nullopt);
    EXPECT_EQ(reason_phrase(509), std::nullopt);
    EXPECT_EQ(reason_phrase(65535), std::nullopt);
    EXPECT_EQ(reason_phrase(308), "Permanent Redirect");
    EXPECT_EQ(status_display(7), "007 <unknown status code>");
}

}  // namespace
