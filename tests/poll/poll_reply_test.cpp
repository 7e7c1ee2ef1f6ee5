// One poll against a loopback job service: the request, the reply shapes, the limits, the
// settings it runs with and what it never shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <regex>

#include "app/dispatcher.hpp"
#include "command_call.hpp"
#include "core/config_store.hpp"
#include "core/log.hpp"
#include "job_service/job_service.hpp"
#include "local_server.hpp"
#include "poll/print_agent.hpp"
#include "recording_server.hpp"
#include "reports/report_sender.hpp"
#include "spooler_fixture.hpp"
#include "test_support.hpp"

namespace kp {
namespace {

using json = nlohmann::json;
using test::CannedResponse;
using test::RecordedRequest;
using test::RecordingServer;

// Matches a whole UTC timestamp with no fraction or a fraction of 3, 6 or 9 digits, ending in
// "+00:00"; regex_match fails on any extra text.
const std::regex kTimestamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)");

// Builds a canned answer whose content type is JSON unless the caller names another.
CannedResponse answer(int status, std::string body, std::string type = "application/json") {
    CannedResponse r;
    r.status = status;
    r.body = std::move(body);
    r.content_type = std::move(type);
    return r;
}

// The settings folder and the protection key live in a scratch folder.
class Poll : public ::testing::Test {
  protected:
    // An empty log lets latest_log_lines return only this test's lines.
    void SetUp() override { clear_log_for_tests(); }

    // An ASSERT inside a void helper returns only from the helper, so the test goes on after a
    // failure here, with the failure already recorded.
    void write_settings(const Config& c) {
        auto path = config_file_path();
        ASSERT_TRUE(path);
        ASSERT_TRUE(write_config_file(*path, c));
    }
    // Writes raw text without going through write_config_file, for files that are malformed or use
    // older field names.
    void write_settings_text(const std::string& text) {
        auto path = config_file_path();
        ASSERT_TRUE(path);
        test::write_file(*path, text);
    }

    // A poll whose printers are all there and whose prints all succeed.
    AgentOptions quiet_printers() {
        // Every printer reports available and every print path succeeds without output, so these
        // polls run without a spooler.
        AgentOptions o;
        o.available = [](std::string_view) -> Result<bool> { return true; };
        // A generic variadic lambda fits every path, even though the paths take different
        // arguments.
        auto ok = [](auto&&...) -> Status { return {}; };
        o.paths.pdf = ok;
        o.paths.image = ok;
        o.paths.kot = ok;
        o.paths.receipt = ok;
        o.paths.text = ok;
        o.paths.drawer = ok;
        return o;
    }

