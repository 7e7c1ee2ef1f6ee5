// Routing of a pulled job, as a value: what it prints, on which local printers, or why not.
#include <gtest/gtest.h>

#include <optional>

#include "core/log.hpp"
#include "routing/job_routing.hpp"
#include "test_support.hpp"

namespace kp {
namespace {

using json = nlohmann::json;

// Takes mappings as any JSON so that non-object cases can be tested. Additional rows are set only
// when some are given, otherwise the Config keeps its default.
Config mapped(json mappings, std::vector<AdditionalPrinterMapping> rows = {}) {
    Config c;
    c.printerMappings = std::move(mappings);
    if (!rows.empty()) c.additionalPrinterMappings = std::move(rows);
    return c;
}

// String payload_data that is not blank wins, untrimmed. Blank strings, null and empty arrays fall
// back to image_path, but an empty object does not. Objects are dumped compact with keys in
// ascending order. The kind comes from the path's ending, ignoring case. Anything after the
// extension, such as a query or a space, makes it text. A blank path (including U+3000 and
// U+00A0), a non-string path or a job that is not an object gives no payload.
TEST(PayloadChoice, PayloadAndKindByJobFields) {
    struct Case {
        const char* what;
        json job;
        std::optional<std::string> payload;  // none: no payload
        std::string kind;
    } cases[] = {
        {"string payload_data, untrimmed",
         {{"payload_data", "  hi  "}, {"image_path", "x.png"}},
         "  hi  ",
         "text"},
        {"blank payload_data falls back to an upper-case PNG path",
         {{"payload_data", "   "}, {"image_path", "http://h/A.PNG"}},
         "http://h/A.PNG",
         "image"},
        {"a query after .png is text",
         {{"image_path", "http://h/a.png?x=1"}},
         "http://h/a.png?x=1",
         "text"},
        {"pdf ending", {{"image_path", "http://h/menu.Pdf"}}, "http://h/menu.Pdf", "pdf"},
        {"pdf followed by a space is text",
         {{"image_path", "http://h/a.pdf "}},
         "http://h/a.pdf ",
         "text"},
        {"jpeg", {{"image_path", "x.jpeg"}}, "x.jpeg", "image"},
        {"webp", {{"image_path", "x.webp"}}, "x.webp", "image"},
        {"empty object payload", {{"payload_data", json::object()}}, "{}", "text"},
        {"object payload written compact, keys ascending",
         {{"payload_data", {{"b", 1}, {"a", {{"é", "x"}}}}}},
         R"({"a":{"é":"x"},"b":1})",
         "text"},
        {"empty array falls back",
         {{"payload_data", json::array()}, {"image_path", "a.gif"}},
         "a.gif",
         "image"},
        {"null falls back", {{"payload_data", nullptr}, {"image_path", "a.bmp"}}, "a.bmp", "image"},
        {"number and no path: nothing", {{"payload_data", 5}}, std::nullopt, ""},
        {"blank path: nothing", {{"image_path", " \t"}}, std::nullopt, ""},
        {"unicode blank path: nothing", {{"image_path", "\u3000\u00a0"}}, std::nullopt, ""},
        {"path not a string", {{"image_path", 3}}, std::nullopt, ""},
        {"a job that is a number", json(7), std::nullopt, ""},
    };
    // choose_payload prints its decisions; the capture keeps them off the test output.
    test::StdoutCapture quiet;
    for (const auto& c : cases) {
        auto chosen = choose_payload(c.job);
        ASSERT_EQ(chosen.has_value(), c.payload.has_value()) << c.what;
        if (!chosen) continue;
        EXPECT_EQ(chosen->payload, *c.payload) << c.what;
        EXPECT_EQ(chosen->content_type, c.kind) << c.what;
    }
}

// Every line goes to stdout and to the log, where it follows a prefix ending in "] ". The log is
// cleared before each case so latest_log_lines holds only that case. An empty string with a path
// gives two lines: the empty warning, then the fallback.
TEST(PayloadChoice, LinesSayWhichFieldWasUsed) {
    struct Case {
        json job;
        std::vector<std::string> lines;
    } cases[] = {
        {{{"payload_data", "x"}},
         {"✅ Using payload_data (string) - PRIORITY over image_path",
          "✅ Using payload_data - content_type: 'text'"}},
        {{{"payload_data", ""}, {"image_path", "a.pdf"}},
         {"⚠️ payload_data string is empty, will try image_path",
          "📝 payload_data is null/empty/invalid, using image_path as fallback"}},
        {{{"payload_data", nullptr}}, {"⚠️ payload_data is null, will try image_path"}},
        {{{"payload_data", true}},
         {"⚠️ payload_data is not a string or object, will try image_path"}},
        {{{"image_path", "a"}},
         {"📝 payload_data is null/empty/invalid, using image_path as fallback"}},
    };
    for (const auto& c : cases) {
        clear_log_for_tests();
        test::StdoutCapture out;
        choose_payload(c.job);
        EXPECT_EQ(out.lines(), c.lines) << c.job.dump();
        auto logged = latest_log_lines();
        ASSERT_EQ(logged.size(), c.lines.size());
        for (std::size_t i = 0; i < logged.size(); ++i)
            EXPECT_TRUE(logged[i].ends_with("] " + c.lines[i])) << logged[i];
    }
}

// The mapping entry comes first: a non-empty string, or an object's string printerName. Rows with
// exactly the same service name follow in row order, skipping empty local names and keeping
// repeats. Here that is POS80, POS80 and Bar. A mapping that is not an object is ignored, but the
// rows still apply.
TEST(ResolveLocalPrinters, MappingEntriesRowsAndRepeats) {
    const std::vector<AdditionalPrinterMapping> rows = {
        {"Kitchen", "POS80"}, {"kitchen", "Lower"}, {"Kitchen", ""}, {"Kitchen", "Bar"}};
    struct Case {
        const char* what;
        Config settings;
        std::string name;
        std::vector<std::string> want;
    } cases[] = {
        {"string entry, then rows in order, repeats kept",
         mapped({{"Kitchen", "POS80"}}, rows),
         "Kitchen",
         {"POS80", "POS80", "Bar"}},
        {"object entry",
         mapped({{"Kitchen", {{"printerName", "K1"}, {"kitchen", "x"}}}}),
         "Kitchen",
         {"K1"}},
        {"object without a usable printerName",
         mapped({{"Kitchen", {{"printerName", 5}}}}),
         "Kitchen",
         {}},
        {"empty string entry", mapped({{"Kitchen", ""}}), "Kitchen", {}},
        {"null, number, array entries", mapped({{"A", nullptr}, {"B", 1}, {"C", {"x"}}}), "B", {}},
        {"mappings not an object, rows still apply",
         mapped(json::array({"Kitchen"}), rows),
         "Kitchen",
         {"POS80", "Bar"}},
        {"case-sensitive alias", mapped(json::object(), rows), "kitchen", {"Lower"}},
        {"empty service name is a name", mapped({{"", "P"}}), "", {"P"}},
        {"nothing configured", Config{}, "Kitchen", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(resolve_local_printers(c.settings, c.name), c.want) << c.what;
}

// The cut is at max bytes, backed off to the start of a UTF-8 character. With 49 'a's, é takes
// bytes 49–50, so a 50-byte cut keeps 49. With 48 'a's it ends at 50 and all 50 are kept. A € at
// bytes 98–100 with max 100 leaves 98.
TEST(PayloadPreview, CutsOnWholeCharacters) {
    const std::string two = "\xC3\xA9";  // é
    struct Case {
        std::string payload;
        std::size_t max;
        std::size_t want;
    } cases[] = {
        {std::string(49, 'a') + two + std::string(9, 'b'), 50, 49},   // 50th/51st one character
        {std::string(48, 'a') + two + std::string(10, 'b'), 50, 50},  // ends right after it
        {std::string(50, 'a'), 50, 50},
        {std::string(99, 'a') + two + std::string(49, 'c'), 100, 99},
        {std::string(100, 'a'), 100, 100},
        {std::string(98, 'a') + "\xE2\x82\xAC" + "z", 100, 98},  // inside a three-byte one
    };
    for (const auto& c : cases)
        EXPECT_EQ(payload_preview(c.payload, c.max), c.payload.substr(0, c.want))
            << c.payload.size();
}

// A missing payload or printer name is a Skip. Missing, empty or non-object mappings are a Wait. A
// bare number fails on the payload first. A decision that does not print carries no printers, and
// its reason is also the last line printed.
TEST(DecideRoute, JobsThatDoNotPrintAndWhy) {
    const json printer = {{"name", "Kitchen"}};
    struct Case {
        const char* what;
        json job;
        Config settings;
        RouteDecision::Kind kind;
        std::string reason;
        std::string line;  // the last line it prints
    } cases[] = {
        {"no payload",
         {{"id", 1}, {"printer", printer}},
         mapped({{"Kitchen", "P"}}),
         RouteDecision::Skip,
         "No payload in job",
         "❌ No payload found in job"},
        {"a bare number", json(3), mapped({{"Kitchen", "P"}}), RouteDecision::Skip,
         "No payload in job", "❌ No payload found in job"},
        {"empty printer object",
         {{"payload_data", "x"}, {"printer", json::object()}},
         mapped({{"Kitchen", "P"}}),
         RouteDecision::Skip,
         "No printer name in job",
         "❌ No printer name found in job"},
        {"name not a string",
         {{"payload_data", "x"}, {"printer", {{"name", 4}}}},
         mapped({{"Kitchen", "P"}}),
         RouteDecision::Skip,
         "No printer name in job",
         "❌ No printer name found in job"},
        // Unmapped jobs are kept until a mapping is made.
        {"empty mappings object",
         {{"payload_data", "x"}, {"printer", printer}},
         mapped(json::object()),
         RouteDecision::Wait,
         "Empty mapping for API printer: Kitchen",
         "❌ Empty mapping for API printer: Kitchen"},
        {"mappings of another type",
         {{"payload_data", "x"}, {"printer", printer}},
         mapped(false),
         RouteDecision::Wait,
         "Empty mapping for API printer: Kitchen",
         "❌ Empty mapping for API printer: Kitchen"},
        {"no mappings",
         {{"payload_data", "x"}, {"printer", printer}},
         Config{},
         RouteDecision::Wait,
         "No printer mappings configured",
         "❌ No printer mappings configured"},
    };
    for (const auto& c : cases) {
        test::StdoutCapture out;
        RouteDecision d = decide_route(c.job, c.settings);
        EXPECT_EQ(d.kind, c.kind) << c.what;
        EXPECT_EQ(d.reason, c.reason) << c.what;
        EXPECT_TRUE(d.printers.empty()) << c.what;
        ASSERT_FALSE(out.lines().empty()) << c.what;
        EXPECT_EQ(out.lines().back(), c.line) << c.what;
    }
}

// Printers are the mapping entry then the matching rows. A non-string payload_type becomes empty,
// and a non-string print_format becomes thermal80mm. The whole job is kept on the item.
TEST(DecideRoute, ItemAndPrintersOfAJobThatPrints) {
    const json job = {{"id", "A7"},
                      {"payload_data", "hello"},
                      {"payload_type", 3},
                      {"printer", {{"name", "Kitchen"}, {"print_format", 56}}}};
    const std::vector<AdditionalPrinterMapping> rows = {{"Kitchen", "Second"},
                                                        {"Kitchen", "POS80"}};
    test::StdoutCapture quiet;
    RouteDecision d = decide_route(job, mapped({{"Kitchen", "First"}}, rows));
    ASSERT_EQ(d.kind, RouteDecision::Print);
    EXPECT_EQ(d.service_name, "Kitchen");
    EXPECT_EQ(d.printers, (std::vector<std::string>{"First", "Second", "POS80"}));
    EXPECT_EQ(d.item.payload, "hello");
    EXPECT_EQ(d.item.content_type, "text");
    EXPECT_EQ(d.item.payload_type, "");             // not a string
    EXPECT_EQ(d.item.print_format, "thermal80mm");  // not a string
    EXPECT_EQ(d.item.job, job);

    // Repeats: a mapping entry and a row naming the same printer give it twice.
    auto twice = decide_route(job, mapped({{"Kitchen", "POS80"}}, {{"Kitchen", "POS80"}}));
    EXPECT_EQ(twice.printers, (std::vector<std::string>{"POS80", "POS80"}));

    // An empty print format stays empty.
    json blank = job;
    blank["printer"]["print_format"] = "";
    EXPECT_EQ(decide_route(blank, mapped({{"Kitchen", "P"}})).item.print_format, "");
}

// batches() lists printers in first-add order. Adding to a printer already present appends to its
// list instead of making a second entry.
TEST(BatchMap, BatchesKeepTheOrderTheyWereCreatedIn) {
    // Names chosen so that neither sorted nor hashed order matches creation order.
    const std::vector<std::string> printers = {"zeta", "Alpha", "mid", "B"};
    BatchMap batches;
    for (std::size_t i = 0; i < printers.size(); ++i) {
        PrintJobBatchItem item;
        item.payload = "j" + std::to_string(i);
        batches.add(printers[i], item);
    }
    PrintJobBatchItem again;
    again.payload = "again";
    batches.add("zeta", again);
    std::vector<std::string> order;
    for (const auto& [name, items] : batches.batches()) order.push_back(name);
    EXPECT_EQ(order, printers);
    ASSERT_EQ(batches.batches()[0].second.size(), 2u);
    EXPECT_EQ(batches.batches()[0].second[1].payload, "again");
}

// On stdout the preview is the first 50 characters plus "..."; the logged line stops before the
// preview. The number job adds only its one failure line, so four lines are logged in all.
TEST(DecideRoute, LinesOfOneJob) {
    const std::string payload = std::string(60, 'x');
    clear_log_for_tests();
    test::StdoutCapture out;
    decide_route({{"payload_data", payload}, {"printer", {{"name", "K"}}}}, mapped({{"K", "P"}}));
    decide_route(json(1), mapped({{"K", "P"}}));
    const std::vector<std::string> want = {
        "✅ Using payload_data (string) - PRIORITY over image_path",
        "✅ Using payload_data - content_type: 'text'",
        "📦 Adding job to batch - payload length: 60, content_type: 'text', payload_type: '', "
        "print_format: 'thermal80mm', payload preview: " +
            std::string(50, 'x') + "...",
        "❌ No payload found in job",
    };
    EXPECT_EQ(out.lines(), want);
    auto logged = latest_log_lines();
    ASSERT_EQ(logged.size(), 4u);
    EXPECT_TRUE(logged[2].ends_with(
        "] 📦 Adding job to batch - payload length: 60, content_type: 'text', payload_type: '', "
        "print_format: 'thermal80mm'"));
    EXPECT_TRUE(logged[3].ends_with("] ❌ No payload found in job"));
}

// A text payload is read once, when the job is routed; the one item goes to all its printers.
TEST(DecideRoute, TextPayloadIsReadOnceForAllItsPrinters) {
    const Config settings = mapped({{"K", "P"}}, {{"K", "Q"}});
    test::StdoutCapture quiet;
    auto text =
        decide_route({{"payload_data", R"({"a":1})"}, {"printer", {{"name", "K"}}}}, settings);
    EXPECT_EQ(text.printers, (std::vector<std::string>{"P", "Q"}));
    ASSERT_TRUE(text.item.document && text.item.document->is_json);
    EXPECT_EQ(text.item.document->value, (json{{"a", 1}}));
    auto object =
        decide_route({{"payload_data", {{"b", 2}}}, {"printer", {{"name", "K"}}}}, settings);
    ASSERT_TRUE(object.item.document && object.item.document->is_json);
    EXPECT_EQ(object.item.document->value, (json{{"b", 2}}));
    auto not_json =
        decide_route({{"payload_data", "two eggs"}, {"printer", {{"name", "K"}}}}, settings);
    ASSERT_TRUE(not_json.item.document);
    EXPECT_FALSE(not_json.item.document->is_json);
    auto url =
        decide_route({{"image_path", "http://h/x.png"}, {"printer", {{"name", "K"}}}}, settings);
    EXPECT_EQ(url.item.document, nullptr);  // URLs are not read as JSON
}

}  // namespace
}  // namespace kp
