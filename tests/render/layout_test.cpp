// Text layout: widths, two-column lines, receipt rows, labels, addresses, payload rules.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "render/escpos.hpp"
#include "render/kitchen_ticket.hpp"
#include "render/order_receipt.hpp"
#include "render/payload_reader.hpp"
#include "render/receipt_rows.hpp"
#include "render_test_support.hpp"

namespace kp {
namespace {

using nlohmann::json;

std::string spaces(std::size_t n) {
    return std::string(n, ' ');
}

// The width lookup matches format names exactly, so case changes, surrounding spaces and near-miss
// sizes all fall back to the default of 44.
TEST(TextWidth, OnlyExactNamesChangeTheWidth) {
    const std::vector<std::pair<std::string, std::size_t>> cases = {
        {"thermal56mm", 30},  {"thermal112mm", 60}, {"thermal80mm", 44},  {"", 44},
        {"Thermal56mm", 44},  {" thermal56mm", 44}, {"thermal56mm ", 44}, {"thermal58mm", 44},
        {"THERMAL112MM", 44}, {"thermal112", 44}};
    for (const auto& [format, width] : cases)
        EXPECT_EQ(text_width_for_format(format), width) << '"' << format << '"';
}

TEST(TwoColumnLine, FillsToTheWidthWithoutCutting) {
    struct Case {
        std::size_t width;
        std::string left, right, expected;
    };
    // Padding fills the gap between the two texts so the line is exactly the width, for example 8
    // + 30 + 6 = 44 for the subtotal row. When the texts don't fit, as with 9 + 2 = 11 > 10 or the
    // right text alone exceeding 5, they are joined with no space and neither is shortened. Width
    // here counts characters, so "é" and "ü" each take one of the 10 columns.
    const std::vector<Case> cases = {
        {44, "Subtotal", "$12.50", "Subtotal" + spaces(30) + "$12.50"},
        {10, "Table no.", "12", "Table no.12"},
        {44, "Qty", "", "Qty" + spaces(41)},
        {44, "", "", spaces(44)},
        {5, "", "toolong", "toolong"},
        {10, "é", "ü", "é" + spaces(8) + "ü"},
    };
    for (const auto& c : cases) EXPECT_EQ(two_column_line(c.width, c.left, c.right), c.expected);
}

TEST(TwoColumnLine, ByteVariantCountsBytes) {
    // A precomposed letter is one character but two bytes: one space less.
    EXPECT_EQ(two_column_line(10, "é", "b"), "é" + spaces(8) + "b");
    // The byte variant takes the width last and counts UTF-8 bytes, so "é" uses 2 of the 10
    // columns and 7 spaces remain. The last case totals 11 bytes, which leaves no gap.
    EXPECT_EQ(two_column_line_bytes("é", "b", 10), "é" + spaces(7) + "b");
    EXPECT_EQ(two_column_line_bytes("Item", "Qty", 32), "Item" + spaces(25) + "Qty");
    EXPECT_EQ(two_column_line_bytes("ééééé", "x", 10), std::string("ééééé") + "x");
}

TEST(BatchText, HeadersAndContentKinds) {
    // The explicit length keeps the embedded NUL bytes, which a plain C-string constructor would
    // stop at.
    const std::string open = std::string("\x1B\x40\x1B\x61\x00\x1B\x21\x00", 8);
    const std::string close = std::string("\n\n\n\x1B\x69");
    struct Case {
        BatchTestJob job;
        std::string body;
    };
    // The job header shows the metadata's "id" member as JSON text: a number as is, a string in
    // quotes, and null as null. Metadata that is not an object, has no "id", or does not parse
    // gives a bare body. The content kind is matched case-sensitively, and non-text kinds print a
    // placeholder with the content's byte length, so "ééé" reports 6.
    const std::vector<Case> cases = {
        {{"hello", R"({"id":7})", "text"}, "=== JOB 7 ===\nhello"},
        {{"hello", R"({"id":"A7"})", "text"}, "=== JOB \"A7\" ===\nhello"},
        {{"x", R"({"id":null,"other":1})", "text"}, "=== JOB null ===\nx"},
        {{"x", R"([1,2])", "text"}, "x"},
        {{"x", "7", "text"}, "x"},
        {{"x", R"("id")", "text"}, "x"},
        {{"x", R"({"job":1})", "text"}, "x"},
        {{"x", "not json", "text"}, "x"},
        {{"12345678901234567890", "{}", "pdf"}, "[PDF URL - 20 chars]"},
        {{"ééé", "{}", "pdf"}, "[PDF URL - 6 chars]"},
        {{"<p>", "{}", "html"}, "[HTML Content - 3 chars]"},
        {{"http://x", "{}", "image"}, "[Image URL - 8 chars]"},
        {{"x", "{}", "Text"}, "[Unknown content type]"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(build_batch_text({c.job}), open + "\n\n" + c.body + "\n" + close) << c.job.job;
    // Each job adds two line feeds, its body and one line feed, so two jobs yield "\n\na\n"
    // followed by "\n\nb\n" between the shared open and close bytes.
    EXPECT_EQ(build_batch_text({{"a", "{}", "text"}, {"b", "{}", "text"}}),
              open + "\n\na\n\n\nb\n" + close);
}

TEST(TranslateLabel, OnlyStringMembersOfAnObjectCount) {
    // Only string members of an object are used, and an empty string counts. A number, a missing
    // key, an array or a null pointer all return the fallback.
    const json tr = {{"qty", "Menge"}, {"price", ""}, {"amount", 5}};
    EXPECT_EQ(translate_label(&tr, "qty", "Qty"), "Menge");
    EXPECT_EQ(translate_label(&tr, "price", "Price"), "");
    EXPECT_EQ(translate_label(&tr, "amount", "Amount"), "Amount");
    EXPECT_EQ(translate_label(&tr, "total", "Total"), "Total");
    const json array = json::array({"qty"});
    EXPECT_EQ(translate_label(&array, "qty", "Qty"), "Qty");
    EXPECT_EQ(translate_label(nullptr, "qty", "Qty"), "Qty");
}

TEST(ItemRow, ColumnsAreCutAndFilled) {
    struct Case {
        std::size_t width;
        std::string qty, name, price, amount, expected;
    };
    const std::string name15 = "Grilled Chicken";
    // The row is quantity, space, name, then a space before price and another before amount. The
    // quantity is cut to 3 characters and the price to 8, but neither is padded. The name column
    // gets what remains, for example 44 - 1 - 1 - 7 - 7 = 28 for the first case. With width 10
    // that remainder is negative, so the name is dropped and the row runs past the width. The last
    // case shows that characters are counted, not bytes: 12 - 1 - 1 - 3 - 3 = 4 leaves "Crèm".
    const std::vector<Case> cases = {
        {44, "1", name15, "$12.00", "$12.00", "1 " + name15 + spaces(13) + " $12.00 $12.00"},
        {44, "1234", "Tea", "$1", "$1", "123 Tea" + spaces(31) + " $1 $1"},
        {44, "1", "Tea", "$1234.5678", "$1", "1 Tea" + spaces(27) + " $1234.56 $1"},
        {30, "2", "A very long dish name that goes on", "$1.00", "$2.00",
         "2 A very long dish $1.00 $2.00"},
        {10, "100", "Tea", "$1000.00", "$1000.00", "100  $1000.00 $1000.00"},
        {44, "", "", "", "", " " + spaces(41) + "  "},
        {12, "1", "Crème", "€1", "€2", "1 Crèm €1 €2"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_item_row(c.width, c.qty, c.name, c.price, c.amount), c.expected) << c.name;
    }
    EXPECT_EQ(format_item_row(44, "1", name15, "$12.00", "$12.00").size(), 44u);
}

TEST(PaymentRow, ColumnWidthsFollowSinglePrecisionProducts) {
    struct Case {
        std::size_t width;
        std::string first, second, third, expected;
    };
    // The expected strings fix the column sizes. At width 30 the row is 9 characters, a bar, "
    // Payment " (9 characters), a bar, then " Date & Ti" (10 characters). At width 30 the third
    // column is cut to fit, and at 44 and 60 it is left unpadded. A first column longer than its
    // size is neither cut nor padded, and the rest still follows.
    const std::vector<Case> cases = {
        {44, "Amount", "Payment Method", "Date & Time",
         "Amount" + spaces(7) + "| Payment Metho| Date & Time"},
        {30, "Amount", "Payment Method", "Date & Time",
         "Amount" + spaces(3) + "| Payment | Date & Ti"},
        {60, "Amount", "Payment Method", "Date & Time",
         "Amount" + spaces(12) + "| Payment Method" + spaces(5) + "| Date & Time"},
        {30, "A much longer amount", "Card", "x", "A much longer amount| Card" + spaces(4) + "| x"},
        {44, "", "", "", spaces(13) + "| " + spaces(13) + "| "},
    };
    for (const auto& c : cases)
        EXPECT_EQ(format_payment_row(c.width, c.first, c.second, c.third), c.expected) << c.width;
}

TEST(AddressLines, SplitAtLineBreaksAndTrimUnicodeSpace) {
    struct Case {
        std::string address;
        std::vector<std::string> lines;
    };
    // Lines split at CR, LF and CRLF, and each line is trimmed of Unicode spaces, including
    // U+2028. Lines that end up empty are dropped, so whitespace-only or empty input yields no
    // lines.
    const std::vector<Case> cases = {
        {"12 Harbour Road\r\n\r\n  Port Town  \n", {"12 Harbour Road", "Port Town"}},
        {"   \n \r\n\t", {}},
        {"  Single line\t", {"Single line"}},
        {"a\rb\nc", {"a", "b", "c"}},
        // no-break space, ideographic space, line separator
        {"\u00A0Main St\u3000\n\u2028Town\u2028", {"Main St", "Town"}},
        {"Zürich\u00A0", {"Zürich"}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(split_address_lines(c.address), c.lines) << c.address;
}

TEST(PayloadReader, TypesAndMissingSteps) {
    // The big value is the largest unsigned 64-bit integer, so unsigned_integer must return it
    // exactly.
    const json p = json::parse(R"({"a":{"b":"x","n":1,"big":18446744073709551615,"neg":-1,
        "f":1.0,"t":true,"s":"1","arr":[1]},"str":"y"})");
    const PayloadReader r(p);
    EXPECT_EQ(r.text({"a", "b"}), "x");
    // text returns only JSON strings. A path that steps into a string instead of an object gives
    // nullopt rather than failing.
    EXPECT_EQ(r.text({"a", "n"}), std::nullopt);
    EXPECT_EQ(r.text({"str", "b"}), std::nullopt);
    EXPECT_EQ(r.text_or({"a", "missing"}, "d"), "d");
    EXPECT_EQ(r.unsigned_integer({"a", "big"}), 18446744073709551615ull);
    // unsigned_integer rejects negative numbers, floats with an integral value, and numeric
    // strings.
    EXPECT_EQ(r.unsigned_integer({"a", "neg"}), std::nullopt);
    EXPECT_EQ(r.unsigned_integer({"a", "f"}), std::nullopt);
    EXPECT_EQ(r.unsigned_integer({"a", "s"}), std::nullopt);
    EXPECT_TRUE(r.is_integer_one({"a", "n"}));
    // is_integer_one accepts only the JSON integer 1. The float 1.0, true, "1", another integer
    // and a missing key all give false.
    for (auto key : {"f", "t", "s", "big", "missing"})
        EXPECT_FALSE(r.is_integer_one({"a", key})) << key;
    EXPECT_TRUE(r.is_true({"a", "t"}));
    EXPECT_FALSE(r.is_true({"a", "n"}));
    EXPECT_NE(r.array({"a", "arr"}), nullptr);
    EXPECT_EQ(r.array({"a"}), nullptr);
    const json not_object = json::array();
    EXPECT_EQ(PayloadReader(not_object).find({"a"}), nullptr);
}

// Capturing stdout keeps the builder's log lines out of the test output. The capture ends when the
// helper returns.
std::string kot(const json& payload, const std::string& format = "thermal80mm") {
    test::StdoutCapture capture;
    return build_kot_document("K", payload, format);
}

std::string receipt(const json& payload, const std::string& format = "thermal80mm") {
    test::StdoutCapture capture;
    return build_receipt_document("R", payload, format);
}

bool contains(const std::string& doc, const std::string& part) {
    return doc.find(part) != std::string::npos;
}

const std::string kTitleStart = "\x1B\x21\x10\x1B\x45\x01";

TEST(KitchenTicket, TitleSources) {
    struct Case {
        const char* payload;
        const char* title;  // nullptr: no title row
    };
    // An empty kot_title string suppresses the title even when kot_number is present. A non-string
    // full_title falls back to kot_number. order_info's kot_number is preferred over
    // order_number.value. Values "#0", "KOT #0" and the empty string print no title.
    const std::vector<Case> cases = {
        {R"({"kot_title":"","kot_number":"K9"})", nullptr},
        {R"({"kot_title":{"full_title":5},"kot_number":"K9"})", "K9"},
        {R"({"kot_title":{"full_title":"F1"},"kot_number":"K9"})", "F1"},
        {R"({"order_info":{"kot_number":"OI3","order_number":{"value":"#5"}}})", "OI3"},
        {R"({"order_info":{"order_number":{"value":"#5"}}})", "#5"},
        {R"({"order_info":{"order_number":{"value":"#0"}}})", nullptr},
        {R"({"order_info":{"order_number":{"value":""}}})", nullptr},
        {R"({"kot_number":"KOT #0"})", nullptr},
    };
    for (const auto& c : cases) {
        const std::string doc = kot(json::parse(c.payload));
        if (c.title) {
            // The bytes after the title confirm that it is followed directly by the next mode
            // change, so any suffix would fail the match.
            EXPECT_TRUE(contains(doc, kTitleStart + c.title + "\x1B\x21")) << c.payload;
        } else {
            EXPECT_FALSE(contains(doc, kTitleStart)) << c.payload;
        }
    }
}

TEST(KitchenTicket, WarningAndRtlLines) {
    test::StdoutCapture capture;
    // An unknown format name is accepted. The log reports "#0" for order_number when the payload
    // has none.
    build_kot_document("K", json::parse(R"({"is_rtl":true,"kot_number":"7"})"), "x");
    EXPECT_TRUE(capture.contains("RTL detected: true"));
    EXPECT_TRUE(capture.contains("KOT Number extracted: 7 (order_number: #0)"));
    EXPECT_FALSE(capture.contains(
        "⚠️ Warning: KOT number is missing or empty, skipping KOT number print"));
}

TEST(KitchenTicket, QuantitiesAndSkippedItems) {
    const json p = json::parse(R"({"items":[{"item_name":"A","quantity":2},
        {"item_name":"B","quantity":2.0},{"item_name":"C","quantity":-1},
        {"item_name":"D","quantity":"2"},{"item_name":"E"},{"item_name":""},{"quantity":4},
        {"item_name":5},"text",{"item_name":"Two\nlines","quantity":1}]})");
    const std::string doc = kot(p);
    // Only an integer quantity prints as itself. The float 2.0, negative, string and missing
    // quantities all print 0. Items with an empty, missing or non-string name, and elements that
    // are not objects, are left out. That is why the quantity-4 item never shows.
    for (auto [name, qty] : std::vector<std::pair<std::string, std::string>>{
             {"A", "2"}, {"B", "0"}, {"C", "0"}, {"D", "0"}, {"E", "0"}})
        EXPECT_TRUE(contains(doc, two_column_line(44, name, qty) + "\n")) << name;
    // The name is printed raw with its line feed, and padding counts it as 9 characters: 44 - 9 -
    // 1 = 34 spaces.
    EXPECT_TRUE(contains(doc, "Two\nlines" + spaces(44 - 9 - 1) + "1\n"));
    EXPECT_FALSE(contains(doc, spaces(43) + "4"));
    const std::string after_underscores = doc.substr(doc.rfind(std::string(44, '_')));
    // Seven of the counted line feeds come from the six item rows, one of which carries an
    // embedded line feed.
    EXPECT_EQ(std::count(after_underscores.begin(), after_underscores.end(), '\n'), 1 + 7 + 3);
}

TEST(KitchenTicket, OrderTypeForms) {
    struct Case {
        const char* order_type;
        const char* line;  // nullptr: no line
    };
    // A plain string uses the default label. An object uses its label only when that label is a
    // string, and prints nothing when the value is empty. A number prints no line.
    const std::vector<Case> cases = {
        {R"("Takeaway")", "Order Type: \x1B\x45\x01Takeaway"},
        {R"({"label":"Typ","value":"Abholung"})",
         "Typ: \x1B\x45\x01"
         "Abholung"},
        {R"({"label":"Typ","value":""})", nullptr},
        {R"({"label":7,"value":"Dine"})",
         "Order Type: \x1B\x45\x01"
         "Dine"},
        {R"(5)", nullptr},
    };
    for (const auto& c : cases) {
        const std::string doc =
            kot(json::parse(std::string(R"({"order_info":{"order_type":)") + c.order_type + "}}"));
        if (c.line) {
            EXPECT_TRUE(contains(doc, c.line)) << c.order_type;
        } else {
            // Every printed order-type line contains this colon and escape sequence, so its
            // absence means no line at all.
            EXPECT_FALSE(contains(doc, ": \x1B\x45\x01")) << c.order_type;
        }
    }
}

TEST(KitchenTicket, FixedSeparatorIs32WhateverTheWidth) {
    for (auto [format, width] : std::vector<std::pair<std::string, std::size_t>>{
             {"thermal56mm", 30}, {"thermal112mm", 60}}) {
        const std::string doc = kot(json::object(), format);
        EXPECT_TRUE(
            contains(doc, "\x1B\x61" + std::string(1, '\0') + std::string(width, '-') + "\n"));
        // The width-based dashed line follows its alignment bytes, while a second separator stays
        // 32 dashes at both 30 and 60 columns.
        EXPECT_TRUE(contains(doc, "\n" + std::string(32, '-') + "\n"));
    }
}

TEST(TaxAmount, TwoDecimalsRoundedHalfToEven) {
    // 0.125 rounds down to 0.12 and 0.375 up to 0.38, which is half-to-even. 2.675 is stored
    // slightly below its decimal value as a double, so it becomes 2.67. The minus sign comes after
    // the dollar sign.
    const std::vector<std::pair<double, std::string>> cases = {
        {1.5, "$1.50"},   {2.675, "$2.67"}, {-3, "$-3.00"},       {0.125, "$0.12"},
        {0.375, "$0.38"}, {0, "$0.00"},     {1e6, "$1000000.00"}, {2.5e-3, "$0.00"}};
    for (const auto& [v, text] : cases) EXPECT_EQ(format_tax_amount(v), text) << v;
}

TEST(Receipt, TaxLines) {
    struct Case {
        const char* tax;
        std::string label, amount;
    };
    // The percentage is added to the label only when "percent" is a non-empty string. A
    // "formatted" amount wins over "value", and a string "value" counts as zero. A tax without a
    // name, or a non-object tax, gets an empty label.
    const std::vector<Case> cases = {
        {R"({"name":"VAT","percent":"5","amount":{"value":1.5}})", "VAT (5%)", "$1.50"},
        {R"({"name":"VAT","percent":5,"amount":{"value":1.5}})", "VAT", "$1.50"},
        {R"({"name":"VAT","percent":"","amount":{"value":2.675}})", "VAT", "$2.67"},
        {R"({"name":"VAT","amount":{"value":"1.50"}})", "VAT", "$0.00"},
        {R"({"name":"VAT","amount":{"value":-3}})", "VAT", "$-3.00"},
        {R"({"name":"VAT","amount":{"formatted":"1,50 €","value":9}})", "VAT", "1,50 €"},
        {R"({"amount":{"value":0.125}})", "", "$0.12"},
        {R"(3)", "", "$0.00"},
    };
    for (const auto& c : cases) {
        const std::string doc =
            receipt(json::parse(std::string(R"({"summary":{"taxes":[)") + c.tax + "]}}"));
        // The leading "-\n" anchors the match at the end of the separator line just before the tax
        // rows.
        EXPECT_TRUE(contains(doc, "-\n" + two_column_line(44, c.label, c.amount) + "\n")) << c.tax;
    }
}

TEST(Receipt, SwitchesAreOnOnlyForTheInteger1) {
    const std::string order = R"("order_info":{"table":{"code":"T5"},"waiter":{"name":"Mara"},
        "customer":{"name":"Ada","delivery_address":"Mill Lane"}},"payments":[{"payment_method":"cash"}])";
    const std::string table_line = two_column_line(44, "Table no.", "T5");
    // true, "1", 1.0, 2 and 0 all leave every switch off. Only the integer 1 turns a switch on, as
    // the next block checks.
    for (const char* value : {"true", R"("1")", "1.0", "2", "0"}) {
        std::string s = value;
        const std::string doc = receipt(json::parse(
            "{" + order + R"(,"receipt_settings":{"show_table_number":)" + s +
            R"(,"show_waiter":)" + s + R"(,"show_customer_name":)" + s +
            R"(,"show_customer_address":)" + s + R"(,"show_payment_details":)" + s + "}}"));
        EXPECT_FALSE(contains(doc, table_line)) << value;
        EXPECT_FALSE(contains(doc, "Mara")) << value;
        EXPECT_FALSE(contains(doc, "Ada")) << value;
        EXPECT_FALSE(contains(doc, "Mill Lane")) << value;
        EXPECT_FALSE(contains(doc, "cash")) << value;
    }
    const std::string on = receipt(
        json::parse("{" + order + R"(,"receipt_settings":{"show_table_number":1,"show_waiter":1,
        "show_customer_name":1,"show_customer_address":1,"show_payment_details":1}})"));
    for (const std::string& part :
         {table_line, std::string("Mara"), std::string("Ada"),
          std::string("Customer Address\nMill Lane\n"), std::string("cash")})
        EXPECT_TRUE(contains(on, part)) << part;
    // Switches on but no order_info: none of the optional lines.
    const std::string bare = receipt(json::parse(R"({"receipt_settings":{"show_table_number":1,
        "show_waiter":1,"show_customer_name":1,"show_customer_address":1}})"));
    // With no order_info the switches add nothing, so the document equals the one built from an
    // empty payload.
    EXPECT_EQ(bare, receipt(json::object()));
}

TEST(Receipt, QrSwitchIsTheBooleanTrue) {
    for (const char* value : {"1", R"("true")"}) {
        const std::string doc = receipt(json::parse(std::string(R"({"footer":{"show_qr_code":)") +
                                                    value + R"(,"qr_code_base64":"x"}})"));
        // Only the boolean true enables the QR code. Both 1 and "true" leave the document
        // identical to the empty-payload one.
        EXPECT_EQ(doc, receipt(json::object())) << value;
    }
}

TEST(Receipt, PaymentBlock) {
    const std::string on = R"("receipt_settings":{"show_payment_details":1})";
    // An empty array prints the line feed of the block only.
    const std::string empty = receipt(json::parse("{" + on + R"(,"payments":[]})"));
    const std::string base = receipt(json::object());
    // An empty payments array adds exactly one byte to the document.
    EXPECT_EQ(empty.size(), base.size() + 1);
    const std::string three = receipt(json::parse("{" + on + R"(,"payments":[
        {"amount":{"value":"$5.00"},"payment_method":"cash","date_time":"now"},
        {"payment_method":"card"},{"payment_method":"voucher"}]})"));
    // The string amount "$5.00" is printed unchanged. Neither later entry's method appears
    // anywhere in the document.
    EXPECT_TRUE(contains(three, format_payment_row(44, "$5.00", "cash", "now") + "\n"));
    EXPECT_FALSE(contains(three, "card"));
    EXPECT_FALSE(contains(three, "voucher"));
}

TEST(Receipt, SummaryForms) {
    const std::string doc =
        receipt(json::parse(R"({"summary":{"sub_total":"12.00","total":{"value":"$9"}},
        "translations":{"sub_total":"Zwischensumme"},"order_info":{"order_number":{"value":"#9"}},
        "items":[{},{"price":12.5}]})"));
    // A string sub_total prints as "$0.00" under the translated label. A string total value is
    // printed as given, after the emphasis bytes.
    EXPECT_TRUE(contains(doc, two_column_line(44, "Zwischensumme", "$0.00") + "\n"));
    EXPECT_TRUE(contains(doc, "\x1B\x45\x01" + two_column_line(44, "Total", "$9") + "\n"));
    // The order-number row shows "#0" even though order_info carries "#9".
    EXPECT_TRUE(contains(doc, "\n#0" + spaces(42) + "\n"));
    // The row has quantity 1 and a blank name, and the name column is 44 - 1 - 1 - 6 - 6 = 30.
    EXPECT_TRUE(contains(doc, "1 " + spaces(30) + " $0.00 $0.00\n"));
}

TEST(Receipt, EmptyThankYouStillPrintsItsLine) {
    const std::string doc = receipt(json::parse(R"({"footer":{"thank_you_message":""}})"));
    // The length 9 pulls in the literal's terminating NUL as the final byte, which the pattern
    // needs to match.
    EXPECT_TRUE(contains(doc, std::string("-\n\x1B\x61\x01\n\x1B\x61", 9)));
}

TEST(Receipt, BlankBranchAddressPrintsOnlyTheAlignment) {
    const std::string doc = receipt(json::parse(R"({"branch":{"address":" \n\r\n "}})"));
    // The whitespace-only address yields no lines, so the alignment bytes sit next to each other.
    // The NUL bytes are appended via std::string(1, '\0') because a literal would end at them.
    EXPECT_TRUE(contains(
        doc, "\x1B\x45" + std::string(1, '\0') + "\x1B\x61\x01\x1B\x61" + std::string(1, '\0')));
}

TEST(ReceiptImageText, DataUrlRule) {
    // The prefix must be exactly lowercase "data:" followed by a comma. The result is the text
    // after the first comma up to any next comma. Without a comma the input is returned unchanged,
    // and "data:," gives an empty string.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"data:image/png;base64,QUJD", "QUJD"},
        {"data:image/png;base64,QUJD,rest", "QUJD"},
        {"data:nocomma", "data:nocomma"},
        {"data:", "data:"},
        {"data", "data"},
        {"QUJD", "QUJD"},
        {"DATA:x,QUJD", "DATA:x,QUJD"},
        {"data:,", ""},
    };
    for (const auto& [text, base64] : cases) EXPECT_EQ(receipt_image_base64(text), base64) << text;
}

