// Routing of a poll's jobs to local printers, driven without a spooler.
#include <gtest/gtest.h>

#include <map>

#include "core/log.hpp"
#include "routing/job_routing.hpp"
#include "test_support.hpp"

namespace kp {
namespace {

using json = nlohmann::json;

// Rows are assigned only when some are given. Otherwise additionalPrinterMappings keeps the Config
// default, which is what the "nothing configured" cases rely on.
Config mapped(json mappings, std::vector<AdditionalPrinterMapping> rows = {}) {
    Config c;
    c.printerMappings = std::move(mappings);
    if (!rows.empty()) c.additionalPrinterMappings = std::move(rows);
    return c;
}

// Every printer is there unless named in `missing`; every check is remembered.
struct Availability {
    // Names that the check reports as not available.
    std::vector<std::string> missing;
    // Every name the check was asked about, in call order and with repeats. This shows which
    // printers routing looked up, and how many times.
    std::vector<std::string> asked;
    // The lambda captures this, so the Availability object must outlive every route() call that
    // uses the check.
    AvailabilityCheck check() {
        // A missing printer gives a successful Result holding false. This is kept apart from a
        // check that fails outright, which the CheckThatCannotRunStopsEverything test shows ends
        // routing.
        return [this](std::string_view p) -> Result<bool> {
            asked.emplace_back(p);
            for (const auto& m : missing)
                if (m == p) return false;
            return true;
        };
    }
};

struct Routed {
    Status status;
    PollTally tally;
    BatchMap batches;
};

// route_jobs fills the tally and the batches through its reference arguments and returns only the
// status. This wrapper collects all three for the assertions.
Routed route(const json& jobs, const Config& settings, AvailabilityCheck check) {
    Routed r;
    r.status = route_jobs(jobs, settings, check, r.tally, r.batches);
    return r;
}

// Blank means whitespace, including Unicode spaces. A string path's kind comes from how the whole
// string ends, so a trailing query or space makes it text. Object payloads are serialised
// compactly with their keys sorted, as in {"a":…,"b":1}. Anything other than a non-blank string or
// an object falls back to image_path.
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
    // Output is captured because choose_payload prints a line for each decision, as the next test
    // checks.
    test::StdoutCapture quiet;
    for (const auto& c : cases) {
        auto chosen = choose_payload(c.job);
        ASSERT_EQ(chosen.has_value(), c.payload.has_value()) << c.what;
        if (!chosen) continue;
        EXPECT_EQ(chosen->payload, *c.payload) << c.what;
        EXPECT_EQ(chosen->content_type, c.kind) << c.what;
    }
}

// Each printed line must also appear in the log, word for word, after the log's "] " prefix.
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
        // The log is cleared before each case, so latest_log_lines holds only that case's lines.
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

// Trace of the first case. The mapping entry gives POS80. The rows for "Kitchen" then give POS80
// again, nothing for the empty name, and Bar, which yields POS80, POS80, Bar. The "kitchen" row
// matches only the lower-case name.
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
    // A non-object mapping contributes nothing, but the rows still apply. Only rows with a
    // non-empty printer name count.
    for (const auto& c : cases)
        EXPECT_EQ(resolve_local_printers(c.settings, c.name), c.want) << c.what;
}

// The preview takes at most max bytes and backs off to a character boundary. Trace: with 49 'a'
// bytes followed by é, é fills bytes 49–50, so a 50-byte cut would split it and the preview stops
// at 49. With 48 'a' bytes, é ends exactly at 50, so the cut stays at 50. A three-byte € starting
// at byte 98 with max 100 falls back to 98.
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

// Every skip produces one "skipped" record with a reason, adds no batch and never calls the
// availability check. A missing mappings value gives its own reason. An empty or non-object
// mappings value gives the per-printer "Empty mapping" reason.
TEST(RouteJobs, SkippedJobsAndTheirReasons) {
    const json printer = {{"name", "Kitchen"}};
    struct Case {
        const char* what;
        json job;
        Config settings;
        std::string reason;
    } cases[] = {
        {"no payload",
         {{"id", 1}, {"printer", printer}},
         mapped({{"Kitchen", "P"}}),
         "No payload in job"},
        {"a bare number", json(3), mapped({{"Kitchen", "P"}}), "No payload in job"},
        {"empty printer object",
         {{"payload_data", "x"}, {"printer", json::object()}},
         mapped({{"Kitchen", "P"}}),
         "No printer name in job"},
        {"name not a string",
         {{"payload_data", "x"}, {"printer", {{"name", 4}}}},
         mapped({{"Kitchen", "P"}}),
         "No printer name in job"},
        {"empty mappings object",
         {{"payload_data", "x"}, {"printer", printer}},
         mapped(json::object()),
         "Empty mapping for API printer: Kitchen"},
        {"mappings of another type",
         {{"payload_data", "x"}, {"printer", printer}},
         mapped(false),
         "Empty mapping for API printer: Kitchen"},
        {"no mappings",
         {{"payload_data", "x"}, {"printer", printer}},
         Config{},
         "No printer mappings configured"},
    };
    test::StdoutCapture quiet;
    for (const auto& c : cases) {
        Availability a;
        auto r = route(json::array({c.job}), c.settings, a.check());
        ASSERT_TRUE(r.status) << c.what;
        ASSERT_EQ(r.tally.records.size(), 1u) << c.what;
        // A job that is not an object, or that has no id, is recorded with a null job_id.
        json id = c.job.is_object() && c.job.contains("id") ? c.job["id"] : json(nullptr);
        EXPECT_EQ(r.tally.records[0],
                  (json{{"job_id", id}, {"status", "skipped"}, {"reason", c.reason}}))
            << c.what;
        EXPECT_EQ(r.tally.skipped, 1) << c.what;
        EXPECT_TRUE(r.batches.empty()) << c.what;
        EXPECT_TRUE(a.asked.empty()) << c.what;
    }
}

