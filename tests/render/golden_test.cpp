// Whole documents against expected streams written in the notation of escpos_notation.hpp.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "core/log.hpp"
#include "render/escpos.hpp"
#include "render/kitchen_ticket.hpp"
#include "render/order_receipt.hpp"
#include "render/raster.hpp"
#include "render_test_support.hpp"

namespace kp {
namespace {

using test::fixture;
using test::same_escpos;

// Reads the fixture render/<name>.escpos and compiles its notation into raw bytes.
// escpos_from_notation throws std::runtime_error on malformed notation, so a broken fixture ends
// the test with an exception, not a byte mismatch.
std::string expected(const std::string& name) {
    return test::escpos_from_notation(fixture("render/" + name + ".escpos"));
}

// Parses render/<name>.json. nlohmann::json::parse throws on invalid JSON, so a broken payload
// fixture also ends the test with an exception.
nlohmann::json payload(const std::string& name) {
    return nlohmann::json::parse(fixture("render/" + name + ".json"));
}

// One parameter row. expected names the expected-stream fixture and also becomes the test name.
// format is handed unchanged to the print call, the empty string included. receipt chooses the
// order receipt over the kitchen ticket.
struct DocumentCase {
    const char* expected;
    const char* payload;  // fixture name, or nullptr for {}
    const char* format;
    bool receipt;
};

// Lets googletest show a failing case by its expected fixture name instead of dumping the struct's
// bytes.
void PrintTo(const DocumentCase& c, std::ostream* os) {
    *os << c.expected;
}

class DocumentGolden : public ::testing::TestWithParam<DocumentCase> {};

// Prints one document through a recording transport, then requires exactly one print job, sent to
// the printer named in the call, whose bytes equal the expected stream.
TEST_P(DocumentGolden, MatchesTheExpectedStream) {
    const auto& c = GetParam();
    // Holds stdout for the test's scope, so the printer's log lines stay out of the test output.
    test::StdoutCapture capture;
    // A null payload name means an empty JSON object, as in the *_empty cases.
    const nlohmann::json p = c.payload ? payload(c.payload) : nlohmann::json::object();
    test::RecordingTransport recorder;
    Status sent = c.receipt
                      ? print_order_receipt_from_json("Kitchen", p, c.format, recorder.transport())
                      : print_kot_from_json("Kitchen", p, c.format, recorder.transport());
    ASSERT_TRUE(sent);
    const auto prints = recorder.prints();
    // The whole document must go out in a single transport call. prints[0] below is only safe to
    // index because this ASSERT returns first.
    ASSERT_EQ(prints.size(), 1u);
    EXPECT_EQ(prints[0].printer, "Kitchen");
    EXPECT_TRUE(same_escpos(expected(c.expected), prints[0].bytes));
}

// The generator turns each row's expected name into the test name. This works only because the
// fixture names use letters, digits and underscores alone.
INSTANTIATE_TEST_SUITE_P(
    Documents, DocumentGolden,
    ::testing::Values(DocumentCase{"kot_empty_w44", nullptr, "thermal80mm", false},
                      DocumentCase{"kot_full_w30", "kot_full", "thermal56mm", false},
                      DocumentCase{"kot_full_w60", "kot_full", "thermal112mm", false},
                      DocumentCase{"receipt_empty_w44", nullptr, "", true},
                      DocumentCase{"receipt_full_w44", "receipt_full", "thermal80mm", true}),
    [](const auto& info) { return std::string(info.param.expected); });

// An array, a string and a JSON null must each print the same bytes as an empty object.
TEST(KitchenTicketGolden, NonObjectPayloadsPrintTheEmptyTicket) {
    test::StdoutCapture capture;
    for (const auto& p :
         {nlohmann::json::array({1, 2}), nlohmann::json("text"), nlohmann::json()}) {
        test::RecordingTransport recorder;
        ASSERT_TRUE(print_kot_from_json("K", p, "thermal80mm", recorder.transport()));
        // .at(0) throws if nothing was recorded, where [0] would read past the end.
        EXPECT_TRUE(same_escpos(expected("kot_empty_w44"), recorder.prints().at(0).bytes))
            << p.dump();
    }
}

// The transport is preloaded with one failure. Its error text must come back unchanged, and the
// same four lines must reach both stdout and the log, in order.
TEST(KitchenTicketGolden, LogsItsLinesAndReturnsTheTransportError) {
    test::StdoutCapture capture;
    // Clears the log first, so latest_log_lines holds only this call's lines.
    clear_log_for_tests();
    test::RecordingTransport recorder({fail("Print failed: offline")});
    auto sent =
        print_kot_from_json("Bar 2", nlohmann::json::object(), "thermal56mm", recorder.transport());
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), "Print failed: offline");
    const std::vector<std::string> lines = {
        "Printing KOT from JSON on printer: Bar 2 with format: thermal56mm", "RTL detected: false",
        "KOT Number extracted: KOT #0 (order_number: #0)",
        "⚠️ Warning: KOT number is missing or empty, skipping KOT number print"};
    EXPECT_EQ(capture.lines(), lines);
    const auto log = latest_log_lines();
    ASSERT_EQ(log.size(), lines.size());
    // Log entries carry a prefix that ends in "] ", so only the tail after it is compared.
    for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_TRUE(log[i].ends_with("] " + lines[i]));
}

TEST(BatchGolden, EmptyListIsThirteenBytes) {
    const std::string doc = build_batch_text({});
    EXPECT_EQ(doc.size(), 13u);
    EXPECT_TRUE(same_escpos(expected("batch_empty"), doc));
}

TEST(RasterGolden, SingleBlackPixelRowRasterIs29Bytes) {
    test::StdoutCapture capture;
    // One row holding one pixel whose value is 1.
    auto doc = build_row_raster({{1}});
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->size(), 29u);
    EXPECT_TRUE(same_escpos(expected("row_raster_1x1"), *doc));
    // "Bytes per line: 1" is the one-pixel width rounded up to a whole byte.
    EXPECT_EQ(capture.lines(),
              (std::vector<std::string>{"Converting bitmap: 1x1 pixels", "Bytes per line: 1",
                                        "Generated 29 bytes of ESC/POS commands"}));
}

TEST(RasterGolden, ReceiptImageOfOneBlackPixelIs15Bytes) {
    // A 1x1 black PNG.
    const std::string png = fixture("images/black_1x1.png");
    // render_receipt_image takes the image as base64 text, not as raw bytes.
    auto bytes = render_receipt_image(base64_encode(png));
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(bytes->size(), 15u);
    EXPECT_TRUE(same_escpos(expected("receipt_image_1x1"), *bytes));
}

TEST(RasterGolden, Banded600x100DocumentIs5480BytesWithFourPauses) {
    DecodedImage black{600, 100, {}};
    // Every byte starts at zero, and the loop then sets each fourth byte (alpha) to 255, which
    // gives opaque black.
    black.rgba.assign(600 * 100 * 4, 0);
    for (std::size_t i = 3; i < black.rgba.size(); i += 4) black.rgba[i] = 255;
    std::vector<std::chrono::milliseconds> pauses;
    std::string doc;
    // The callback records each pause the builder asks for, so the count and length of the pauses
    // can be checked without waiting.
    build_banded_raster(black, doc, [&](std::chrono::milliseconds p) { pauses.push_back(p); });
    EXPECT_EQ(doc.size(), 5480u);
    EXPECT_TRUE(same_escpos(expected("banded_600x100"), doc));
    EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(4, std::chrono::milliseconds(8)));
}

}  // namespace
}  // namespace kp