TEST(Receipt, ImageFailuresAreReportedAndLeftOut) {
    test::StdoutCapture capture;
    const json p = json::parse(R"({"receipt_settings":{"show_restaurant_logo":1},
        "restaurant":{"logo_base64":"not base64!"},
        "footer":{"show_qr_code":true,"qr_code_base64":"QUJD"}})");
    // Decode and load errors are logged and the image is left out, so building still succeeds.
    const std::string doc = build_receipt_document("R", p, "");
    EXPECT_TRUE(
        capture.contains("⚠️ Failed to process logo: Failed to decode base64 image: Invalid "
                         "symbol 32, offset 3., continuing without logo"));
    EXPECT_TRUE(
        capture.contains("⚠️ Failed to process QR code: Failed to load image: The image "
                         "format could not be determined, continuing without QR code"));
    // The QR code's two line feeds stay; nothing else changes.
    const std::string base = receipt(json::object());
    // The logo adds no bytes when it fails, while the QR block keeps its two line feeds.
    EXPECT_EQ(doc.size(), base.size() + 2);
}

TEST(Receipt, LogoSkippedSilently) {
    for (
        const char* p :
        {R"({"receipt_settings":{"show_restaurant_logo":1},"restaurant":{"logo_base64":"null"}})",
         R"({"receipt_settings":{"show_restaurant_logo":1},"restaurant":{"logo_base64":""}})",
         R"({"receipt_settings":{"show_restaurant_logo":0},"restaurant":{"logo_base64":"QUJD"}})"}) {
        test::StdoutCapture capture;
        build_receipt_document("R", json::parse(p), "");
        // None of these three cases logs anything about the logo. Only a single line is written in
        // each.
        EXPECT_EQ(capture.lines().size(), 1u) << p;
    }
}

}  // namespace
}  // namespace kp
