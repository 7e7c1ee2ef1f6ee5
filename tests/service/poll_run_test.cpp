// The print run: bounds, drawer, status reports (over loopback) and records.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include "core/log.hpp"
#include "local_server.hpp"
#include "printer/print_transport.hpp"
#include "printing/deliveries.hpp"
#include "recording_server.hpp"
#include "test_support.hpp"

namespace kp {
namespace {

using json = nlohmann::json;
using test::CannedResponse;
using test::RecordedRequest;
using test::RecordingServer;

// Print paths that succeed (or fail with `error`) and remember the printers they printed on.
struct Printed {
    // Guards events, because a print path may be called from a thread other than the test's.
    std::mutex mutex;
    std::vector<std::string> events;  // "kot@P", "text@P", "drawer1@P"
    std::optional<std::string> error;

    // The event is recorded before the error is returned, so a failing print still shows up in
    // events.
    Status note(std::string e) {
        std::lock_guard lock(mutex);
        events.push_back(std::move(e));
        // Setting error after the paths are built makes every later print fail with that text. The
        // drawer path ignores it.
        if (error) return fail(*error);
        return {};
    }
    // Each path records only "kind@printer" and ignores the content, which is enough for the tests
    // to see which path ran and where.
    PrintPaths paths() {
        PrintPaths p;
        p.pdf = [this](const std::string& pr, const std::string&) { return note("pdf@" + pr); };
        p.image = [this](const std::string& pr, const std::string&) { return note("image@" + pr); };
        p.kot = [this](const std::string& pr, const json&, const std::string&) {
            return note("kot@" + pr);
        };
        p.receipt = [this](const std::string& pr, const json&, const std::string&) {
            return note("receipt@" + pr);
        };
        p.text = [this](const std::string& pr, std::string_view) { return note("text@" + pr); };
        // A true pin records as drawer1, and false records as drawer2.
        p.drawer = [this](const std::string& pr, bool pin) {
            std::lock_guard lock(mutex);
            events.push_back(std::string("drawer") + (pin ? "1" : "2") + "@" + pr);
            return Status{};
        };
        return p;
    }
};

// Builds a text item with the default thermal80mm format. Only the job, payload and kind vary
// between tests.
PrintJobBatchItem item_of(json job, std::string payload = "hello", std::string kind = "text") {
    PrintJobBatchItem item;
    item.payload = std::move(payload);
    item.content_type = std::move(kind);
    item.print_format = "thermal80mm";
    item.job = std::move(job);
    return item;
}

// A default CannedResponse, which the report-outcome test below treats as an accepted report.
CannedResponse ok(const RecordedRequest&) {
    return {};
}

PrintRunSettings run_with(std::string base, std::string key, const Config* settings,
                          PrintPaths paths) {
    PrintRunSettings run;
    run.base_url = std::move(base);
    run.key = std::move(key);
    run.settings = settings;
    run.paths = std::move(paths);
    return run;
}

// Matches a UTC timestamp with a "+00:00" offset and an optional fraction of 3, 6 or 9 digits.
const std::regex kTimestamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)");

// The id is written as JSON and then percent-encoded as a single path segment. Strings keep their
// quotes, so "A7" becomes %22A7%22. A slash, ?, # or ".." can therefore never change the path.
// Non-ASCII text is encoded byte by byte from UTF-8, as in é → %C3%A9.
TEST(JobStatusTarget, IdIsOneEncodedSegment) {
    struct Case {
        json id;
        std::string segment;
    } cases[] = {
        {nullptr, "null"},
        {42, "42"},
        {-7, "-7"},
        {1.5, "1.5"},
        {"A7", "%22A7%22"},
        {"a/b?c#d", "%22a%2Fb%3Fc%23d%22"},
        {"..", "%22..%22"},
        {"é", "%22%C3%A9%22"},
        {"a b%", "%22a%20b%25%22"},
        {{{"k", 1}}, "%7B%22k%22%3A1%7D"},
        {true, "true"},
    };
    for (const auto& c : cases) EXPECT_EQ(job_id_segment(c.id), c.segment) << c.id.dump();
    EXPECT_EQ(job_status_url("http://h:1/x", 42), "http://h:1/x/api/print-jobs/42");
}

// The five items are sent to one printer in order. The job without an id still prints and gets a
// record with a null job_id, but no report is sent for it. That leaves four PATCHes for five
// records.
TEST(PrintRun, ReportsGoToTheTargetsAsSent) {
    RecordingServer service(ok);
    struct Case {
        json job;
        std::optional<std::string> target;  // none: no report
    } cases[] = {
        {json::object(), std::nullopt},
        {{{"id", nullptr}}, "/api/print-jobs/null"},
        {{{"id", 42}}, "/api/print-jobs/42"},
        {{{"id", "A7"}}, "/api/print-jobs/%22A7%22"},
        {{{"id", "x/y?z#w"}}, "/api/print-jobs/%22x%2Fy%3Fz%23w%22"},
    };
    BatchMap batches;
    for (const auto& c : cases) batches.add("P", item_of(c.job));
    Printed printed;
    Config settings;
    PrintRunSettings run = run_with(service.url(), "k", &settings, printed.paths());
    PollTally tally;
    test::StdoutCapture quiet;
    run_print_batches(batches, run, tally);

    std::vector<std::string> targets;
    for (const auto& r : service.requests()) {
        EXPECT_EQ(r.method, "PATCH");
        targets.push_back(r.target);
    }
    std::vector<std::string> want;
    for (const auto& c : cases)
        if (c.target) want.push_back(*c.target);
    EXPECT_EQ(targets, want);
    // A "done" record carries both the payload and its byte length. "hello" has a length of 5.
    ASSERT_EQ(tally.records.size(), 5u);
    EXPECT_EQ(tally.records[0], (json{{"job_id", nullptr},
                                      {"status", "done"},
                                      {"printer_name", "P"},
                                      {"payload_length", 5},
                                      {"payload", "hello"}}));
    EXPECT_EQ(tally.successful, 5);
}

TEST(PrintRun, ReportHeadersAndBodies) {
    RecordingServer service(ok);
    BatchMap batches;
    batches.add("P", item_of({{"id", 1}}));
    Printed printed;
    Config settings;
    PrintRunSettings run = run_with(service.url("///"), "the-key", &settings, printed.paths());
    run.base_url = service.url();
    PollTally tally;
    test::StdoutCapture quiet;
    run_print_batches(batches, run, tally);
    // The same batch is run a second time with every print failing, giving one done report and one
    // failed report.
    printed.error = "Print failed: gone";
    run_print_batches(batches, run, tally);

    auto requests = service.requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& r : requests) {
        std::vector<std::string> names;
        // The three headers must appear in exactly this order among all the request's headers.
        for (const auto& [k, v] : r.headers)
            if (k == "X-KORVANA-KEY" || k == "user-agent" || k == "content-type")
                names.push_back(k);
        EXPECT_EQ(names, (std::vector<std::string>{"X-KORVANA-KEY", "user-agent", "content-type"}));
        EXPECT_EQ(r.header("X-KORVANA-KEY"), "the-key");
        EXPECT_EQ(r.header("content-type"), "application/json");
        EXPECT_EQ(r.header("user-agent"),
                  "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like "
                  "Gecko) Chrome/124.0.0.0 Safari/537.36");
    }
    auto done = json::parse(requests[0].body);
    // The done body has exactly three keys, in alphabetical order: printed_at, then printer, then
    // status. "printed_at" sorts first because '_' comes before 'r'.
    EXPECT_EQ(done.size(), 3u);
    EXPECT_EQ(done["status"], "done");
    EXPECT_EQ(done["printer"], "P");
    EXPECT_TRUE(std::regex_match(done["printed_at"].get<std::string>(), kTimestamp));
    EXPECT_TRUE(requests[0].body.starts_with(R"({"printed_at":")")) << requests[0].body;
    EXPECT_EQ(requests[1].body, R"({"error":"Print failed: gone","status":"failed"})");
    // A failed record has the error but, unlike a done record, no payload_length.
    EXPECT_EQ(tally.records[1], (json{{"job_id", 1},
                                      {"status", "failed"},
                                      {"error", "Print failed: gone"},
                                      {"printer_name", "P"},
                                      {"payload", "hello"}}));
}

// Each report kind is sent to a server that accepts it, one that answers 500 and a port where
// nothing listens. The last case fails at the connection, so only the start of its line is fixed.
TEST(PrintRun, ReportOutcomeLines) {
    RecordingServer accepting(ok);
    RecordingServer refusing([](const RecordedRequest&) {
        CannedResponse r;
        r.status = 500;
        return r;
    });
    const std::string nobody = "http://127.0.0.1:" + std::to_string(test::closed_local_port());
    struct Case {
        ReportKind kind;
        std::string base;
        std::string line;  // the whole line, or its beginning when it ends with ": "
    } cases[] = {
        {ReportKind::Done, accepting.url(), "✅ Job status updated to 'done'"},
        {ReportKind::Done, refusing.url(),
         "⚠️ Failed to update job status: 500 Internal Server Error"},
        {ReportKind::Done, nobody, "⚠️ Error updating job status: "},
        {ReportKind::PrintError, accepting.url(), "✅ Successfully sent error to API"},
        {ReportKind::PrintError, refusing.url(),
         "⚠️ Failed to send error to API: 500 Internal Server Error"},
        {ReportKind::PrintError, nobody, "⚠️ Failed to send error to API: "},
        {ReportKind::Timeout, accepting.url(), "✅ Successfully sent timeout error to API"},
        {ReportKind::Timeout, refusing.url(),
         "⚠️ Failed to send timeout error to API: 500 Internal Server Error"},
        {ReportKind::Timeout, nobody, "⚠️ Failed to send timeout error to API: "},
    };
    Config settings;
    for (const auto& c : cases) {
        PrintRunSettings run;
        run.base_url = c.base;
        run.key = "k";
        run.settings = &settings;
        clear_log_for_tests();
        test::StdoutCapture out;
        // Sends for job 9. Only Done uses the done update body, and the other kinds use a failed
        // body.
        send_status_report(
            run, 9, c.kind,
            c.kind == ReportKind::Done ? done_status_update("P") : failed_status_update("x"));
        auto lines = out.lines();
        // The first line names the target URL. The second gives the outcome, and only that one is
        // compared with the log.
        ASSERT_EQ(lines.size(), 2u) << c.line;
        EXPECT_EQ(lines[0], std::string("Updating job status to '") +
                                (c.kind == ReportKind::Done ? "done" : "failed") +
                                "' at: " + c.base + "/api/print-jobs/9");
        if (c.line.ends_with(": ")) {
            EXPECT_TRUE(lines[1].starts_with(c.line) && lines[1].size() > c.line.size())
                << lines[1];
        } else {
            EXPECT_EQ(lines[1], c.line);
        }
        auto logged = latest_log_lines();
        ASSERT_EQ(logged.size(), 2u);
        EXPECT_TRUE(logged[1].ends_with("] " + lines[1]));
    }
}

// The drawer opens only after a successful print. It uses pin 1 when drawerPin is true and pin 2
// otherwise, including when drawerPin is unset. The setting is printed as None or Some(value).
TEST(PrintRun, DrawerDecision) {
    struct Case {
        std::optional<bool> open;
        std::optional<bool> pin;
        std::vector<std::string> events;  // after one good and one failing print
        std::string line;
    } cases[] = {
        {std::nullopt,
         std::nullopt,
         {"text@A", "text@B"},
         "💰 Drawer decision - should_open: false, pin: 2, config_value: None"},
        {false,
         true,
         {"text@A", "text@B"},
         "💰 Drawer decision - should_open: false, pin: 1, config_value: Some(false)"},
        {true,
         std::nullopt,
         {"text@A", "drawer2@A", "text@B"},
         "💰 Drawer decision - should_open: true, pin: 2, config_value: Some(true)"},
        {true,
         true,
         {"text@A", "drawer1@A", "text@B"},
         "💰 Drawer decision - should_open: true, pin: 1, config_value: Some(true)"},
    };
    for (const auto& c : cases) {
        Config settings;
        settings.openDrawerAfterPrint = c.open;
        settings.drawerPin = c.pin;
        EXPECT_EQ(drawer_decision(settings).open, c.open.value_or(false));
        Printed printed;
        PrintPaths paths = printed.paths();
        // B's print fails: no drawer after it.
        paths.text = [&printed](const std::string& p, std::string_view) -> Status {
            auto s = printed.note("text@" + p);
            if (p == "B") return fail("Print failed: x");
            return s;
        };
        BatchMap batches;
        batches.add("A", item_of(json::object()));
        batches.add("B", item_of(json::object()));
        // Reports go to port 1 on loopback. Their outcome is not examined in this test.
        PrintRunSettings run = run_with("http://127.0.0.1:1", "k", &settings, paths);
        PollTally tally;
        test::StdoutCapture out;
        run_print_batches(batches, run, tally);
        EXPECT_EQ(printed.events, c.events);
        EXPECT_TRUE(out.contains(c.line)) << c.line;
        EXPECT_TRUE(out.contains(c.open.value_or(false)
                                     ? "✅ Cash drawer opened successfully"
                                     : "💰 Cash drawer opening disabled in configuration"));
        EXPECT_EQ(tally.successful, 1);
        EXPECT_EQ(tally.failed, 1);
    }
}

// A drawer that fails to open is only logged. The print still counts as successful.
TEST(PrintRun, DrawerFailureOnlyLogged) {
    Config settings;
    settings.openDrawerAfterPrint = true;
    Printed printed;
    PrintPaths paths = printed.paths();
    paths.drawer = [](const std::string&, bool) -> Status { return fail("Print failed: jam"); };
    BatchMap batches;
    batches.add("A", item_of(json::object()));
    PrintRunSettings run = run_with("http://127.0.0.1:1", "k", &settings, paths);
    PollTally tally;
    test::StdoutCapture out;
    run_print_batches(batches, run, tally);
    EXPECT_TRUE(out.contains("💰 Opening cash drawer after successful print (pin: 2)"));
    EXPECT_TRUE(out.contains("⚠️ Failed to open cash drawer: Print failed: jam"));
    EXPECT_EQ(tally.successful, 1);
}

// The kot body blocks until the test releases it. The 200 ms bound makes the run record a timeout
// and report it, then go on to print item 6 on the same printer.
TEST(PrintRun, BoundGivesUpOnABlockingBodyThatRunsOn) {
    RecordingServer service(ok);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> finished;
    auto body_finished = finished.get_future();
    // The promise is moved into a shared_ptr because std::promise is move-only, while the
    // std::function that holds the path must be copyable.
    auto finished_ptr = std::make_shared<std::promise<void>>(std::move(finished));

    Printed printed;
    PrintPaths paths = printed.paths();
    paths.kot = [released, finished_ptr](const std::string&, const json&, const std::string&) {
        released.wait();
        finished_ptr->set_value();
        return Status{};
    };
    BatchMap batches;
    // This payload is sent through the kot path, which blocks. The plain "after" item uses the
    // text path.
    batches.add("P", item_of({{"id", 5}}, R"({"payload_type":"kot"})"));
    batches.add("P", item_of({{"id", 6}}, "after"));
    Config settings;
    PrintRunSettings run = run_with(service.url(), "k", &settings, paths);
    run.print_bound = std::chrono::milliseconds(200);
    PollTally tally;
    clear_log_for_tests();
    test::StdoutCapture out;
    run_print_batches(batches, run, tally);
    // Release happens only after the run returns, which proves the run did not wait for the
    // blocked body.
    release.set_value();

    ASSERT_EQ(tally.records.size(), 2u);
    EXPECT_EQ(tally.records[0], (json{{"job_id", 5},
                                      {"status", "failed"},
                                      {"error", "Print operation timed out after 30 seconds"},
                                      {"printer_name", "P"},
                                      {"payload", R"({"payload_type":"kot"})"}}));
    EXPECT_EQ(tally.records[1]["status"], "done");
    EXPECT_TRUE(out.contains("⏰ Print operation timed out after 30 seconds"));
    EXPECT_TRUE(out.contains("✅ Successfully sent timeout error to API"));
    bool logged_alone = false;
    for (const auto& l : latest_log_lines())
        logged_alone |= l.ends_with("] Print operation timed out after 30 seconds");
    EXPECT_TRUE(logged_alone);
    auto requests = service.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].body,
              R"({"error":"Print operation timed out after 30 seconds","status":"failed"})");
    // The body was not cut short: it ends once let go.
    EXPECT_EQ(body_finished.wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

// A 300 ms text print outlasts the 50 ms bound and is still recorded as done, because the bound
// does not apply to plain text.
TEST(PrintRun, PlainTextIsNotBounded) {
    Printed printed;
    PrintPaths paths = printed.paths();
    paths.text = [](const std::string&, std::string_view) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return Status{};
    };
    BatchMap batches;
    batches.add("P", item_of(json::object(), "plain words"));
    Config settings;
    PrintRunSettings run = run_with("http://127.0.0.1:1", "k", &settings, paths);
    run.print_bound = std::chrono::milliseconds(50);
    PollTally tally;
    test::StdoutCapture quiet;
    run_print_batches(batches, run, tally);
    ASSERT_EQ(tally.records.size(), 1u);
    EXPECT_EQ(tally.records[0]["status"], "done");
}

