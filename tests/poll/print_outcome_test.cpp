// What a print ends in, through the agent's poll over a journal in memory and recording print
// paths: the job's status report (its address, head, body and log lines), the drawer, the
// poll's records and the lines of each printer's batch.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <regex>

#include "core/config_store.hpp"
#include "core/log.hpp"
#include "journal_fixture.hpp"
#include "poll/print_agent.hpp"
#include "recording_server.hpp"
#include "test_support.hpp"

namespace kp {
namespace {

using json = nlohmann::json;
using test::CannedResponse;
using test::RecordedRequest;
using test::RecordingServer;

// Print paths that succeed (or fail on the printers named in `errors`) and remember what each
// printer was sent.
struct Printed {
    std::mutex mutex;
    std::map<std::string, std::vector<std::string>> events;  // printer: "text", "drawer1", ...
    std::map<std::string, std::string> errors;               // printer: its prints' error
    // When set, every drawer pulse is recorded and then fails with this message. It is kept apart
    // from errors, so a printer whose prints succeed can still have its pulse fail.
    std::optional<std::string> drawer_error;

    // Records the event before looking for an error, so a failing print still shows in seen(). The
    // stored message comes back through fail() as the print's Status.
    Status note(const std::string& printer, std::string what) {
        std::lock_guard lock(mutex);
        events[printer].push_back(std::move(what));
        if (auto e = errors.find(printer); e != errors.end()) return fail(e->second);
        return {};
    }
    // Hands back a copy taken under the lock, so it can be compared while another print might
    // still be recording.
    std::map<std::string, std::vector<std::string>> seen() {
        std::lock_guard lock(mutex);
        return events;
    }
    // Each path ignores its content and records only a kind tag per printer. The lambdas capture
    // this, so the Printed must outlive any agent that uses them.
    PrintPaths paths() {
        PrintPaths p;
        p.pdf = [this](const std::string& pr, const std::string&) { return note(pr, "pdf"); };
        p.image = [this](const std::string& pr, const std::string&) { return note(pr, "image"); };
        p.kot = [this](const std::string& pr, const json&, const std::string&) {
            return note(pr, "kot");
        };
        p.receipt = [this](const std::string& pr, const json&, const std::string&) {
            return note(pr, "receipt");
        };
        p.text = [this](const std::string& pr, std::string_view) { return note(pr, "text"); };
        // Pin true is recorded as drawer1 and false as drawer2.
        p.drawer = [this](const std::string& pr, bool pin) -> Status {
            std::lock_guard lock(mutex);
            events[pr].push_back(std::string("drawer") + (pin ? "1" : "2"));
            if (drawer_error) return fail(*drawer_error);
            return {};
        };
        return p;
    }
};

// A job service that hands out `jobs` and takes every report.
RecordingServer::Handler serving(json jobs) {
    // Every GET gets the whole job list again. Any other method, such as the reports, gets a
    // default CannedResponse with no body set.
    return [jobs = std::move(jobs)](const RecordedRequest& r) {
        CannedResponse out;
        if (r.method == "GET") out.body = jobs.dump();
        return out;
    };
}

// A text job for the service printer; without an id when `id` is none.
json ticket(std::optional<json> id, std::string service_printer, std::string payload = "hello") {
    // For example, ticket(42, "K") builds {payload_data: "hello", printer: {name: "K"}, id: 42}. A
    // json null id still sets id to null, whereas std::nullopt leaves the key out.
    json job = {{"payload_data", std::move(payload)}, {"printer", {{"name", service_printer}}}};
    if (id) job["id"] = std::move(*id);
    return job;
}

// Matches a UTC time with a T separator and a +00:00 offset, and optionally a 3, 6 or 9 digit
// fraction of a second.
const std::regex kTimestamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)");

// The settings and data folders live in a scratch folder.
class PrintOutcome : public ::testing::Test {
  protected:
    // Empties the kept log lines so that latest_log_lines in one test sees none of an earlier
    // test's lines.
    void SetUp() override { clear_log_for_tests(); }