    // tmp_ comes first because the two ScopedEnv members below are built from its path.
    test::TempDir tmp_;
    test::ScopedEnv config_home_{"XDG_CONFIG_HOME", (tmp_.path() / "cfg").string()};
    test::ScopedEnv data_home_{"XDG_DATA_HOME", (tmp_.path() / "data").string()};
};

TEST_F(Poll, ReplyShapes) {
    struct Case {
        const char* what;
        CannedResponse response;
        // The reply leaves out its timestamp because the timestamp changes on every run; it is
        // checked separately.
        std::optional<json> reply;  // without its timestamp
        std::string rejection;      // when no reply
    } cases[] = {
        {"204 with a body", answer(204, "ignored"),
         json{{"status", 204}, {"message", "No jobs pending"}}, ""},
        {"empty array", answer(200, "[]"), json{{"status", 200}, {"message", "No jobs to process"}},
         ""},
        {"spaced empty array", answer(200, " [ ] "),
         json{{"status", 200}, {"message", "No jobs to process"}}, ""},
        {"200, empty body", answer(200, ""), json{{"status", 200}, {"body", ""}}, ""},
        {"500 with a body", answer(500, "oops"), json{{"status", 500}, {"body", "oops"}}, ""},
        {"404 empty", answer(404, ""), json{{"status", 404}, {"body", ""}}, ""},
        {"latin-1 body decoded", answer(503, "caf\xE9", "text/plain; charset=ISO-8859-1"),
         json{{"status", 503}, {"body", "café"}}, ""},
        {"bad UTF-8 replaced",
         answer(500,
                "a\xFF"
                "b",
                "text/plain"),
         json{{"status", 500},
              {"body",
               "a\xEF\xBF\xBD"
               "b"}},
         ""},
        {"unknown charset read as UTF-8", answer(500, "\xC3\xA9", "text/plain; charset=x-none"),
         json{{"status", 500}, {"body", "é"}}, ""},
        {"quoted charset", answer(500, "\xE9", R"(text/plain; charset="windows-1252")"),
         json{{"status", 500}, {"body", "é"}}, ""},
        // One byte-order mark in front of the answer is skipped; a second one is not.
        {"byte-order mark before the array", answer(200, "\xEF\xBB\xBF[]"),
         json{{"status", 200}, {"message", "No jobs to process"}}, ""},
        {"byte-order mark before an error text", answer(500, "\xEF\xBB\xBFoops"),
         json{{"status", 500}, {"body", "oops"}}, ""},
        {"two byte-order marks", answer(200, "\xEF\xBB\xBF\xEF\xBB\xBF[]"), std::nullopt,
         "Failed to parse response: expected value at line 1 column 1"},
        {"only spaces", answer(200, "   "), std::nullopt,
         "Failed to parse response: EOF while parsing a value at line 1 column 3"},
        {"an object", answer(200, "{}"), std::nullopt,
         "Failed to parse response: invalid type: map, expected a sequence at line 1 column 0"},
        {"text after the array", answer(200, "[] x"), std::nullopt,
         "Failed to parse response: trailing characters at line 1 column 4"},
    };
    // Each case gets a fresh server and agent. An error status becomes a reply with a body field
    // rather than a rejection, while a 200 whose body is not a JSON array is rejected with the
    // parser's message.
    for (const auto& c : cases) {
        // The handler captures c by reference; this is sound because the server is destroyed at
        // the end of the same iteration.
        RecordingServer service([&](const RecordedRequest&) { return c.response; });
        test::StdoutCapture out;
        PrintAgent agent;
        auto reply = agent.poll(service.url(), "k");
        // For a rejection the whole error text is compared, including the parser's position.
        if (!c.reply) {
            ASSERT_FALSE(reply) << c.what;
            EXPECT_EQ(reply.error(), c.rejection) << c.what;
            continue;
        }
        ASSERT_TRUE(reply) << c.what << ": " << reply.error();
        // The timestamp is checked against the pattern and then removed, so the rest compares
        // exactly.
        json rest = *reply;
        ASSERT_TRUE(rest.contains("timestamp")) << c.what;
        EXPECT_TRUE(std::regex_match(rest["timestamp"].get<std::string>(), kTimestamp)) << c.what;
        rest.erase("timestamp");
        EXPECT_EQ(rest, *c.reply) << c.what;
        // Settings are read only when there are jobs.
        for (const auto& l : out.lines()) EXPECT_FALSE(l.starts_with("📁")) << c.what;
    }
}

// Goes through the command dispatcher instead of the agent, so the reply arrives as text whose
// keys must be sorted: body, status, timestamp.
TEST_F(Poll, CommandRepliesWithKeysInAscendingOrder) {
    RecordingServer service([](const RecordedRequest&) { return answer(500, "oops"); });
    test::StdoutCapture quiet;
    // The promise sits in a shared_ptr because respond is a std::function, which needs a copyable
    // callable, while a promise can only be moved.
    auto promise = std::make_shared<std::promise<CommandResult>>();
    auto answered = promise->get_future();
    CommandCall call;
    call.name = "poll_print_jobs";
    call.args = json{{"domainUrl", service.url()}, {"key", "k"}};
    call.respond = [promise](CommandResult r) { promise->set_value(std::move(r)); };
    ASSERT_TRUE(test::dispatch_command(std::move(call), CommandContext{}));
    // The answer comes through respond; the 30-second wait bounds the test if no answer ever
    // comes.
    ASSERT_EQ(answered.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto result = answered.get();
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(result->text().starts_with(R"({"body":"oops","status":500,"timestamp":")"))
        << result->text();
}

TEST_F(Poll, RequestAndItsLines) {
    // The first poll subscribes to the spooler's notifications; only a spooler that answers
    // leaves no line of it.
    KP_REQUIRE_SPOOLER();
    RecordingServer service([](const RecordedRequest&) { return answer(200, "[]"); });
    clear_log_for_tests();
    test::StdoutCapture out;
    PrintAgent agent;
    // Extra slashes on the base must still give the single target below, and the printed URL shows
    // only one slash.
    ASSERT_TRUE(agent.poll(service.url("///"), "K-1"));
    auto requests = service.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/api/print-jobs/pull-multiple");
    std::vector<std::string> names;
    // Only the key and user-agent headers are collected, in the order sent, so the check also
    // fixes that the key comes first.
    for (const auto& [k, v] : requests[0].headers)
        if (k == "X-KORVANA-KEY" || k == "user-agent") names.push_back(k);
    EXPECT_EQ(names, (std::vector<std::string>{"X-KORVANA-KEY", "user-agent"}));
    EXPECT_EQ(requests[0].header("X-KORVANA-KEY"), "K-1");

    const std::string url = service.url("/api/print-jobs/pull-multiple");
    // Exactly these five stdout lines appear; with an answering spooler no line about its
    // notifications shows up.
    EXPECT_EQ(out.lines(), (std::vector<std::string>{"Polling print jobs from: " + url,
                                                     "Poll response status: 200, body length: 2",
                                                     "=== DEBUG: Processing print jobs array ===",
                                                     "Raw response text: []", "Parsed 0 jobs"}));
    // The log holds three lines, each ending after a "] " prefix; its third line says "Processing
    // 0 print jobs" where stdout says "Parsed 0 jobs".
    auto logged = latest_log_lines();
    ASSERT_EQ(logged.size(), 3u);
    EXPECT_TRUE(logged[0].ends_with("] Polling print jobs from: " + url));
    EXPECT_TRUE(logged[1].ends_with("] Poll response status: 200, body length: 2"));
    EXPECT_TRUE(logged[2].ends_with("] Processing 0 print jobs"));
}

// The key goes as received: an empty one as an empty header, not as none.
TEST_F(Poll, AnEmptyKeyIsSentAsAnEmptyHeader) {
    RecordingServer service([](const RecordedRequest&) { return answer(204, ""); });
    test::StdoutCapture quiet;
    PrintAgent agent;
    ASSERT_TRUE(agent.poll(service.url(), ""));
    auto requests = service.requests();
    ASSERT_EQ(requests.size(), 1u);
    // Exactly one key header with an empty value, which rules out both a missing header and a
    // duplicate.
    EXPECT_EQ(std::count(requests[0].headers.begin(), requests[0].headers.end(),
                         std::pair<std::string, std::string>{"X-KORVANA-KEY", ""}),
              1);
}

TEST_F(Poll, RejectionsBeforeAnythingIsPrinted) {
    // Never answers, so the short pull bound set below runs out.
    RecordingServer silent([](const RecordedRequest&) {
        CannedResponse r;
        r.no_answer = true;
        return r;
    });
    RecordingServer jobs([](const RecordedRequest&) {
        return answer(200, R"([{"id":1,"payload_data":"x","printer":{"name":"K"}}])");
    });
    // An answer whose body is not read whole is no answer, never an empty success.
    RecordingServer head_only([](const RecordedRequest&) {
        CannedResponse r = answer(200, "[]");
        r.stall_body = true;
        return r;
    });
    test::LocalServer broken_off([](httplib::Server& s) {
        s.Get(".*", [](const httplib::Request&, httplib::Response& res) {
            test::respond_with_broken_body(res);
        });
    });
    // kJobServiceAnswerCap spaces inside brackets, two bytes over the cap.
    RecordingServer oversized([](const RecordedRequest&) {
        return answer(200, "[" + std::string(kJobServiceAnswerCap, ' ') + "]");
    });
    const std::string nobody = "http://127.0.0.1:" + std::to_string(test::closed_local_port());
    const std::string unread = "error reading response body (status 200): ";
    struct Case {
        const char* what;
        std::string domain;
        std::string key;
        // An empty prefix accepts any text; the error must still be non-empty.
        std::string starts;  // the rejection begins so (the rest is the client's own)
    } cases[] = {
        {"never answers", silent.url(), "k", ""},
        {"nobody listens", nobody, "k", ""},
        {"head without its body in time", head_only.url(), "k", unread},
        {"body broken off", broken_off.url(""), "k", unread},
        {"body above the cap", oversized.url(), "k",
         unread + "response body exceeds the limit of 67108864 bytes"},
        {"empty domain", "", "k", "invalid URL: "},
        {"key with a line break", jobs.url(), "a\nb",
         "builder error: failed to parse header value"},
        {"key with a control character", jobs.url(), "a\x01", "builder error"},
    };
    for (const auto& c : cases) {
        // The pull bound is 300 ms so that the silent cases end quickly. The oversized case gets
        // 60 s so it fails on size rather than on time.
        AgentOptions options = quiet_printers();
        // Time enough for 64 MiB over loopback; the silent cases run it out.
        options.service.pull =
            std::chrono::milliseconds(c.domain == oversized.url() ? 60'000 : 300);
        int printed = 0;
        // Counts text prints; every case must reject before any job is printed.
        options.paths.text = [&](const std::string&, std::string_view) -> Status {
            ++printed;
            return {};
        };
        test::StdoutCapture quiet;
        PrintAgent agent(options);
        auto reply = agent.poll(c.domain, c.key);
        ASSERT_FALSE(reply) << c.what;
        EXPECT_FALSE(reply.error().empty()) << c.what;
        EXPECT_TRUE(reply.error().starts_with(c.starts)) << c.what << ": " << reply.error();
        EXPECT_EQ(printed, 0) << c.what;
    }
    // Keys with a line break or a control character fail while the request is being built, and
    // only those two cases use this server, so it sees no request at all.
    EXPECT_TRUE(jobs.requests().empty());  // the bad keys were never sent
}

TEST_F(Poll, SpoolerThatCannotBeAskedKeepsTheJobWaiting) {
    // An immediately invoked lambda builds the Config in place.
    write_settings([] {
        Config c;
        c.printerMappings = json{{"K", "P"}};
        return c;
    }());
    RecordingServer service([](const RecordedRequest& r) {
        if (r.method == "GET")
            return answer(200, R"([{"id":1,"payload_data":"x","printer":{"name":"K"}}])");
        return answer(200, "");
    });
    std::atomic<bool> spooler_answers{false};
    AgentOptions options = quiet_printers();
    // Availability fails until the flag is set, which makes the spooler unreachable for the first
    // poll.
    options.available = [&](std::string_view) -> Result<bool> {
        if (!spooler_answers) return fail("cannot ask");
        return true;
    };
    PrintAgent agent(JobJournal::open_in_memory(), options);
    test::StdoutCapture quiet;
    auto reply = agent.poll(service.url(), "k");
    ASSERT_TRUE(reply) << reply.error();
    // The job is recorded as failed with the spooler's error, keeps waiting true, and names the
    // mapped printer.
    EXPECT_EQ((*reply)["processed_jobs"],
              json::array({{{"job_id", 1},
                            {"status", "failed"},
                            {"error", "The print spooler cannot be reached: cannot ask"},
                            {"printer_name", "P"},
                            {"waiting", true}}}));
    ASSERT_TRUE(agent.reports_settled(std::chrono::seconds(60)));
    // Only the pull reached the service: a waiting job is not reported.
    EXPECT_EQ(service.requests().size(), 1u);  // nothing reported

    // Once the spooler answers, the same job prints on the next poll and is reported.
    spooler_answers = true;
    reply = agent.poll(service.url(), "k");
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ((*reply)["successful_jobs"], 1);
    ASSERT_TRUE(agent.reports_settled(std::chrono::seconds(60)));
    // The second pull returns the same job, which now prints and produces the PATCH.
    ASSERT_EQ(service.requests().size(), 3u);  // GET, GET (the same job again), PATCH
    EXPECT_EQ(service.requests()[2].method, "PATCH");
}

TEST_F(Poll, MissingOrInvalidSettingsKeepTheJobWaiting) {
    const std::string jobs = R"([{"payload_data":"x","printer":{"name":"Kitchen"}}])";
    struct Case {
        const char* what;
        std::optional<std::string> file;  // none: no file
        std::string first_line;
    } cases[] = {
        {"no file", std::nullopt, "📁 No config file found at: "},
        {"no domainUrl", R"({"key":"k","printerMappings":{"Kitchen":"P"}})",
         "📄 Raw config file content: "},
        {"not JSON", "{", "📄 Raw config file content: "},
    };
    for (const auto& c : cases) {
        auto path = config_file_path();
        ASSERT_TRUE(path);
        // Removing the file gives each case a clean start; remove returns false rather than
        // throwing when the file does not exist.
        std::filesystem::remove(*path);
        if (c.file) write_settings_text(*c.file);
        RecordingServer service([&](const RecordedRequest&) { return answer(200, jobs); });
        test::StdoutCapture out;
        PrintAgent agent(JobJournal::open_in_memory(), quiet_printers());
        auto reply = agent.poll(service.url(), "k");
        ASSERT_TRUE(reply) << c.what;
        // The job waits for settings that map it; it is neither dropped nor printed.
        ASSERT_EQ((*reply)["processed_jobs"].size(), 1u) << c.what;
        const json& record = (*reply)["processed_jobs"][0];
        EXPECT_EQ(record["status"], "failed") << c.what;
        EXPECT_EQ(record["waiting"], true) << c.what;
        const std::string error = record["error"];
        // A file that exists but cannot be used gives "could not be read"; no file at all gives
        // the no-mappings error.
        if (c.file)
            EXPECT_TRUE(error.starts_with("Settings could not be read: ")) << error;
        else
            EXPECT_EQ(error, "No printer mappings configured");
        EXPECT_EQ((*reply)["message"], "Processed 1 jobs: 0 successful, 1 failed, 0 skipped");
        bool seen = false;
        for (const auto& l : out.lines()) seen |= l.starts_with(c.first_line);
        EXPECT_TRUE(seen) << c.what;
        // Even the file without domainUrl, which does hold printerMappings, shows mappings None
        // and drawer false, so the whole file is set aside rather than half used.
        if (c.file) {
            EXPECT_TRUE(
                out.contains("💰 Drawer config - open_after_print: Some(false), pin: Some(false)"))
                << c.what;
            EXPECT_TRUE(out.contains("🔧 Config mappings: None")) << c.what;
        }
    }
}

TEST_F(Poll, NoSecretLeaves) {
    const std::string key = "key-7Gq2-secret";
    const std::string marker = "marker-Zx81";
    Config c;
    c.domainUrl = "http://unused";
    c.key = key;
    c.clientSyncKey = marker;
    c.printerMappings = json{{"Kitchen", "P"}};
    c.openDrawerAfterPrint = true;
    write_settings(c);
    auto path = config_file_path();
    const std::string stored = test::read_file(*path);
    auto file = json::parse(stored);
    // The stored file holds changed forms of the key and marker, and the test checks that neither
    // the plain nor the stored forms appear in any output.
    const std::string protected_key = file["key"].get<std::string>();
    const std::string protected_marker = file["clientSyncKey"].get<std::string>();
    ASSERT_NE(protected_key, key);

    // The older marker name too, in a second file.
    for (const std::string& text :
         {stored, R"({"domainUrl":"d","key":")" + key + R"(","usageReportedFor":")" + marker +
                      R"(","printerMappings":{"Kitchen":"P"}})"}) {
        write_settings_text(text);
        // One job is mapped and one is for an unmapped printer, and every PATCH gets 500, so
        // failure records and failed reports also run.
        RecordingServer service([](const RecordedRequest& r) {
            if (r.method == "GET")
                return answer(200, R"([{"id":1,"payload_data":"x","printer":{"name":"Kitchen"}},
                                       {"id":2,"payload_data":"y","printer":{"name":"Nowhere"}}])");
            return answer(500, "");
        });
        clear_log_for_tests();
        test::StdoutCapture out;
        AgentOptions options = quiet_printers();
        // The text print fails, so print failure messages are part of what must not leak.
        options.paths.text = [](const std::string&, std::string_view) -> Status {
            return fail("Print failed: x");
        };
        PrintAgent agent(options);
        auto reply = agent.poll(service.url(), key);
        ASSERT_TRUE(reply);
        std::string everything = reply->dump();
        for (const auto& l : out.lines()) everything += l + "\n";
        for (const auto& l : latest_log_lines()) everything += l + "\n";
        // The raw config line must be present, which shows the file was printed in masked form and
        // not left out.
        EXPECT_TRUE(everything.find("📄 Raw config file content: ") != std::string::npos);
        for (const auto& secret : {key, marker, protected_key, protected_marker})
            EXPECT_EQ(everything.find(secret), std::string::npos) << secret;
    }
}

TEST_F(Poll, CountersCountRecordsRoutingRecordsFirst) {
    Config c;
    // Two goes to A and B; Late goes to Missing, which is unavailable, and to C.
    c.printerMappings = json{{"Two", "A"}, {"Late", "Missing"}};
    c.additionalPrinterMappings =
        std::vector<AdditionalPrinterMapping>{{"Two", "B"}, {"Late", "C"}};
    write_settings(c);
    RecordingServer service([](const RecordedRequest& r) {
        if (r.method == "GET")
            return answer(200, R"([{"id":1,"payload_data":"one","printer":{"name":"Two"}},
                                   {"id":2,"printer":{"name":"Two"}},
                                   {"id":3,"payload_data":"three","printer":{"name":"Late"}}])");
        return answer(200, "");
    });
    AgentOptions options = quiet_printers();
    options.available = [](std::string_view p) -> Result<bool> { return p != "Missing"; };
    PrintAgent agent(options);
    test::StdoutCapture quiet;
    auto reply = agent.poll(service.url(), "k");
    ASSERT_TRUE(reply) << reply.error();
    // Worked through: job 1 succeeds on A and B and job 3 on C, giving 3 successes; job 3 fails on
    // Missing; job 2 has no payload and is skipped. That makes five records in all.
    EXPECT_EQ((*reply)["message"], "Processed 3 jobs: 3 successful, 1 failed, 1 skipped");
    EXPECT_EQ((*reply)["total_jobs"], 3);
    EXPECT_EQ((*reply)["successful_jobs"], 3);
    EXPECT_EQ((*reply)["failed_jobs"], 1);
    EXPECT_EQ((*reply)["skipped_jobs"], 1);
    std::vector<std::string> order;
    for (const auto& r : (*reply)["processed_jobs"])
        order.push_back(r["job_id"].dump() + " " + r["status"].get<std::string>() + " " +
                        r.value("printer_name", ""));
    // Routing records first; the printers' own in the order they finished.
    ASSERT_EQ(order.size(), 5u);
    // The two routing records keep their order; the three printer records are sorted because their
    // finish order varies.
    std::sort(order.begin() + 2, order.end());
    EXPECT_EQ(order, (std::vector<std::string>{"2 skipped ", "3 failed Missing", "1 done A",
                                               "1 done B", "3 done C"}));
}

// A parsed object is printed with sorted keys and two-space indents, and its three secret fields
// are replaced by asterisks. Text that is not a JSON object shows only its byte count: 12 for the
// unterminated object and 7 for the array.
TEST(MaskedConfigText, SecretsMaskedOtherTextNotShown) {
    EXPECT_EQ(
        masked_config_text(R"({"key":"abc","clientSyncKey":"m","usageReportedFor":"u","a":1})"),
        "{\n  \"a\": 1,\n  \"clientSyncKey\": \"********\",\n  \"key\": \"********\",\n  "
        "\"usageReportedFor\": \"********\"\n}");
    EXPECT_EQ(masked_config_text(R"({"key":"abc")"), "<not a JSON object, 12 bytes not shown>");
    EXPECT_EQ(masked_config_text(R"(["abc"])"), "<not a JSON object, 7 bytes not shown>");
}

}  // namespace
}  // namespace kp