// Trace: the mapping gives Missing, and the rows give Second and POS80. Availability is asked in
// that order. Missing becomes a failed record, and the other two each get a batch. A payload_type
// that is not a string becomes "". A print_format that is not a string becomes "thermal80mm".
TEST(RouteJobs, UnavailablePrintersAndRepeats) {
    const json job = {{"id", "A7"},
                      {"payload_data", "hello"},
                      {"payload_type", 3},
                      {"printer", {{"name", "Kitchen"}, {"print_format", 56}}}};
    const std::vector<AdditionalPrinterMapping> rows = {{"Kitchen", "Second"},
                                                        {"Kitchen", "POS80"}};
    test::StdoutCapture out;
    clear_log_for_tests();

    // The first is missing, the others print; POS80 comes twice.
    Availability a;
    a.missing = {"Missing"};
    auto r = route(json::array({job}), mapped({{"Kitchen", "Missing"}}, rows), a.check());
    ASSERT_TRUE(r.status);
    EXPECT_EQ(a.asked, (std::vector<std::string>{"Missing", "Second", "POS80"}));
    ASSERT_EQ(r.tally.records.size(), 1u);
    EXPECT_EQ(r.tally.records[0], (json{{"job_id", "A7"},
                                        {"status", "failed"},
                                        {"error", "Printer 'Missing' is not available"},
                                        {"printer_name", "Missing"}}));
    EXPECT_TRUE(out.contains("⚠️ Printer 'Missing' is not available, skipping for this job"));
    ASSERT_EQ(r.batches.batches().size(), 2u);
    // Second comes first because batches keep the order in which routing created them.
    EXPECT_EQ(r.batches.batches()[0].first, "Second");
    const auto& item = r.batches.batches()[0].second.at(0);
    EXPECT_EQ(item.payload, "hello");
    EXPECT_EQ(item.content_type, "text");
    EXPECT_EQ(item.payload_type, "");             // not a string
    EXPECT_EQ(item.print_format, "thermal80mm");  // not a string
    EXPECT_EQ(item.job, job);

    // Repeats: a mapping entry and a row naming the same printer.
    Availability b;
    // Both the entry and the row name POS80. Availability is asked twice, with no caching, and one
    // batch gets two copies of the item.
    auto twice = route(json::array({job}), mapped({{"Kitchen", "POS80"}}, {{"Kitchen", "POS80"}}),
                       b.check());
    ASSERT_EQ(twice.batches.batches().size(), 1u);
    EXPECT_EQ(twice.batches.batches()[0].second.size(), 2u);
    EXPECT_EQ(b.asked.size(), 2u);
    EXPECT_TRUE(twice.tally.records.empty());

    // None available: one record per printer, then one for the service printer.
    Availability none;
    // With all three missing, there are three per-printer failures plus one final "No available
    // printer" record for Kitchen, so four failures in all.
    none.missing = {"Missing", "Second", "POS80"};
    auto nothing = route(json::array({job}), mapped({{"Kitchen", "Missing"}}, rows), none.check());
    ASSERT_EQ(nothing.tally.records.size(), 4u);
    EXPECT_EQ(nothing.tally.records[3],
              (json{{"job_id", "A7"},
                    {"status", "failed"},
                    {"error", "No available printer for API printer: Kitchen"},
                    {"printer_name", "Kitchen"}}));
    EXPECT_EQ(nothing.tally.failed, 4);
}

