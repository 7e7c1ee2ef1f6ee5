/*
 * Checks that http_status_text puts a code before its reason phrase, and that a code with no
 * phrase, such as 306 or 599, gets a placeholder after the number instead.
 */
#include <gtest/gtest.h>

#include "fetch/http_status.hpp"

namespace kp {
namespace {

TEST(HttpStatusText, PhrasesAndUnknownCodes) {
    struct Case {
        int code;
        const char* text;
    } cases[] = {{200, "200 OK"},
                 {404, "404 Not Found"},
                 {203, "203 Non Authoritative Information"},
                 {413, "413 Payload Too Large"},
                 {418, "418 I'm a teapot"},
                 {422, "422 Unprocessable Entity"},
                 {599, "599 <unknown status code>"},
                 {306, "306 <unknown status code>"}};
    for (const auto& c : cases) EXPECT_EQ(http_status_text(c.code), c.text);
    // The bare lookup gives the single word Unknown, not the placeholder text.
    EXPECT_EQ(reason_phrase_or_unknown(599), "Unknown");
}

}  // namespace
}  // namespace kp
