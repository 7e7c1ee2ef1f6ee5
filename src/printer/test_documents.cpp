/*
 * Builds the fixed test pages the printer test commands send and the diagnostic tables they
 * report. The KOT ticket and Unicode sheet are assembled from raw ESC/POS command strings held in
 * this file's constants, plus text, so their bytes go to the printer unchanged. The Unicode
 * samples and code pages are static tables that live for the whole program; the JSON helpers turn
 * one row into a reply object, and encoding_info_reply wraps the whole code page table with fixed
 * advice text.
 */
#include "printer/test_documents.hpp"

#include <fmt/format.h>

#include "render/escpos.hpp"

namespace kp {

namespace {

// Builds the string from the byte list rather than from a C string literal, so zero bytes such as
// the last one of kLeft or kBoldOff are kept instead of ending the string.
std::string bytes(std::initializer_list<unsigned char> list) {
    return std::string(list.begin(), list.end());
}

// Each constant is built once, at static initialisation, and is appended as a whole; the documents
// below rely on each one being exactly these bytes.
const std::string kInit = bytes({0x1B, 0x40});
const std::string kCentre = bytes({0x1B, 0x61, 0x01});
const std::string kLeft = bytes({0x1B, 0x61, 0x00});
const std::string kBoldOn = bytes({0x1B, 0x45, 0x01});
const std::string kBoldOff = bytes({0x1B, 0x45, 0x00});
const std::string kDoubleHeight = bytes({0x1B, 0x21, 0x10});
const std::string kNormalSize = bytes({0x1B, 0x21, 0x00});
const std::string kCodeTable16 = bytes({0x1B, 0x74, 0x10});
const std::string kPartialCut = bytes({0x1B, 0x69});

// Counts UTF-8 code points by skipping continuation bytes (10xxxxxx), so every lead or ASCII byte
// counts once; for example the two-character Chinese sample is 6 bytes and gives 2. Invalid UTF-8
// is counted the same way, without checks.
std::size_t scalar_count(std::string_view utf8) {
    std::size_t n = 0;
    for (unsigned char c : utf8)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

}  // namespace

// The time line is formatted in UTC from the caller's clock value, so the page is the same for a
// given `now`.
std::string test_print_text(SystemTime now) {
    return fmt::format("=== TEST PRINT ===\nPOS80 Thermal Printer\n{}\n==================\n",
                       ymd_hms_utc(now));
}

// The ticket's text is fixed sample data. Both rule lines are `width` (32) characters long, and
// the two-column lines are laid out to the same width.
std::string sample_kot_ticket() {
    constexpr std::size_t width = 32;
    const std::string rule(width, '-');
    std::string d;
    d += kInit + kCentre + kBoldOn + "Default Kitchen\n";
    d += kDoubleHeight + "KOT #5" + kNormalSize + kBoldOff + "\n";
    d += kLeft + rule + "\n";
    d += kLeft + kBoldOn + two_column_line_bytes("Order #14", "Table: -", width) + kBoldOff + "\n";
    d += two_column_line_bytes("Date: 19-12-2025", "Time: 05:04 AM", width) + "\n";
    d += "Waiter: " + kBoldOn + "John Doe" + kBoldOff + "\n";
    d += "Order Type: " + kBoldOn + "Dine In" + kBoldOff + "\n";
    d += rule + "\n";
    d += kLeft + kBoldOn + two_column_line_bytes("Item Name", "Qty", width) + kBoldOff + "\n";
    d += std::string(width, '_') + "\n";
    d += two_column_line_bytes("Idli Sambar", "1", width) + "\n";
    d += two_column_line_bytes("Medu Vada", "1", width) + "\n\n\n";
    d += kPartialCut;
    return d;
}

// The function-local static is built once, on first call, and the returned reference stays valid
// for the program's life; the string_views point at string literals, so they never dangle.
const std::vector<UnicodeSample>& unicode_samples() {
    static const std::vector<UnicodeSample> rows = {
        {"Hindi", "\u0928\u092E\u0938\u094D\u0924\u0947", "Devanagari script"},
        {"Chinese", "\u4F60\u597D", "Simplified Chinese"},
        {"Arabic", "\u0645\u0631\u062D\u0628\u0627", "Arabic script"},
        {"Japanese", "\u3053\u3093\u306B\u3061\u306F", "Hiragana"},
        {"Korean", "\uC548\uB155\uD558\uC138\uC694", "Hangul"},
        {"Thai", "\u0E2A\u0E27\u0E31\u0E2A\u0E14\u0E35", "Thai script"},
        {"Russian", "\u041F\u0440\u0438\u0432\u0435\u0442", "Cyrillic"},
        {"Greek", "\u0393\u03B5\u03B9\u03B1 \u03C3\u03B1\u03C2", "Greek script"},
    };
    return rows;
}

// char_count is the code point count and utf8_bytes the byte length, so for the Chinese row they
// read 2 and 6. nlohmann::json keeps object keys sorted, so the order written here is also the
// output order.
nlohmann::json unicode_sample_to_json(const UnicodeSample& s) {
    return {{"char_count", scalar_count(s.text)},
            {"description", std::string(s.description)},
            {"language", std::string(s.language)},
            {"text", std::string(s.text)},
            {"utf8_bytes", s.text.size()}};
}

// The code table selection goes out once after the heading and again on every row after its label,
// so each sample's raw UTF-8 bytes always follow it directly.
std::string unicode_test_document() {
    std::string d = kInit + kCentre + kBoldOn + "Unicode Support Test" + kBoldOff + "\n\n";
    d += kCodeTable16;
    for (const auto& row : unicode_samples()) {
        d += kLeft + fmt::format("{} ({}): ", row.language, row.description) + kCodeTable16;
        d.append(row.text);
        d += "\n";
    }
    d += "\n\nCheck the printed output above.\n\n" + kPartialCut;
    return d;
}

// Like unicode_samples, a static table built on first call; the reply below lists it in this
// order.
const std::vector<CodePageEntry>& code_pages() {
    static const std::vector<CodePageEntry> rows = {
        {0, "PC437 (USA, Standard Europe)"},
        {1, "Katakana"},
        {2, "PC850 (Multilingual Latin 1)"},
        {3, "PC860 (Portuguese)"},
        {4, "PC863 (Canadian French)"},
        {5, "PC865 (Nordic)"},
        {16, "UTF-8"},
        {17, "UTF-16"},
        {255, "User-defined"},
    };
    return rows;
}

nlohmann::json code_page_entry_to_json(const CodePageEntry& e) {
    return {{"code", e.code}, {"description", std::string(e.description)}};
}

// The pages array keeps the table's order; the printer name is only echoed back and is not checked
// against any installed printer.
nlohmann::json encoding_info_reply(std::string_view printer) {
    nlohmann::json pages = nlohmann::json::array();
    for (const auto& e : code_pages()) pages.push_back(code_page_entry_to_json(e));
    return {{"code_pages", pages},
            {"note",
             "This is general information. Actual support depends on your printer model. Use "
             "test_printer_unicode_support() to test actual printing capabilities."},
            {"printer_name", std::string(printer)},
            {"recommendation",
             "Most modern thermal printers support UTF-8 (code page 16). Older printers may only "
             "support specific regional code pages. Test with test_printer_unicode_support() to "
             "verify."}};
}

}  // namespace kp
