// Content dispatch: which print path an item takes and what that path is handed.
#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>

#include "core/log.hpp"
#include "printing/content_dispatch.hpp"
#include "test_support.hpp"

namespace kp {
namespace {

using json = nlohmann::json;

// Print paths that remember what they were given and answer with `answer`.
struct RecordingPaths {
    // One recorded invocation. Fields a path does not take stay empty, so whole calls can be
    // compared with `==`.
    struct Call {
        std::string path;
        std::string printer;
        std::string argument;  // URL or text; the payload's compact JSON for renderers
        std::string format;
        bool operator==(const Call&) const = default;
    };
    // `record` appends under this lock, so paths invoked concurrently cannot interleave their
    // pushes into `calls`.
    std::mutex mutex;
    std::vector<Call> calls;
    // Every path returns this value. A default Status is what the success cases get; the error
    // test sets a failure here to check that it is passed through unchanged.
    Status answer;

    void record(Call c) {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(c));
    }

    // Each lambda captures `this`, so the recorder must outlive the returned PrintPaths. Every
    // path records its name and printer and returns `answer`. The kot and receipt paths store
    // `payload.dump()`, so tests compare parsed JSON rather than the original text. The drawer's
    // bool is dropped.
    PrintPaths paths() {
        PrintPaths p;
        p.pdf = [this](const std::string& printer, const std::string& url) {
            record({"pdf", printer, url, ""});
            return answer;
        };
        p.image = [this](const std::string& printer, const std::string& url) {
            record({"image", printer, url, ""});
            return answer;
        };
        p.kot = [this](const std::string& printer, const json& payload, const std::string& f) {
            record({"kot", printer, payload.dump(), f});
            return answer;
        };
        p.receipt = [this](const std::string& printer, const json& payload, const std::string& f) {
            record({"receipt", printer, payload.dump(), f});
            return answer;
        };
        p.text = [this](const std::string& printer, std::string_view text) {
            record({"text", printer, std::string(text), ""});
            return answer;
        };
        p.drawer = [this](const std::string& printer, bool) {
            record({"drawer", printer, "", ""});
            return answer;
        };
        return p;
    }
};

// Builds a text item whose format is thermal56mm; the structured cases check that this format
// reaches the kot and receipt paths unchanged.
PrintJobBatchItem text_item(std::string payload, std::string payload_type = "") {
    PrintJobBatchItem item;
    item.payload = std::move(payload);
    item.content_type = "text";
    item.payload_type = std::move(payload_type);
    item.print_format = "thermal56mm";
    return item;
}

// For example, depth 3 gives "[[[]]]". The cases use it to probe the nesting limit: 127 levels
// still count as JSON and 128 do not.
std::string nested_arrays(int depth) {
    return std::string(static_cast<std::size_t>(depth), '[') +
           std::string(static_cast<std::size_t>(depth), ']');
}

// The cases show the rules. The job's payload_type beats both the payload's own value and its
// keys. A non-string own payload_type is ignored, so structure decides. When both key sets are
// present, KOT wins. Matching is case-sensitive, so "KOT" falls back to structure. Arrays, numbers
// and strings print as text. Trailing data or comments make the payload plain text.
TEST(ContentDispatch, PayloadTypeAndStructureChooseThePath) {
    const std::string kot_keys = R"("header":1,"kot_title":1,"order_info":1,"items":1)";
    const std::string receipt_keys = R"("restaurant":1,"order_info":1,"items":1,"summary":1)";
    struct Case {
        const char* what;
        std::string payload;
        std::string payload_type;
        std::string path;
        std::string line;
    } cases[] = {
        {"own payload_type kot", R"({"payload_type":"kot","items":[]})", "", "kot",
         "📝 Detected payload_type='kot', formatting and printing KOT"},
        {"job's order beats the keys", "{" + kot_keys + "}", "order", "receipt",
         "📝 Detected payload_type='order', formatting and printing Order Receipt"},
        {"order but not JSON", "two eggs, no toast", "order", "text",
         "🖨️ Printing regular text content"},
        {"job's type hides the payload's own", R"({"payload_type":"kot"})", "receipt", "text",
         "📝 JSON detected but not recognized format, printing as text"},
        {"own payload_type not a string: structure", R"({"payload_type":5,)" + receipt_keys + "}",
         "", "receipt", "📝 Detected Order structure (no payload_type), formatting and printing"},
        {"kitchen members all null",
         R"({"header":null,"kot_title":null,"order_info":null,"items":null})", "", "kot",
         "📝 Detected KOT structure (no payload_type), formatting and printing"},
        {"both key sets: kitchen ticket", "{" + kot_keys + R"(,"restaurant":1,"summary":1})", "",
         "kot", "📝 Detected KOT structure (no payload_type), formatting and printing"},
        {"KOT in upper case: structure decides", "{" + receipt_keys + "}", "KOT", "receipt",
         "📝 Detected Order structure (no payload_type), formatting and printing"},
        {"thermal_report prints the JSON text", R"({"a": "b"})", "thermal_report", "text",
         "📝 Detected payload_type='thermal_report', printing as text"},
        {"array", "[1,2]", "", "text",
         "📝 JSON detected but not recognized format, printing as text"},
        {"number", "42", "", "text", "📝 JSON detected but not recognized format, printing as text"},
        {"string", R"("hello")", "", "text",
         "📝 JSON detected but not recognized format, printing as text"},
        {"two objects", R"({"a":1}{"b":2})", "kot", "text",
         "🖨️ Printing regular text content"},
        {"comment", "{} // no", "", "text", "🖨️ Printing regular text content"},
        {"127 levels is JSON", nested_arrays(127), "", "text",
         "📝 JSON detected but not recognized format, printing as text"},
        {"128 levels is not", nested_arrays(128), "", "text",
         "🖨️ Printing regular text content"},
    };
    // A fresh recorder and capture are made per case, so calls and output from one case cannot
    // satisfy the next.
    for (const auto& c : cases) {
        RecordingPaths rec;
        test::StdoutCapture out;
        auto item = text_item(c.payload, c.payload_type);
        EXPECT_TRUE(dispatch_print_content(item, "P1", rec.paths())) << c.what;
        ASSERT_EQ(rec.calls.size(), 1u) << c.what;
        EXPECT_EQ(rec.calls[0].path, c.path) << c.what;
        EXPECT_EQ(rec.calls[0].printer, "P1") << c.what;
        // The text path receives the payload verbatim, even when it is JSON, as in the
        // thermal_report and array cases.
        if (c.path == "text") {
            EXPECT_EQ(rec.calls[0].argument, c.payload) << c.what;
        }
        if (c.path == "kot" || c.path == "receipt") {
            // The comparison is on parsed values, because the recorded argument is a compact dump
            // and the input may differ in spacing or key order.
            EXPECT_EQ(json::parse(rec.calls[0].argument), json::parse(c.payload)) << c.what;
            EXPECT_EQ(rec.calls[0].format, "thermal56mm") << c.what;
        }
        EXPECT_TRUE(out.contains(c.line)) << c.what;
    }
}

TEST(ContentDispatch, KindsAndTheirLines) {
    // The URL is 19 + 120 + 4 = 143 characters, longer than the 100-character preview, so stdout
    // shows the first 100 characters followed by "...".
    const std::string url = "http://127.0.0.1:1/" + std::string(120, 'u') + ".png";
    struct Case {
        std::string kind;
        std::string path;
        std::vector<std::string> out;
        std::vector<std::string> log;
    } cases[] = {
        {"pdf",
         "pdf",
         {"🔍 DEBUG: About to match content_type='pdf', payload length=" +
              std::to_string(url.size()),
          "🖨️ Printing PDF from URL: " + url},
         {"🔍 DEBUG: About to match content_type='pdf', payload length=" +
              std::to_string(url.size()),
          "🖨️ Printing PDF from URL: " + url}},
        {"image",
         "image",
         {"🔍 DEBUG: About to match content_type='image', payload length=" +
              std::to_string(url.size()),
          "🖨️ WARNING: Processing as IMAGE - content_type='image', payload: " +
              url.substr(0, 100) + "...",
          "🖨️ Printing image from URL: " + url},
         {"🔍 DEBUG: About to match content_type='image', payload length=" +
              std::to_string(url.size()),
          "🖨️ WARNING: Processing as IMAGE - content_type='image'",
          "🖨️ Printing image from URL: " + url}},
        {"text",
         "text",
         {"🔍 DEBUG: About to match content_type='text', payload length=" +
              std::to_string(url.size()),
          "✅ Processing as TEXT - content_type='text', payload_type from job: 'x', payload "
          "preview: " +
              url.substr(0, 100) + "...",
          "🖨️ Printing regular text content"},
         {"🔍 DEBUG: About to match content_type='text', payload length=" +
              std::to_string(url.size()),
          "✅ Processing as TEXT - content_type='text', payload_type: 'x'",
          "🖨️ Printing regular text content"}},
    };
    // For each kind, stdout and the log carry the same lines, except that the log's processing
    // line drops the payload preview, and the text line says "payload_type from job" only on
    // stdout.
    for (const auto& c : cases) {
        RecordingPaths rec;
        // The log is cleared first, so `latest_log_lines` returns only this dispatch's lines.
        clear_log_for_tests();
        test::StdoutCapture out;
        PrintJobBatchItem item;
        item.payload = url;
        item.content_type = c.kind;
        item.payload_type = "x";
        EXPECT_TRUE(dispatch_print_content(item, "P", rec.paths()));
        ASSERT_EQ(rec.calls.size(), 1u);
        // URL paths get the payload as their argument and no format.
        EXPECT_EQ(rec.calls[0], (RecordingPaths::Call{c.path, "P", url, ""}));
        EXPECT_EQ(out.lines(), c.out);
        auto logged = latest_log_lines();
        ASSERT_EQ(logged.size(), c.log.size()) << c.kind;
        // Logged lines carry a prefix ending in "] ", so only the suffix is compared.
        for (std::size_t i = 0; i < logged.size(); ++i)
            EXPECT_TRUE(logged[i].ends_with("] " + c.log[i])) << logged[i];
    }
}

// content_type is matched exactly: "PDF", "Text", empty and unknown kinds reach no path, fail with
// the same message, and print only the debug match line.
TEST(ContentDispatch, UnknownKindsPrintNothing) {
    for (std::string kind : {"PDF", "Text", "", "html"}) {
        RecordingPaths rec;
        test::StdoutCapture out;
        PrintJobBatchItem item = text_item("hello");
        item.content_type = kind;
        EXPECT_EQ(dispatch_print_content(item, "P", rec.paths()),
                  Status(fail("No valid content found to print")));
        EXPECT_TRUE(rec.calls.empty());
        EXPECT_EQ(out.lines().size(), 1u) << kind;  // only the match line
    }
}

// A path that returns a failure is passed through unchanged. A path that throws becomes an error
// that starts with the kind's prefix followed by "task " and ends with the exception text followed
// by a closing quote.
TEST(ContentDispatch, ErrorsPassThroughAndBodiesThatThrowAreNamed) {
    struct Case {
        std::string kind;
        std::string payload;
        std::string prefix;
    } cases[] = {
        {"pdf", "http://h/a.pdf", "PDF printing task failed: "},
        {"image", "http://h/a.png", "Image printing task failed: "},
        {"text", R"({"payload_type":"kot"})", "KOT printing task failed: "},
        {"text", R"({"payload_type":"order"})", "Order printing task failed: "},
    };
    // One capture spans the whole loop, only to keep dispatch output off the test's stdout.
    test::StdoutCapture quiet;
    for (const auto& c : cases) {
        PrintJobBatchItem item = text_item(c.payload);
        item.content_type = c.kind;

        RecordingPaths refusing;
        refusing.answer = fail("Print failed: no such queue");
        EXPECT_EQ(dispatch_print_content(item, "P", refusing.paths()),
                  Status(fail("Print failed: no such queue")));

        // This copies the recording paths and then replaces the four that the cases reach; text
        // and drawer keep recording.
        PrintPaths throwing = refusing.paths();
        auto boom = [](auto&&...) -> Status { throw std::runtime_error("renderer broke"); };
        throwing.pdf = boom;
        throwing.image = boom;
        throwing.kot = boom;
        throwing.receipt = boom;
        auto failed = dispatch_print_content(item, "P", throwing);
        ASSERT_FALSE(failed);
        EXPECT_TRUE(failed.error().starts_with(c.prefix + "task ")) << failed.error();
        EXPECT_TRUE(failed.error().ends_with("renderer broke\"")) << failed.error();
    }
}

// The cases show the rules. A non-empty job type wins. Otherwise the payload's own payload_type is
// used if it is a string, kept verbatim, leading space included. A non-string value, a non-object
// document or unparseable text gives an empty type.
TEST(ContentDispatch, PayloadTypeInForce) {
    struct Case {
        std::string item_type;
        std::string payload;
        std::string want;
    } cases[] = {
        {"", R"({"payload_type":"order"})", "order"},
        {"x", R"({"payload_type":"order"})", "x"},
        {"", R"({"payload_type":5})", ""},
        {"", R"(["payload_type"])", ""},
        {"", "not json", ""},
        {"", R"({"payload_type":" kot"})", " kot"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(payload_type_in_force(c.item_type, *read_payload_document(c.payload)), c.want)
            << c.payload;
}

}  // namespace
}  // namespace kp
