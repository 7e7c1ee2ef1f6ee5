// The image print bodies and commands: texts, fallback order, downloads from a loopback server.
#include <gtest/gtest.h>

#include <stdexcept>

#include "app/dispatcher.hpp"
#include "base/base64.hpp"
#include "core/log.hpp"
#include "local_server.hpp"
#include "render/image_print.hpp"
#include "render/render_commands.hpp"
#include "render_test_support.hpp"

namespace kp {
namespace {

using test::RecordingTransport;

// Base64 of the shared fixture image; the logs checked below show it as 260 bytes that decode to
// 8x8 pixels.
std::string png_base64() {
    return base64_encode(test::fixture("images/half.png"));
}

// True when `wanted` appears in `lines` in the same order, with any other lines between. One pass
// moves `at` forward on each match: lines {a, x, b} hold wanted {a, b} (at reaches 2) but not {b,
// a} (at stops at 1). An empty `wanted` always passes.
bool in_order(const std::vector<std::string>& lines, const std::vector<std::string>& wanted) {
    std::size_t at = 0;
    for (const auto& line : lines)
        if (at < wanted.size() && line == wanted[at]) ++at;
    return at == wanted.size();
}

// Names count as fast when a listed word appears anywhere, in any case; "Thermo" and "8 0" hold no
// listed word, and the empty name is not fast.
TEST(FastPrinterNames, WordsAnywhereInAnyCase) {
    for (const char* name : {"POS80", "Counter 80", "Thermal Kitchen", "Receipt", "FAST one",
                             "Kassen-RECEIPT", "ΘERMAL 80"})
        EXPECT_TRUE(is_fast_printer_name(name)) << name;
    for (const char* name : {"Kitchen", "Bar", "Label 58mm", "", "Thermo", "8 0"})
        EXPECT_FALSE(is_fast_printer_name(name)) << name;
}

// One document goes to the named printer: init, left alignment and zero margins, three feeds, one
// raster command per dot row, then three feeds and a cut. The log lines record each stage in exact
// order.
TEST(Base64ImageBody, PrintsTheRowRasterAndLogs) {
    test::StdoutCapture capture;
    RecordingTransport recorder;
    ASSERT_TRUE(print_base64_image_body("Label", png_base64(), recorder.transport()));
    const auto prints = recorder.prints();
    ASSERT_EQ(prints.size(), 1u);
    EXPECT_EQ(prints[0].printer, "Label");
    std::string expected =
        test::escpos_from_notation("INIT ALIGN_LEFT LEFT_MARGIN_0 RIGHT_MARGIN_0 LF LF LF");
    // The image is 8 dots wide, so each of the 8 rows is one byte, F0 for every row.
    for (int y = 0; y < 8; ++y) expected += test::escpos_from_notation("RASTER(1,1) <F0>");
    expected += test::escpos_from_notation("LF LF LF FULL_CUT");
    EXPECT_TRUE(test::same_escpos(expected, prints[0].bytes));
    EXPECT_EQ(capture.lines(),
              (std::vector<std::string>{
                  "Converting image to thermal printer format", "Decoded 260 bytes from base64",
                  "Loaded image: 8x8 pixels", "Resized image to: 8x8 pixels",
                  "Converting bitmap: 8x8 pixels", "Bytes per line: 1",
                  "Generated 92 bytes of ESC/POS commands", "✅ Image printed successfully"}));
}

// Each case fails at a different stage, and its error names that stage. A data URL prefix is not
// stripped, so the base64 decoder meets ':' (symbol 58) at offset 4. "QUJD" decodes to three bytes
// of no known format. A PNG cut to 100 bytes fails with a decoder-specific detail, so only the
// prefix is fixed. The last case decodes fine but the transport's first send fails.
TEST(Base64ImageBody, FailureTexts) {
    struct Case {
        std::string text;
        // Statuses the recording transport returns for successive sends; empty means every send
        // succeeds.
        std::vector<Status> script;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"data:image/png;base64," + png_base64(),
         {},
         "Failed to decode base64 image: Invalid symbol 58, offset 4."},
        {"QUJD", {}, "Failed to load image: The image format could not be determined"},
        {base64_encode(test::fixture("images/half.png").substr(0, 100)),
         {},
         "Failed to load image: "},
        {png_base64(),
         {fail("Print failed: no queue")},
         "Failed to print image: Print failed: no queue"},
    };
    for (const auto& c : cases) {
        test::StdoutCapture capture;
        RecordingTransport recorder(c.script);
        auto r = print_base64_image_body("", c.text, recorder.transport());
        ASSERT_FALSE(r) << c.error;
        // Prefix match, because the truncated PNG's message continues with the decoder's own text.
        EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
        if (!c.script.empty()) {
            EXPECT_TRUE(capture.contains("❌ Failed to print image: Print failed: no queue"));
            // The empty printer name is passed to the transport unchanged.
            EXPECT_EQ(recorder.prints().at(0).printer, "");
        }
    }
}

// `sends` is how many documents reach the transport; `lines` must appear in the log in this order,
// not necessarily adjacent.
struct FastCase {
    const char* printer;
    std::vector<Status> script;
    std::size_t sends;
    std::string error;  // empty: success
    std::vector<std::string> lines;
};

// A fast name that fails falls back once to the banded document, so two sends. A regular name that
// fails has no fallback. When both attempts fail, the two errors are joined with " / ".
TEST(FastPrinterBody, PathsAndFallback) {
    const std::vector<FastCase> cases = {
        {"POS80",
         {},
         1,
         "",
         {"Using optimized settings for fast 80mm printer",
          "Using line-by-line approach for fast printer",
          "Generated 86 bytes of ESC/POS commands for 80mm printer",
          "✅ Image printed successfully to 80mm printer"}},
        {"Kitchen",
         {},
         1,
         "",
         {"Using standard settings for regular printer",
          "Using standard streaming for regular printer",
          "Generated 24 bytes of ESC/POS commands for 80mm printer",
          "✅ Image printed successfully to 80mm printer"}},
        {"Kitchen",
         {fail("E1")},
         1,
         "Failed to print image to 80mm printer: E1",
         {"❌ Failed to print image to 80mm printer: E1"}},
        {"Receipt",
         {fail("E1")},
         2,
         "",
         {"❌ Failed to print image to 80mm printer: E1",
          "Trying fallback to standard approach for fast printer",
          "✅ Image printed successfully using fallback approach"}},
        {"Receipt",
         {fail("E1"), fail("E2")},
         2,
         "Both fast and standard approaches failed: E1 / E2",
         {"❌ Failed to print image to 80mm printer: E1",
          "Trying fallback to standard approach for fast printer",
          "❌ Fallback approach also failed: E2"}},
    };
    for (const auto& c : cases) {
        test::StdoutCapture capture;
        RecordingTransport recorder(c.script);
        std::vector<std::chrono::milliseconds> pauses;
        // The sleeper records each requested pause instead of waiting, so pauses can be counted.
        auto r = print_image_to_80mm_fast_printer_body(
            c.printer, png_base64(), recorder.transport(), [&](auto p) { pauses.push_back(p); });
        EXPECT_EQ(r.has_value(), c.error.empty()) << c.printer;
        if (!r) {
            EXPECT_EQ(r.error(), c.error);
        }
        const auto prints = recorder.prints();
        ASSERT_EQ(prints.size(), c.sends) << c.printer;
        // The path is chosen by the same name test the body uses.
        const bool fast = is_fast_printer_name(c.printer);
        // Fast documents open with ESC ! 0; banded ones go straight to the first block.
        EXPECT_EQ(prints[0].bytes.substr(0, 4),
                  fast ? std::string("\x1B\x40\x1B\x21", 4) : std::string("\x1B\x40\x1D\x76", 4));
        if (c.sends == 2) {
            EXPECT_EQ(prints[1].bytes.substr(0, 4), std::string("\x1B\x40\x1D\x76", 4));
        }
        EXPECT_EQ(capture.lines().front(),
                  std::string("Printing image to 80mm fast printer: ") + c.printer);
        EXPECT_TRUE(in_order(capture.lines(), c.lines)) << c.printer;
        // A fallback does not log the banded path's byte count line.
        EXPECT_FALSE(capture.contains("Generated 24 bytes of ESC/POS commands for 80mm printer") &&
                     c.sends == 2);
        // 8 rows: eight 2 ms pauses on the fast path, one 8 ms band on the banded path.
        std::size_t expected_pauses = (fast ? 8 : 1) + (c.sends == 2 ? 1 : 0);
        EXPECT_EQ(pauses.size(), expected_pauses) << c.printer;
    }
}

// Each test gets its own loopback server. Its routes cover a good image, a redirect to it, error
// and unusual statuses, empty and non-image bodies, and bodies that break while being read.
class UrlBody : public ::testing::Test {
  protected:
    test::LocalServer server{[](httplib::Server& s) {
        const std::string png = test::fixture("images/half.png");
        // The PNG is captured by value so the handler keeps its own copy after the setup lambda
        // returns.
        s.Get("/logo.png", [png](const httplib::Request&, httplib::Response& res) {
            res.set_content(png, "image/png");
        });
        s.Get("/missing",
              [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
        s.Get("/odd", [](const httplib::Request&, httplib::Response& res) { res.status = 599; });
        s.Get("/nothing",
              [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
        s.Get("/empty", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("", "image/png");
        });
        s.Get("/text", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("not an image", "text/plain");
        });
        s.Get("/moved", [](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("/logo.png");
        });
        s.Get("/broken", [](const httplib::Request&, httplib::Response& res) {
            test::respond_with_broken_body(res);
        });
        s.Get("/broken-404", [](const httplib::Request&, httplib::Response& res) {
            test::respond_with_broken_body(res, 404);
        });
    }};
};

// The redirect is followed, so both paths print the same 92-byte document as the base64 body.
TEST_F(UrlBody, DownloadsDecodesAndPrints) {
    for (const char* path : {"/logo.png", "/moved"}) {
        test::StdoutCapture capture;
        RecordingTransport recorder;
        auto r = print_image_from_url_body("Bar", server.url(path), recorder.transport());
        ASSERT_TRUE(r) << r.error();
        ASSERT_EQ(recorder.prints().size(), 1u);
        EXPECT_EQ(recorder.prints()[0].bytes.size(), 92u);
        EXPECT_TRUE(in_order(
            capture.lines(),
            {"Downloading image from URL: " + server.url(path), "Downloaded 260 bytes from URL",
             "Loaded image from URL: 8x8 pixels", "Processed image from URL to: 8x8 pixels",
             "Generated 92 bytes of ESC/POS commands", "✅ Image from URL printed successfully"}));
    }
}

// Download failures stop before decoding. A 204, an empty body and plain text all download, so
// their error comes from format detection. A broken body under 200 fails while reading bytes, but
// under 404 the status is reported first. A closed port and a file URL fail with
// transport-specific detail after the prefix.
TEST_F(UrlBody, FailureTexts) {
    const std::string refused =
        "http://127.0.0.1:" + std::to_string(test::closed_local_port()) + "/x.png";
    struct Case {
        std::string url;
        std::string error;  // exact, or a prefix when ending in ": "
    };
    const std::vector<Case> cases = {
        {server.url("/missing"), "Failed to download image: HTTP 404 Not Found"},
        {server.url("/odd"), "Failed to download image: HTTP 599 <unknown status code>"},
        {server.url("/nothing"),
         "Failed to load image from URL: The image format could not be determined"},
        {server.url("/empty"),
         "Failed to load image from URL: The image format could not be determined"},
        {server.url("/text"),
         "Failed to load image from URL: The image format could not be determined"},
        {server.url("/broken"), "Failed to read image bytes: "},
        {server.url("/broken-404"), "Failed to download image: HTTP 404 Not Found"},
        {refused, "Failed to download image: "},
        {"file:///etc/hostname", "Failed to download image: "},
    };
    for (const auto& c : cases) {
        test::StdoutCapture capture;
        RecordingTransport recorder;
        auto r = print_image_from_url_body("Bar", c.url, recorder.transport());
        ASSERT_FALSE(r) << c.url;
        // A prefix case also requires some detail after the prefix.
        if (c.error.ends_with(": ")) {
            EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
            EXPECT_GT(r.error().size(), c.error.size());
        } else {
            EXPECT_EQ(r.error(), c.error);
        }
        EXPECT_TRUE(recorder.prints().empty());
    }
}

// A failing send keeps the transport's own message after the URL body's prefix, both in the result
// and in the log.
TEST_F(UrlBody, TransportErrorKeepsItsPrefix) {
    test::StdoutCapture capture;
    RecordingTransport recorder({fail("Print failed: paper out")});
    auto r = print_image_from_url_body("Bar", server.url("/logo.png"), recorder.transport());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Failed to print image from URL: Print failed: paper out");
    EXPECT_TRUE(capture.contains("❌ Failed to print image from URL: Print failed: paper out"));
}

// Runs the render row of that name over `send` as the dispatcher runs a row: the arguments are
// read first, then the handler runs.
CommandResult call(const RawTransport& send, const std::string& name, nlohmann::json args) {
    // Rows are matched by name. Argument errors from read_call_args come back as failures of the
    // call itself, before the handler runs. Each call gets a fresh context.
    for (const auto& spec : render_commands(send)) {
        if (spec.name != name) continue;
        const CommandCall c{name, std::move(args), false, {}};
        auto read = read_call_args(spec, c);
        if (!read) return fail(read.error());
        CommandContext context;
        return spec.handler(*read, context);
    }
    // An unknown name fails the test and returns a failure, so callers need no separate check.
    ADD_FAILURE() << "no render row " << name;
    return fail("no render row");
}

// `image_key` is the argument that carries the image. `start` and `success_line` are the first and
// last log lines on success; `message` is the reply text. On failure the last log line is
// `error_line` followed by the reply's error; `task_failure_line` is the logged prefix when the
// body throws.
struct CommandCase {
    const char* name;
    const char* image_key;
    std::string start, success_line, message, error_line, task_failure_line;
};

std::vector<CommandCase> command_cases() {
    return {
        {"print_image_to_thermal", "pngBase64", "Printing image to thermal printer: P",
         "✅ Image printed successfully", "Image printed successfully",
         "❌ Image print failed: ", "❌ Image processing task failed: "},
        {"print_image_to_thermal_printer", "base64Image",
         "Printing base64 image to thermal printer: P",
         "✅ Base64 image printed successfully to thermal printer: P",
         "Image printed successfully to P", "❌ Failed to print base64 image to thermal printer: ",
         "❌ Base64 image processing task failed: "},
        {"print_image_from_url", "imageUrl", "Printing image from URL to thermal printer: P",
         "✅ Image from URL printed successfully to thermal printer: P",
         "Image from URL printed successfully to P",
         "❌ Failed to print image from URL to thermal printer: ",
         "❌ Image from URL processing task failed: "},
        {"print_image_to_80mm_fast_printer", "base64Image",
         "Printing base64 image to 80mm fast printer: P",
         "✅ Base64 image printed successfully to 80mm fast printer: P",
         "Image printed successfully to 80mm fast printer P",
         "❌ Failed to print base64 image to 80mm fast printer: ",
         "❌ Base64 image processing task failed: "}};
}

// True if any line starts with `prefix`; false for no lines.
bool has_prefix_line(const std::vector<std::string>& lines, const std::string& prefix) {
    for (const auto& l : lines)
        if (l.starts_with(prefix)) return true;
    return false;
}

// Each command runs three ways: a good image, a bad one (a 404 for the URL command, "QUJD"
// otherwise), and a transport that throws.
TEST_F(UrlBody, CommandsReplyAndLog) {
    for (const auto& c : command_cases()) {
        const bool url = std::string(c.name) == "print_image_from_url";
        const std::string good = url ? server.url("/logo.png") : png_base64();
        const std::string bad = url ? server.url("/missing") : "QUJD";
        {
            test::StdoutCapture capture;
            RecordingTransport recorder;
            auto r =
                call(recorder.transport(), c.name, {{"printerName", "P"}, {c.image_key, good}});
            ASSERT_TRUE(r) << c.name << ": " << r.error();
            EXPECT_EQ(r->value, reply_success(c.message)) << c.name;
            EXPECT_EQ(capture.lines().front(), c.start);
            EXPECT_EQ(capture.lines().back(), c.success_line);
            EXPECT_EQ(recorder.prints().size(), 1u);
        }
        {
            test::StdoutCapture capture;
            RecordingTransport recorder;
            auto r = call(recorder.transport(), c.name, {{"printerName", "P"}, {c.image_key, bad}});
            // A body failure is still a successful call whose reply carries success false and the
            // error text.
            ASSERT_TRUE(r);
            EXPECT_EQ(r->value["success"], false);
            const std::string error = r->value["error"];
            EXPECT_TRUE(error.starts_with(url ? "Failed to download image: HTTP 404"
                                              : "Failed to load image: "))
                << error;
            EXPECT_EQ(capture.lines().back(), c.error_line + error);
        }
        {
            // A body that ends by an exception is a task failure.
            test::StdoutCapture capture;
            // The exception escapes the body and is reported as a task failure in the reply. Its
            // message ends the error, followed by a quote character.
            const RawTransport throwing = [](const std::string&, std::string_view) -> Status {
                throw std::runtime_error("boom");
            };
            auto r = call(throwing, c.name, {{"printerName", "P"}, {c.image_key, good}});
            ASSERT_TRUE(r);
            EXPECT_EQ(r->value["success"], false);
            const std::string error = r->value["error"];
            EXPECT_TRUE(error.starts_with("Image processing task failed: task ")) << error;
            EXPECT_TRUE(error.ends_with("boom\"")) << error;
            EXPECT_TRUE(has_prefix_line(capture.lines(), c.task_failure_line)) << c.name;
        }
    }
}

TEST(ImageCommands, SuccessLeavesTheBodyAndCommandLinesInTheLog) {
    test::StdoutCapture capture;
    RecordingTransport recorder;
    // The log is cleared first, so only this call's lines are counted.
    clear_log_for_tests();
    auto r = call(recorder.transport(), "print_image_to_thermal",
                  {{"printerName", "P"}, {"pngBase64", png_base64()}});
    ASSERT_TRUE(r);
    int count = 0;
    for (const auto& line : latest_log_lines())
        count += line.ends_with("] ✅ Image printed successfully");
    // The body and the command each log the same success line, so it appears twice.
    EXPECT_EQ(count, 2);
}

// A missing image key or a non-string printer name fails the call with an argument error before
// the handler runs, so nothing is logged and nothing is sent.
TEST(ImageCommands, MissingOrIllTypedArgumentsRejectBeforeLogging) {
    for (const auto& c : command_cases()) {
        test::StdoutCapture capture;
        RecordingTransport recorder;
        auto missing = call(recorder.transport(), c.name, {{"printerName", "P"}});
        ASSERT_FALSE(missing);
        EXPECT_EQ(missing.error(), std::string("invalid args `") + c.image_key + "` for command `" +
                                       c.name + "`: command " + c.name + " missing required key " +
                                       c.image_key);
        auto typed = call(recorder.transport(), c.name, {{"printerName", 5}, {c.image_key, "x"}});
        ASSERT_FALSE(typed);
        EXPECT_TRUE(typed.error().starts_with(
            std::string("invalid args `printerName` for command `") + c.name))
            << typed.error();
        EXPECT_TRUE(capture.lines().empty());
    }
}

}  // namespace
}  // namespace kp
