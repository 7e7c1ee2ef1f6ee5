// Share-error classification and the fixed byte frames of the transports.
#include <gtest/gtest.h>

#include "printer/print_transport.hpp"

namespace kp {
namespace {

// The wording may appear anywhere in the output, and matching is case-sensitive. When two wordings
// occur, Sharing is chosen over Access. Empty or unrelated output gives None.
TEST(ShareErrors, ClassifiesByFirstMatchingWording) {
    struct Case {
        const char* output;
        ShareErrorKind kind;
    };
    const Case cases[] = {
        {"The network name cannot be found.", ShareErrorKind::Sharing},
        {"error: network name cannot be found", ShareErrorKind::Sharing},
        {"Access is denied.", ShareErrorKind::Access},
        {"copy: access is denied", ShareErrorKind::Access},
        {"ACCESS IS DENIED.", ShareErrorKind::None},  // the wordings are case-sensitive
        {"The specified path is invalid.", ShareErrorKind::Path},
        {"that path is invalid", ShareErrorKind::Path},
        // Sharing is tested before access.
        {"Access is denied. The network name cannot be found.", ShareErrorKind::Sharing},
        {"", ShareErrorKind::None},
        {"The printer or class does not exist.", ShareErrorKind::None},
    };
    for (const auto& c : cases) EXPECT_EQ(classify_share_error(c.output), c.kind) << c.output;
}

// The content passes through unchanged between a fixed 8-byte head and an 8-byte tail. Empty
// content gives 16 bytes, and multibyte UTF-8 and CRLF are not altered.
TEST(TextFrame, WrapsTheContentBytesUnchanged) {
    // The explicit length is needed because the head contains a zero byte, which would end a
    // construction from a C string early.
    const std::string head("\x1B\x40\x1B\x61\x00\x1B\x21\x00", 8);
    const std::string tail("\n\n\n\n\n\n\x1B\x69", 8);
    EXPECT_EQ(text_print_document(""), head + tail);
    EXPECT_EQ(text_print_document("").size(), 16u);
    EXPECT_EQ(text_print_document("\xC3\xA9"), head + "\xC3\xA9" + tail);
    EXPECT_EQ(text_print_document("a\r\nb"), head + "a\r\nb" + tail);
}

// The two pulses differ only in their third byte, 1 for a true pin and 0 for a false one.
// pin_label gives "1" for true and "2" for false.
TEST(DrawerAndCut, FixedBytes) {
    EXPECT_EQ(drawer_kick_pulse(true), std::string("\x1B\x70\x01\x19\xFA", 5));
    EXPECT_EQ(drawer_kick_pulse(false), std::string("\x1B\x70\x00\x19\xFA", 5));
    EXPECT_EQ(paper_cut_bytes(), std::string("\x1B\x69", 2));
    EXPECT_EQ(pin_label(true), "1");
    EXPECT_EQ(pin_label(false), "2");
}

}  // namespace
}  // namespace kp