// The second S0 job joins the first batch instead of opening a new one. An empty print_format
// string is kept, unlike one that is not a string, which is defaulted.
TEST(RouteJobs, BatchesKeepTheOrderTheyWereCreatedIn) {
    // Names chosen so that neither sorted nor hashed order matches creation order.
    const std::vector<std::string> printers = {"zeta", "Alpha", "mid", "B"};
    json jobs = json::array();
    json mappings = json::object();
    for (std::size_t i = 0; i < printers.size(); ++i) {
        mappings["S" + std::to_string(i)] = printers[i];
        jobs.push_back({{"payload_data", "j" + std::to_string(i)},
                        {"printer", {{"name", "S" + std::to_string(i)}, {"print_format", ""}}}});
    }
    jobs.push_back({{"payload_data", "again"}, {"printer", {{"name", "S0"}}}});
    test::StdoutCapture quiet;
    Availability a;
    auto r = route(jobs, mapped(mappings), a.check());
    std::vector<std::string> order;
    for (const auto& [name, items] : r.batches.batches()) order.push_back(name);
    EXPECT_EQ(order, printers);
    EXPECT_EQ(r.batches.batches()[0].second.size(), 2u);
    EXPECT_EQ(r.batches.batches()[1].second[0].print_format, "");  // an empty string stays
}

TEST(RouteJobs, CheckThatCannotRunStopsEverything) {
    json jobs = {{{"payload_data", "a"}, {"printer", {{"name", "K"}}}},
                 {{"payload_data", "b"}, {"printer", {{"name", "K"}}}}};
    test::StdoutCapture quiet;
    int calls = 0;
    PollTally tally;
    BatchMap batches;
    // The check fails on its first call, so route_jobs returns that failure at once. Job "b" is
    // never checked, which is why the call count stays at 1.
    auto status = route_jobs(
        jobs, mapped({{"K", "P"}}),
        [&](std::string_view) -> Result<bool> {
            ++calls;
            return fail("spooler unreachable");
        },
        tally, batches);
    EXPECT_EQ(status, Status(fail("spooler unreachable")));
    EXPECT_EQ(calls, 1);
}

// The 60-byte payload is previewed as its first 50 bytes plus "...". The bare number json(1) has
// no payload. The log holds the same six lines, but the validation header has no "===" markers and
// the batch line has no preview.
TEST(RouteJobs, LinesOfOneJob) {
    const std::string payload = std::string(60, 'x');
    json jobs = {{{"payload_data", payload}, {"printer", {{"name", "K"}}}}, json(1)};
    clear_log_for_tests();
    test::StdoutCapture out;
    Availability a;
    route(jobs, mapped({{"K", "P"}}), a.check());
    const std::vector<std::string> want = {
        "=== Validating job 1 of 2 ===",
        "✅ Using payload_data (string) - PRIORITY over image_path",
        "✅ Using payload_data - content_type: 'text'",
        "📦 Adding job to batch - payload length: 60, content_type: 'text', payload_type: '', "
        "print_format: 'thermal80mm', payload preview: " +
            std::string(50, 'x') + "...",
        "=== Validating job 2 of 2 ===",
        "❌ No payload found in job",
    };
    EXPECT_EQ(out.lines(), want);
    auto logged = latest_log_lines();
    ASSERT_EQ(logged.size(), 6u);
    EXPECT_TRUE(logged[0].ends_with("] Validating job 1 of 2"));
    EXPECT_TRUE(logged[3].ends_with(
        "] 📦 Adding job to batch - payload length: 60, content_type: 'text', payload_type: '', "
        "print_format: 'thermal80mm'"));
}

// Both of job 0's items, one on P and one on Q, must share a single parsed document. A string
// payload that holds JSON is parsed into a value, and an object payload is stored as it is. Batch
// P comes before Q because the mapping entry is resolved before the row.
TEST(RouteJobs, TextPayloadIsReadOnceForAllItsPrinters) {
    json jobs = {{{"payload_data", R"({"a":1})"}, {"printer", {{"name", "K"}}}},
                 {{"payload_data", {{"b", 2}}}, {"printer", {{"name", "K"}}}},
                 {{"image_path", "http://h/x.png"}, {"printer", {{"name", "K"}}}}};
    test::StdoutCapture quiet;
    Availability a;
    auto r = route(jobs, mapped({{"K", "P"}}, {{"K", "Q"}}), a.check());
    const auto& p = r.batches.batches()[0].second;
    const auto& q = r.batches.batches()[1].second;
    ASSERT_EQ(p.size(), 3u);
    EXPECT_EQ(p[0].document.get(), q[0].document.get());
    ASSERT_TRUE(p[0].document && p[0].document->is_json);
    EXPECT_EQ(p[0].document->value, (json{{"a", 1}}));
    EXPECT_EQ(p[1].document->value, (json{{"b", 2}}));
    EXPECT_EQ(p[2].document, nullptr);  // URLs are not read as JSON
}

}  // namespace
}  // namespace kp
