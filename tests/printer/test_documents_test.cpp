// The fixed test pages and diagnostic tables.
#include <gtest/gtest.h>

#include "printer/test_documents.hpp"

namespace kp {
namespace {

using json = nlohmann::json;

// Two upper-case hex digits per byte, high nibble first; for example 27 gives digits[1] and
// digits[11], "1B". Comparing hex strings keeps control bytes and NULs readable in a failure
// message.
std::string hex(std::string_view bytes) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

TEST(TestPrintText, EightyBytesWithTheUtcTime) {
    SystemTime t = SystemTime(std::chrono::seconds(1767323045));  // 2026-01-02 03:04:05 UTC
    std::string text = test_print_text(t);
    EXPECT_EQ(text,
              "=== TEST PRINT ===\nPOS80 Thermal Printer\n2026-01-02 03:04:05\n"
              "==================\n");
    // 80 bytes: 19 + 22 + 20 + 19 for the four newline-ended lines.
    EXPECT_EQ(text.size(), 80u);
}

TEST(SampleKot, FixedTicketLayout) {
    std::string t = sample_kot_ticket();
    // The length is asserted first so the hex comparison below runs only on a ticket of the right
    // size.
    ASSERT_EQ(t.size(), 378u);
    const std::string expected =
        std::string("\x1B\x40\x1B\x61\x01\x1B\x45\x01") + "Default Kitchen\n" + "\x1B\x21\x10" +
        "KOT #5" + std::string("\x1B\x21\x00\x1B\x45\x00\n", 7) + std::string("\x1B\x61\x00", 3) +
        std::string(32, '-') + "\n" + std::string("\x1B\x61\x00\x1B\x45\x01", 6) + "Order #14" +
        std::string(15, ' ') + "Table: -" + std::string("\x1B\x45\x00\n", 4) +
        "Date: 19-12-2025  Time: 05:04 AM\n" + "Waiter: \x1B\x45\x01John Doe" +
        std::string("\x1B\x45\x00\n", 4) + "Order Type: \x1B\x45\x01" + "Dine In" +
        std::string("\x1B\x45\x00\n", 4) + std::string(32, '-') + "\n" +
        std::string("\x1B\x61\x00\x1B\x45\x01", 6) + "Item Name" + std::string(20, ' ') + "Qty" +
        std::string("\x1B\x45\x00\n", 4) + std::string(32, '_') + "\n" + "Idli Sambar" +
        std::string(20, ' ') + "1\n" + "Medu Vada" + std::string(22, ' ') + "1\n\n\n\x1B\x69";
    // The whole ticket is compared as hex so a mismatch shows the exact differing bytes, escape
    // sequences included.
    EXPECT_EQ(hex(t), hex(expected));
}

TEST(UnicodeTest, SheetAndSamples) {
    std::string d = unicode_test_document();
    EXPECT_EQ(d.size(), 419u);
    // The explicit length of 33 keeps the bytes after the embedded \x00 in the expected string.
    EXPECT_EQ(d.substr(0, 33), std::string("\x1B\x40\x1B\x61\x01\x1B\x45\x01Unicode Support "
                                           "Test\x1B\x45\x00\n\n\x1B\x74\x10",
                                           33));
    EXPECT_NE(d.find(std::string("\x1B\x61\x00", 3) + "Chinese (Simplified Chinese): \x1B\x74\x10"
                                                      "\xE4\xBD\xA0\xE5\xA5\xBD\n"),
              std::string::npos);
    EXPECT_TRUE(d.ends_with("\n\n\nCheck the printed output above.\n\n\x1B\x69"));

    struct Expect {
        const char* language;
        int bytes;
        int chars;
    };
    // Bytes versus characters per sample; for example Greek has 7 letters of two bytes each plus
    // one space, so 15 bytes and 8 characters.
    const Expect expect[] = {{"Hindi", 18, 6},    {"Chinese", 6, 2}, {"Arabic", 10, 5},
                             {"Japanese", 15, 5}, {"Korean", 15, 5}, {"Thai", 18, 6},
                             {"Russian", 12, 6},  {"Greek", 15, 8}};
    const auto& rows = unicode_samples();
    ASSERT_EQ(rows.size(), 8u);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        json j = unicode_sample_to_json(rows[i]);
        EXPECT_EQ(j["language"], expect[i].language);
        EXPECT_EQ(j["utf8_bytes"], expect[i].bytes) << expect[i].language;
        EXPECT_EQ(j["char_count"], expect[i].chars) << expect[i].language;
    }
    // The JSON for the Greek row is compared as a whole dump, with keys in sorted order.
    EXPECT_EQ(
        unicode_sample_to_json(rows[7]).dump(),
        R"({"char_count":8,"description":"Greek script","language":"Greek","text":"Γεια σας","utf8_bytes":15})");
}

TEST(EncodingInfo, FixedTableWithThePrinterName) {
    // An empty name is placed in printer_name unchanged.
    json reply = encoding_info_reply("");
    EXPECT_EQ(reply["printer_name"], "");
    ASSERT_EQ(reply["code_pages"].size(), 9u);
    EXPECT_EQ(reply["code_pages"][0].dump(),
              R"x({"code":0,"description":"PC437 (USA, Standard Europe)"})x");
    EXPECT_EQ(reply["code_pages"][6].dump(), R"({"code":16,"description":"UTF-8"})");
    EXPECT_EQ(reply["code_pages"][8].dump(), R"({"code":255,"description":"User-defined"})");
    EXPECT_EQ(reply["note"],
              "This is general information. Actual support depends on your printer model. Use "
              "test_printer_unicode_support() to test actual printing capabilities.");
    EXPECT_EQ(reply["recommendation"],
              "Most modern thermal printers support UTF-8 (code page 16). Older printers may only "
              "support specific regional code pages. Test with test_printer_unicode_support() to "
              "verify.");
    // erase returns 1, so a printer_name key is present whatever name is given.
    EXPECT_EQ(encoding_info_reply("No Such").erase("printer_name"), 1u);
}

}  // namespace
}  // namespace kp
