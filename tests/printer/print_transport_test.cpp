// Share-error classification, advice texts and the fixed byte frames of the transports.
#include <gtest/gtest.h>

#include "printer/print_transport.hpp"

namespace kp {
namespace {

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

TEST(ShareErrors, SharingAdviceNamesThePrinterFiveTimes) {
    EXPECT_EQ(sharing_advice("Kitchen"),
              "PRINTER SHARING ERROR: The network name cannot be found.\n"
              "\n"
              "This means the printer 'Kitchen' is not properly shared on the network.\n"
              "\n"
              "TO FIX THIS:\n"
              "1. Open 'Control Panel' > 'Devices and Printers'\n"
              "2. Right-click on 'Kitchen' and select 'Printer properties'\n"
              "3. Go to 'Sharing' tab\n"
              "4. Check 'Share this printer' and give it a share name\n"
              "5. Make sure the share name matches: 'Kitchen'\n"
              "6. Click 'Apply' and 'OK'\n"
              "7. Restart the printer service if needed\n"
              "\n"
              "Current share path: \\\\localhost\\Kitchen\n"
              "Expected share name: Kitchen");
}

TEST(ShareErrors, AccessAdvice) {
    EXPECT_EQ(access_advice("Bar"),
              "PRINTER ACCESS ERROR: Access is denied.\n"
              "\n"
              "This means the printer 'Bar' is shared but you don't have permission to access "
              "it.\n"
              "\n"
              "TO FIX THIS:\n"
              "1. Open 'Control Panel' > 'Devices and Printers'\n"
              "2. Right-click on 'Bar' and select 'Printer properties'\n"
              "3. Go to 'Security' tab\n"
              "4. Make sure 'Everyone' has 'Print' permissions\n"
              "5. If not, click 'Edit' and add 'Everyone' with 'Print' permissions\n"
              "6. Click 'Apply' and 'OK'\n"
              "\n"
              "Current share path: \\\\localhost\\Bar");
}

TEST(ShareErrors, PathAdviceRecommendsTheNameWithoutBlanks) {
    EXPECT_EQ(path_advice("Front Desk Printer"),
              "PRINTER PATH ERROR: The specified path is invalid.\n"
              "\n"
              "This means the printer share name 'Front Desk Printer' contains invalid "
              "characters.\n"
              "\n"
              "TO FIX THIS:\n"
              "1. Open 'Control Panel' > 'Devices and Printers'\n"
              "2. Right-click on 'Front Desk Printer' and select 'Printer properties'\n"
              "3. Go to 'Sharing' tab\n"
              "4. Change the share name to something simple like 'FrontDeskPrinter'\n"
              "5. Avoid spaces and special characters in the share name\n"
              "6. Click 'Apply' and 'OK'\n"
              "\n"
              "Current share path: \\\\localhost\\Front Desk Printer\n"
              "Recommended share name: FrontDeskPrinter");
}

TEST(TextFrame, WrapsTheContentBytesUnchanged) {
    const std::string head("\x1B\x40\x1B\x61\x00\x1B\x21\x00", 8);
    const std::string tail("\n\n\n\n\n\n\x1B\x69", 8);
    EXPECT_EQ(text_print_document(""), head + tail);
    EXPECT_EQ(text_print_document("").size(), 16u);
    EXPECT_EQ(text_print_document("\xC3\xA9"), head + "\xC3\xA9" + tail);
    EXPECT_EQ(text_print_document("a\r\nb"), head + "a\r\nb" + tail);
}

TEST(DrawerAndCut, FixedBytes) {
    EXPECT_EQ(drawer_kick_pulse(true), std::string("\x1B\x70\x01\x19\xFA", 5));
    EXPECT_EQ(drawer_kick_pulse(false), std::string("\x1B\x70\x00\x19\xFA", 5));
    EXPECT_EQ(paper_cut_bytes(), std::string("\x1B\x69", 2));
    EXPECT_EQ(pin_label(true), "1");
    EXPECT_EQ(pin_label(false), "2");
    EXPECT_EQ(printer_share_path("POS 80"), "\\\\localhost\\POS 80");
}

}  // namespace
}  // namespace kp
