// The CUPS build's advice: what a person can do on this system, in the shape the page shows.
#include <gtest/gtest.h>

#include "platform/print_advice.hpp"

namespace kp::platform {
namespace {

// Each advice function takes a queue or printer name and returns the whole message, so any change
// in wording fails this comparison.
TEST(PrintAdvice, EachRefusalSaysWhatToFixInCups) {
    // The label names the failing case in the assertion output.
    struct Case {
        const char* label;
        std::string text;
        std::string expected;
    };
    // In the last case the space, "/", the second space and "#" are dropped from "Front Desk/Bar
    // #1", which leaves "FrontDeskBar1".
    const Case cases[] = {
        {"missing queue", sharing_advice("Kitchen"),
         "PRINTER QUEUE ERROR: The print queue cannot be found.\n"
         "\n"
         "This means CUPS has no print queue named 'Kitchen'.\n"
         "\n"
         "TO FIX THIS:\n"
         "1. List the print queues with 'lpstat -p'\n"
         "2. Find the printer's device URI with 'lpinfo -v' (as root), for example "
         "socket://192.0.2.10:9100\n"
         "3. Add the queue as root: lpadmin -p 'Kitchen' -E -v <device URI>\n"
         "4. Or add it on CUPS's own page, http://localhost:631 (Administration > Add Printer)\n"
         "5. Make sure the queue name matches: 'Kitchen'\n"
         "6. Press Refresh Printers and pick the queue again\n"
         "\n"
         "Queue looked for: Kitchen"},
        {"refusing queue", access_advice("Bar"),
         "PRINTER ACCESS ERROR: The print queue refuses jobs.\n"
         "\n"
         "This means the CUPS queue 'Bar' is stopped, does not accept jobs, or does not let this "
         "user print.\n"
         "\n"
         "TO FIX THIS:\n"
         "1. Look at the queue: lpstat -p 'Bar' -a 'Bar' (it says 'disabled' or 'not accepting "
         "requests')\n"
         "2. Start it, as root: cupsenable 'Bar'\n"
         "3. Let it accept jobs, as root: cupsaccept 'Bar'\n"
         "4. Or on CUPS's own page, http://localhost:631: the printer's Resume Printer and Accept "
         "Jobs\n"
         "5. If it still refuses, let every user print to it, as root: lpadmin -p 'Bar' -u "
         "allow:all\n"
         "\n"
         "Queue: Bar"},
        // Every byte a queue name cannot hold is left out of the name it recommends.
        {"unusable name", path_advice("Front Desk/Bar #1"),
         "PRINTER PATH ERROR: The printer name cannot name a print queue.\n"
         "\n"
         "This means the printer name 'Front Desk/Bar #1' contains characters a CUPS queue name "
         "cannot hold.\n"
         "\n"
         "TO FIX THIS:\n"
         "1. A queue name is 1 to 127 bytes without spaces, control characters, quotes, /, \\, ? "
         "or #\n"
         "2. Add the queue under a simple name, as root: lpadmin -p 'FrontDeskBar1' -E -v "
         "<device URI>\n"
         "3. Press Refresh Printers and pick that queue for the printer\n"
         "\n"
         "Printer name: Front Desk/Bar #1\n"
         "Recommended queue name: FrontDeskBar1"},
    };
    // The texts are compared whole, one case at a time.
    for (const auto& c : cases) EXPECT_EQ(c.text, c.expected) << c.label;
}

TEST(PrintAdvice, RecommendedQueueNameKeepsLettersBeyondAscii) {
    // The name contains bytes above 0x7F and a space.
    const std::string text = path_advice(
        "K\xC3\xBC"
        "che 2");
    // The bytes above 0x7F are kept and only the space is dropped, so "...che 2" becomes
    // "...che2".
    EXPECT_TRUE(
        text.ends_with("\nRecommended queue name: K\xC3\xBC"
                       "che2"))
        << text;
    // Quotes and "?" are all dropped, so nothing is left and the recommendation falls back to
    // "Printer".
    EXPECT_TRUE(path_advice("\"?\"").ends_with("\nRecommended queue name: Printer"));
}

}  // namespace
}  // namespace kp::platform