    // Settings as the page saves them.
    void write_settings(Config c) {
        // The address and key are always overwritten, so every saved file has both whatever the
        // case set.
        c.domainUrl = "http://elsewhere.invalid";
        c.key = "k";
        auto path = config_file_path();
        // An ASSERT in a void helper only returns from the helper, so the test goes on after a
        // failure here.
        ASSERT_TRUE(path) << path.error();
        ASSERT_TRUE(write_config_file(*path, c));
    }

    // Every printer is there; prints go to `printed`. The poll waits for all of them (and the
    // drawer pulses after them) however slow the machine is.
    static AgentOptions options(Printed& printed) {
        AgentOptions o;
        // Every printer counts as present, so no ticket waits for its printer unless a test
        // replaces this.
        o.available = [](std::string_view) -> Result<bool> { return true; };
        o.paths = printed.paths();
        // A wait of up to a minute, so a slow machine still gets every print and pulse recorded
        // before the poll answers.
        o.settle_wait = std::chrono::seconds(60);
        return o;
    }

    // One poll of an agent of its own over a journal in memory; `reports_` gets the reports it
    // handed on, once they went out.
    json poll(const RecordingServer& service, Printed& printed) {
        // Each call makes a fresh agent with an empty journal, so tickets from an earlier call,
        // such as a previous case in a loop, are seen as new again.
        PrintAgent agent(JobJournal::open_in_memory(), options(printed));
        auto reply = agent.poll(service.url(), "k");
        // reports_ is assigned whether or not the poll succeeded, so it never keeps an earlier
        // call's reports.
        reports_ = test::status_reports(agent, service);
        EXPECT_TRUE(reply) << reply.error();
        return reply ? *reply : json();
    }