// The server never answers. The 300 ms report limit lets the run move on, so both prints happen,
// each report is logged as an error and both jobs still count as successful.
TEST(PrintRun, UnansweredReportNoLongerHoldsTheRun) {
    RecordingServer silent([](const RecordedRequest&) {
        CannedResponse r;
        r.no_answer = true;
        return r;
    });
    Printed printed;
    BatchMap batches;
    batches.add("P", item_of({{"id", 1}}));
    batches.add("Q", item_of({{"id", 2}}));
    Config settings;
    PrintRunSettings run = run_with(silent.url(), "k", &settings, printed.paths());
    run.report_limit = std::chrono::milliseconds(300);
    PollTally tally;
    test::StdoutCapture out;
    run_print_batches(batches, run, tally);
    EXPECT_EQ(printed.events, (std::vector<std::string>{"text@P", "text@Q"}));
    EXPECT_EQ(silent.requests().size(), 2u);
    std::size_t failures = 0;
    for (const auto& l : out.lines())
        failures += l.starts_with("⚠️ Error updating job status: ");
    EXPECT_EQ(failures, 2u);
    EXPECT_EQ(tally.successful, 2);
}

// The batch header gives the number of items. Each item gets a header line and then a details
// line, which is also written to the log.
TEST(PrintRun, BatchAndItemLines) {
    Printed printed;
    BatchMap batches;
    auto item = item_of(json::object(), "abc");
    item.payload_type = "kot-ish";
    item.print_format = "thermal56mm";
    batches.add("P", item);
    batches.add("P", item);
    Config settings;
    PrintRunSettings run = run_with("http://127.0.0.1:1", "k", &settings, printed.paths());
    PollTally tally;
    clear_log_for_tests();
    test::StdoutCapture out;
    run_print_batches(batches, run, tally);
    auto lines = out.lines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "🖨️ Processing batch of 2 jobs for printer: P");
    EXPECT_EQ(lines[1], "🖨️ Processing job for printer: P");
    EXPECT_EQ(lines[2],
              "📋 Content type: 'text', Payload type: 'kot-ish', Print format: "
              "'thermal56mm', Payload length: 3");
    auto logged = latest_log_lines();
    ASSERT_GE(logged.size(), 3u);
    EXPECT_TRUE(
        logged[2].ends_with("] 📋 Content type: 'text', Payload type: 'kot-ish', Print "
                            "format: 'thermal56mm', Payload length: 3"));
}

}  // namespace
}  // namespace kp