    std::vector<std::string> reports_;
    test::TempDir tmp_;
    // Both homes point into the scratch folder. Members are built in declaration order, so tmp_
    // exists before these read its path.
    test::ScopedEnv config_home_{"XDG_CONFIG_HOME", (tmp_.path() / "cfg").string()};
    test::ScopedEnv data_home_{"XDG_DATA_HOME", (tmp_.path() / "data").string()};
};

TEST_F(PrintOutcome, ReportsGoToTheTargetsAsSent) {
    // Maps the service printer K to the local printer P, so every ticket in this test goes to the
    // one printer P.
    test::write_mapped_settings(json{{"K", "P"}});
    struct Case {
        std::optional<json> id;             // none: the job has none
        std::optional<std::string> target;  // none: no report
    } cases[] = {
        {std::nullopt, std::nullopt},
        {nullptr, "/api/print-jobs/null"},
        {42, "/api/print-jobs/42"},
        {"A7", "/api/print-jobs/%22A7%22"},
        {"x/y?z#w", "/api/print-jobs/%22x%2Fy%3Fz%23w%22"},
    };
    // All five tickets come in one answer for one printer, so the reports should leave in the
    // order of the cases.
    json jobs = json::array();
    for (const auto& c : cases) jobs.push_back(ticket(c.id, "K"));
    RecordingServer service(serving(jobs));
    Printed printed;
    test::StdoutCapture quiet;
    json reply = poll(service, printed);

    std::vector<std::string> targets;
    // Each recorded report is the target, a space, then the body; only the target is kept. For
    // example, the string id A7 is written as JSON ("A7") and then percent-escaped, which gives
    // %22A7%22.
    for (const auto& r : reports_) targets.push_back(r.substr(0, r.find(' ')));
    std::vector<std::string> want;
    for (const auto& c : cases)
        if (c.target) want.push_back(*c.target);
    EXPECT_EQ(targets, want);  // one printer prints them in order
    // There are five processed entries but only four reports: the ticket with no id still prints
    // and is counted, but it has nothing to be reported to.
    ASSERT_EQ(reply["processed_jobs"].size(), 5u);
    // The id-less ticket shows up with job_id null, and payload_length 5 is the length of "hello".
    EXPECT_EQ(reply["processed_jobs"][0], (json{{"job_id", nullptr},
                                                {"status", "done"},
                                                {"printer_name", "P"},
                                                {"payload_length", 5},
                                                {"payload", "hello"}}));
    EXPECT_EQ(reply["successful_jobs"], 5);
}

TEST_F(PrintOutcome, ReportHeadersAndBodies) {
    // F maps to Broken, whose prints fail below, so one ticket ends done and the other failed.
    test::write_mapped_settings(json{{"K", "P"}, {"F", "Broken"}});
    RecordingServer service(serving(json::array({ticket(1, "K"), ticket(2, "F")})));
    Printed printed;
    printed.errors["Broken"] = "Print failed: gone";
    PrintAgent agent(JobJournal::open_in_memory(), options(printed));
    test::StdoutCapture quiet;
    // The key differs from "k" so the header check below shows the key is passed through as given.
    auto reply = agent.poll(service.url(), "the-key");
    ASSERT_TRUE(reply) << reply.error();
    // The reports go out after poll returns, so this waits for them before reading the server's
    // requests.
    ASSERT_TRUE(agent.reports_settled(std::chrono::seconds(60)));

    // The two printers finish in either order.
    std::map<std::string, RecordedRequest> by_target;
    for (const auto& r : service.requests())
        if (r.method == "PATCH") by_target[r.target] = r;
    ASSERT_EQ(by_target.size(), 2u);
    for (const auto& [target, r] : by_target) {
        std::vector<std::string> names;
        // Names are kept in the order the server recorded them, so the check below fixes both
        // their presence and their order: the key header, user-agent, then content-type.
        for (const auto& [k, v] : r.headers)
            if (k == "X-KORVANA-KEY" || k == "user-agent" || k == "content-type")
                names.push_back(k);
        EXPECT_EQ(names, (std::vector<std::string>{"X-KORVANA-KEY", "user-agent", "content-type"}))
            << target;
        EXPECT_EQ(r.header("X-KORVANA-KEY"), "the-key");
        EXPECT_EQ(r.header("content-type"), "application/json");
        EXPECT_EQ(r.header("user-agent"),
                  "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like "
                  "Gecko) Chrome/124.0.0.0 Safari/537.36");
    }
    const std::string done_body = by_target["/api/print-jobs/1"].body;
    auto done = json::parse(done_body);
    // The done body holds exactly status, printer and printed_at, and the starts_with check below
    // also makes printed_at the first key in the sent text.
    EXPECT_EQ(done.size(), 3u);
    EXPECT_EQ(done["status"], "done");
    EXPECT_EQ(done["printer"], "P");
    EXPECT_TRUE(std::regex_match(done["printed_at"].get<std::string>(), kTimestamp));
    EXPECT_TRUE(done_body.starts_with(R"({"printed_at":")")) << done_body;
    // The failed body is compared as text, which fixes its key order (error before status) and
    // shows it has no printed_at.
    EXPECT_EQ(by_target["/api/print-jobs/2"].body,
              R"({"error":"Print failed: gone","status":"failed"})");

    json failed;
    // Picks out the failed entry, which carries error and, unlike the done entry in the test
    // above, no payload_length.
    for (const auto& r : (*reply)["processed_jobs"])
        if (r["status"] == "failed") failed = r;
    EXPECT_EQ(failed, (json{{"job_id", 2},
                            {"status", "failed"},
                            {"error", "Print failed: gone"},
                            {"printer_name", "Broken"},
                            {"payload", "hello"}}));
}

TEST_F(PrintOutcome, DrawerDecision) {
    // In each case the open flag and pin go into the settings. The decision line shows an unset
    // pin as 2 and pin true as 1, and config_value echoes the raw open flag (None when it is
    // unset).
    struct Case {
        std::optional<bool> open;
        std::optional<bool> pin;
        std::vector<std::string> on_a;  // A prints; B's print fails and gets no pulse
        std::string line;
    } cases[] = {
        {std::nullopt,
         std::nullopt,
         {"text"},
         "💰 Drawer decision - should_open: false, pin: 2, config_value: None"},
        {false,
         true,
         {"text"},
         "💰 Drawer decision - should_open: false, pin: 1, config_value: Some(false)"},
        {true,
         std::nullopt,
         {"text", "drawer2"},
         "💰 Drawer decision - should_open: true, pin: 2, config_value: Some(true)"},
        {true,
         true,
         {"text", "drawer1"},
         "💰 Drawer decision - should_open: true, pin: 1, config_value: Some(true)"},
    };
    // Both tickets have no id, and every case gets a fresh agent, so each case prints both again.
    RecordingServer service(
        serving(json::array({ticket(std::nullopt, "A"), ticket(std::nullopt, "B")})));
    for (const auto& c : cases) {
        Config settings;
        settings.printerMappings = json{{"A", "A"}, {"B", "B"}};
        settings.openDrawerAfterPrint = c.open;
        settings.drawerPin = c.pin;
        write_settings(settings);
        // The decision's open value follows the flag, and an unset flag counts as false.
        EXPECT_EQ(drawer_decision(settings).open, c.open.value_or(false));
        Printed printed;
        // B always fails, so only A's successful print can be followed by a drawer pulse.
        printed.errors["B"] = "Print failed: x";
        test::StdoutCapture out;
        json reply = poll(service, printed);
        EXPECT_EQ(printed.seen(),
                  (std::map<std::string, std::vector<std::string>>{{"A", c.on_a}, {"B", {"text"}}}))
            << c.line;
        EXPECT_TRUE(out.contains(c.line)) << c.line;
        // Exactly one of the two drawer lines is expected, chosen by the flag with unset read as
        // false.
        EXPECT_TRUE(out.contains(c.open.value_or(false)
                                     ? "✅ Cash drawer opened successfully"
                                     : "💰 Cash drawer opening disabled in configuration"))
            << c.line;
        EXPECT_EQ(reply["successful_jobs"], 1) << c.line;
        EXPECT_EQ(reply["failed_jobs"], 1) << c.line;
    }
}

TEST_F(PrintOutcome, DrawerFailureOnlyLogged) {
    Config settings;
    settings.printerMappings = json{{"A", "A"}};
    settings.openDrawerAfterPrint = true;
    write_settings(settings);
    RecordingServer service(serving(json::array({ticket(3, "A")})));
    Printed printed;
    // The drawer pulse is recorded and then fails, while the print itself succeeds.
    printed.drawer_error = "Print failed: jam";
    test::StdoutCapture out;
    json reply = poll(service, printed);
    // No pin was set, so the pulse goes to pin 2.
    EXPECT_TRUE(out.contains("💰 Opening cash drawer after successful print (pin: 2)"));
    EXPECT_TRUE(out.contains("⚠️ Failed to open cash drawer: Print failed: jam"));
    // The failed pulse does not change the job's result: it still counts as successful, and its
    // one report is a done body that starts with printed_at.
    EXPECT_EQ(reply["successful_jobs"], 1);
    ASSERT_EQ(reports_.size(), 1u);
    EXPECT_TRUE(reports_[0].starts_with(R"(/api/print-jobs/3 {"printed_at":")")) << reports_[0];
}

TEST_F(PrintOutcome, BatchAndItemLines) {
    test::write_mapped_settings(json{{"K", "P"}});
    // The payload "abc" gives the payload length of 3 in the facts line.
    json job = ticket(std::nullopt, "K", "abc");
    job["payload_type"] = "kot-ish";
    job["printer"]["print_format"] = "thermal56mm";
    // The same id-less ticket is served twice, so both print and are grouped into one batch of two
    // for P.
    RecordingServer service(serving(json::array({job, job})));
    Printed printed;
    test::StdoutCapture out;
    json reply = poll(service, printed);
    EXPECT_EQ(reply["successful_jobs"], 2);

    const std::string batch = "🖨️ Processing batch of 2 jobs for printer: P";
    const std::string heading = "🖨️ Processing job for printer: P";
    const std::string facts =
        "📋 Content type: 'text', Payload type: 'kot-ish', Print format: 'thermal56mm', Payload "
        "length: 3";
    auto lines = out.lines();
    auto at = std::find(lines.begin(), lines.end(), batch);
    ASSERT_NE(at, lines.end());
    // At least two lines must follow the batch line before at[1] and at[2] are read.
    ASSERT_GE(lines.end() - at, 3);
    EXPECT_EQ(at[1], heading);
    EXPECT_EQ(at[2], facts);
    // The batch line appears once per batch, while the heading and facts lines appear once per
    // job.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), batch), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), heading), 2);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), facts), 2);
    std::size_t logged = 0;
    // Log entries carry a prefix that ends in "] ", so only the tail is matched. Each job's facts
    // line is logged once, 2 in all.
    for (const auto& l : latest_log_lines()) logged += l.ends_with("] " + facts);
    EXPECT_EQ(logged, 2u);
}

TEST_F(PrintOutcome, AMappingAndARowNamingOnePrinterPrintTwoTickets) {
    Config settings;
    settings.printerMappings = json{{"Kitchen", "P"}};
    // The main mapping and the extra row both route Kitchen to P. They are not merged into one, so
    // P gets two text prints for the one ticket.
    settings.additionalPrinterMappings = std::vector<AdditionalPrinterMapping>{{"Kitchen", "P"}};
    settings.openDrawerAfterPrint = false;
    write_settings(settings);
    RecordingServer service(serving(json::array({ticket(5, "Kitchen")})));
    Printed printed;
    test::StdoutCapture quiet;
    json reply = poll(service, printed);
    EXPECT_EQ(printed.seen(),
              (std::map<std::string, std::vector<std::string>>{{"P", {"text", "text"}}}));
    // One ticket was pulled, yet two prints are counted as successful.
    EXPECT_EQ(reply["message"], "Processed 1 jobs: 2 successful, 0 failed, 0 skipped");
    ASSERT_EQ(reply["processed_jobs"].size(), 2u);
    for (const auto& r : reply["processed_jobs"]) {
        EXPECT_EQ(r["status"], "done");
        EXPECT_EQ(r["printer_name"], "P");
    }
    // Each print reports on its own, so job 5 gets two reports, and both name P.
    ASSERT_EQ(reports_.size(), 2u);
    for (const auto& r : reports_) {
        EXPECT_TRUE(r.starts_with("/api/print-jobs/5 ")) << r;
        EXPECT_EQ(json::parse(r.substr(r.find(' ') + 1))["printer"], "P") << r;
    }
}

TEST_F(PrintOutcome, AJobWithoutAPrinterNameIsSkipped) {
    test::write_mapped_settings(json{{"K", "P"}});
    json no_printer = ticket(3, "K");
    // One ticket has no printer key at all, and the next has a printer object without a name; both
    // get the same skip reason.
    no_printer.erase("printer");
    json unnamed = ticket(4, "K");
    unnamed["printer"] = json::object();
    RecordingServer service(serving(json::array({no_printer, unnamed})));
    Printed printed;
    test::StdoutCapture quiet;
    json reply = poll(service, printed);
    EXPECT_EQ(reply["message"], "Processed 2 jobs: 0 successful, 0 failed, 2 skipped");
    EXPECT_EQ(reply["processed_jobs"],
              json::array(
                  {{{"job_id", 3}, {"status", "skipped"}, {"reason", "No printer name in job"}},
                   {{"job_id", 4}, {"status", "skipped"}, {"reason", "No printer name in job"}}}));
    // Skipped tickets neither print nor report.
    EXPECT_TRUE(printed.seen().empty());
    EXPECT_TRUE(reports_.empty());
}

// A null id names no job: each job pulled without a real id prints once, however many come
// in however many answers; a job with a null id is still reported (to its null id), one with
// no id is not; a real id served twice prints once.
TEST_F(PrintOutcome, JobsWithoutARealIdPrintOnceEachAcrossAnswers) {
    test::write_mapped_settings(json{{"Kitchen", "P"}});
    // Across the answers, a, c and f have null ids: they print and report to the null target, 3
    // times. b and d have no id, so they print unreported. e with id 5 prints once although it is
    // served twice, which makes six prints; its target is still expected in two reports.
    auto service = test::serving({
        json::array({ticket(json(nullptr), "Kitchen", "a"), ticket(std::nullopt, "Kitchen", "b")})
            .dump(),
        json::array({ticket(json(nullptr), "Kitchen", "c")}).dump(),
        json::array({ticket(std::nullopt, "Kitchen", "d"), ticket(json(5), "Kitchen", "e")}).dump(),
        json::array({ticket(json(nullptr), "Kitchen", "f"), ticket(json(5), "Kitchen", "e")})
            .dump(),
    });
    Printed printed;
    // One agent and journal serve all five polls here, so what an earlier poll recorded shapes the
    // later ones.
    PrintAgent agent(JobJournal::open_in_memory(), options(printed));
    test::StdoutCapture quiet;
    // Each poll's reports have gone out before the next: a report still on its way is not
    // queued twice.
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(agent.poll(service.url(), "k"));
        // Waiting for the reports before the next poll keeps a report still on its way from being
        // queued again.
        ASSERT_TRUE(agent.reports_settled(std::chrono::seconds(60)));
    }
    EXPECT_EQ(printed.seen()["P"].size(), 6u);
    std::map<std::string, int> reported;  // target: how many
    // Reports from all the polls are read at the end and counted by target.
    for (const auto& r : test::status_reports(agent, service)) ++reported[r.substr(0, r.find(' '))];
    EXPECT_EQ(reported,
              (std::map<std::string, int>{{"/api/print-jobs/null", 3}, {"/api/print-jobs/5", 2}}));
}

// After the page was loaded again (it lists nothing), the next poll lists every ticket that
// waits, for a mapping or for its printer; the polls after it only what changed.
TEST_F(PrintOutcome, AfterThePageLoadsAgainTheNextPollListsWhatWaits) {
    // Kitchen maps to Off, which is made unavailable below. Bar has no mapping, so ticket 2 waits
    // for one.
    test::write_mapped_settings(json{{"Kitchen", "Off"}});
    auto service =
        test::serving({json::array({ticket(json(1), "Kitchen"), ticket(json(2), "Bar")}).dump()});
    Printed printed;
    AgentOptions o = options(printed);
    // Every printer except the one named Off is reported present.
    o.available = [](std::string_view printer) -> Result<bool> { return printer != "Off"; };
    PrintAgent agent(JobJournal::open_in_memory(), o);
    test::StdoutCapture quiet;
    auto waiting = [&] {
        auto reply = agent.poll(service.url(), "k");
        EXPECT_TRUE(reply) << reply.error();
        std::vector<std::string> out;
        // An answer without processed_jobs lists nothing as waiting.
        if (!reply || !reply->contains("processed_jobs")) return out;
        for (const auto& r : (*reply)["processed_jobs"])
            if (r.value("waiting", false))
                out.push_back(r["job_id"].dump() + " " + r.value("error", ""));
        std::sort(out.begin(), out.end());
        return out;
    };
    const std::vector<std::string> both = {"1 Printer 'Off' is not available",
                                           "2 Empty mapping for API printer: Bar"};
    // The first poll lists both waiting tickets, and the second lists none, because nothing about
    // them changed.
    EXPECT_EQ(waiting(), both);
    EXPECT_EQ(waiting(), std::vector<std::string>{});
    // After page_loaded, the next poll lists every waiting ticket again, and the poll after that
    // is once more quiet.
    agent.page_loaded();
    EXPECT_EQ(waiting(), both);
    EXPECT_EQ(waiting(), std::vector<std::string>{});
    // Neither ticket ever reaches a print path.
    EXPECT_TRUE(printed.seen().empty());
}

}  // namespace
}  // namespace kp
