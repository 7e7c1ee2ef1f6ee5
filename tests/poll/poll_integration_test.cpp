// One whole poll through real parts: a job service on 127.0.0.1 recording every request, the
// private spooler with capture queues, the real renderers, transports and availability checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>

#include "base/clock.hpp"
#include "core/config_store.hpp"
#include "core/log.hpp"
#include "poll/print_agent.hpp"
#include "printer/print_transport.hpp"
#include "recording_server.hpp"
#include "render/image_decode.hpp"
#include "render/kitchen_ticket.hpp"
#include "render/order_receipt.hpp"
#include "render/raster.hpp"
#include "reports/report_sender.hpp"
#include "spooler_fixture.hpp"
#include "test_support.hpp"

namespace kp {
namespace {

using json = nlohmann::json;
using test::CannedResponse;
using test::CaptureQueue;
using test::RecordedRequest;
using test::RecordingServer;

// Joins the folder named by KP_TEST_FIXTURES with a relative name and returns that file's contents
// as a string, which is how the JSON tickets and the PNG are loaded.
std::string fixture(const std::string& name) {
    return test::read_file(std::string(KP_TEST_FIXTURES) + "/" + name);
}

// Every test here needs the private spooler, starts with an empty log and a fixed clock, and
// points the settings, data and temp folders into scratch directories, so the agent sees only the
// settings the test writes.
class PollThroughSpooler : public ::testing::Test {
  protected:
    void SetUp() override {
        KP_REQUIRE_SPOOLER();
        clear_log_for_tests();
        // With the clock pinned, the printed_at of every "done" report and the reply's timestamp
        // are one known string that the expectations below can spell out.
        set_clock_for_tests([] { return SystemTime(std::chrono::milliseconds(1767323045120)); });
    }
    // Puts the real clock back so that later tests in the same process do not inherit the fixed
    // time.
    void TearDown() override { set_clock_for_tests(nullptr); }

    // tmp_ must be declared before the ScopedEnv members that use its path, because members are
    // constructed in declaration order.
    test::TempDir tmp_;
    test::ScopedEnv config_home_{"XDG_CONFIG_HOME", (tmp_.path() / "cfg").string()};
    test::ScopedEnv data_home_{"XDG_DATA_HOME", (tmp_.path() / "data").string()};
    test::TempDir print_temp_;
    // TMPDIR gets a folder of its own, apart from the settings and data folders, for whatever the
    // print path writes there.
    test::ScopedEnv tmpdir_{"TMPDIR", print_temp_.str()};
};

TEST_F(PollThroughSpooler, SixJobsPrintedDrawerPulsedAndReported) {
    CaptureQueue kitchen("kp_poll_kitchen"), counter("kp_poll_counter"), bar("kp_poll_bar"),
        expo_a("kp_poll_expo_a"), expo_b("kp_poll_expo_b");
    // A queue that failed to set up stops the test before any poll, because every later check
    // waits on these queues.
    for (const auto* q : {&kitchen, &counter, &bar, &expo_a, &expo_b}) ASSERT_TRUE(q->ok());

    const json kot = json::parse(fixture("render/kot_full.json"));
    const std::string receipt_text = fixture("render/receipt_full.json");
    const std::string png = fixture("images/half.png");
    // A PDF made of a header, all 256 byte values and an end marker, so the counter queue must
    // receive NUL and high bytes unchanged.
    std::string pdf = "%PDF-1.4\n";
    for (int i = 0; i < 256; ++i) pdf.push_back(static_cast<char>(i));
    pdf += "\n%%EOF\n";

    std::string jobs_text;
    // The pull gets jobs_text, the two files get their bodies, a PATCH gets the default answer,
    // and any other request gets a 404, so a stray request changes the request count below.
    RecordingServer service([&](const RecordedRequest& r) {
        CannedResponse out;
        if (r.method == "GET" && r.target == "/api/print-jobs/pull-multiple") {
            out.body = jobs_text;
        } else if (r.target == "/files/half.png") {
            out.body = png;
            out.content_type = "image/png";
        } else if (r.target == "/files/menu.pdf") {
            out.body = pdf;
            out.content_type = "application/pdf";
        } else if (r.method != "PATCH") {
            out.status = 404;
        }
        return out;
    });
    const std::string image_url = service.url("/files/half.png");
    const std::string pdf_url = service.url("/files/menu.pdf");
    const std::string plain = "Table 4: two waters\nno ice\n";
    const std::string expo_text = "Expo: table 9 ready";
    // Six jobs cover a ticket with its own print format, an order receipt, an image and a PDF
    // given by URL, a job with no id, and a job with a string id whose printer is mapped twice.
    json jobs = json::array({
        {{"id", 1},
         {"payload_data", kot},
         {"printer", {{"name", "Kitchen"}, {"print_format", "thermal56mm"}}}},
        {{"id", 2},
         {"payload_data", receipt_text},
         {"payload_type", "order"},
         {"printer", {{"name", "Counter"}}}},
        {{"id", 3}, {"image_path", image_url}, {"printer", {{"name", "Counter"}}}},
        {{"id", 4}, {"image_path", pdf_url}, {"printer", {{"name", "Counter"}}}},
        {{"payload_data", plain}, {"printer", {{"name", "Bar"}}}},
        {{"id", "A7"}, {"payload_data", expo_text}, {"printer", {{"name", "Expo"}}}},
    });
    // The jobs hold URLs that only exist once the server is up, so the handler reads jobs_text by
    // reference and the text is filled in here, before any poll.
    jobs_text = jobs.dump();

    Config settings;
    settings.domainUrl = "http://elsewhere.invalid";
    settings.key = "stored-key";
    // Both mapping forms appear: an object with printerName and a plain queue name. Expo also has
    // an additional mapping, so its one job goes to two queues.
    settings.printerMappings = json{{"Kitchen", {{"printerName", kitchen.name()}}},
                                    {"Counter", counter.name()},
                                    {"Bar", bar.name()},
                                    {"Expo", {{"printerName", expo_a.name()}}}};
    settings.additionalPrinterMappings =
        std::vector<AdditionalPrinterMapping>{{"Expo", expo_b.name()}};
    // With the drawer on, each printed document is followed by a pulse on the same queue, as the
    // expected queue contents below show.
    settings.openDrawerAfterPrint = true;
    settings.drawerPin = true;
    auto path = config_file_path();
    ASSERT_TRUE(path);
    ASSERT_TRUE(write_config_file(*path, settings));

    // What each queue must receive, made the same way outside the poll.
    test::StdoutCapture out;
    // The expected documents come from the same renderers the poll uses. The receipt is expected
    // in thermal80mm even though job 2 names no format.
    const std::string pulse = drawer_kick_pulse(true);
    const std::string kot_doc = build_kot_document(kitchen.name(), kot, "thermal56mm");
    const std::string receipt_doc =
        build_receipt_document(counter.name(), json::parse(receipt_text), "thermal80mm");
    auto decoded = decode_image(png);
    ASSERT_TRUE(decoded);
    auto image_doc = build_row_raster(image_to_bit_rows(to_rgb8(*decoded)));
    ASSERT_TRUE(image_doc);

    // Each printer gets its tickets on its own: this poll waits until all of them are done.
    AgentOptions options;
    // The poll waits for every printer to finish. A long settle time keeps a slow spooler from
    // turning into missing records in the reply.
    options.settle_wait = std::chrono::seconds(30);
    PrintAgent agent(options);
    // The key passed here differs from the stored one, so the header checks below show that the
    // argument is what gets sent. The trailing "/" on the base must not change the request
    // targets.
    auto reply = agent.poll(service.url("/"), "the-key");
    ASSERT_TRUE(reply) << reply.error();

    // Each queue receives its documents in job order, each followed by a pulse: the counter gets
    // three jobs and so six documents. The job with no id still prints.
    EXPECT_EQ(kitchen.wait_for_jobs(2), (std::vector<std::string>{kot_doc, pulse}));
    EXPECT_EQ(counter.wait_for_jobs(6),
              (std::vector<std::string>{receipt_doc, pulse, *image_doc, pulse, pdf, pulse}));
    EXPECT_EQ(bar.wait_for_jobs(2), (std::vector<std::string>{text_print_document(plain), pulse}));
    EXPECT_EQ(expo_a.wait_for_jobs(2),
              (std::vector<std::string>{text_print_document(expo_text), pulse}));
    EXPECT_EQ(expo_b.wait_for_jobs(2),
              (std::vector<std::string>{text_print_document(expo_text), pulse}));

    // Every request in order, with its head as sent.
    const std::string printed_at = "2026-01-02T03:04:05.120+00:00";
    // The body is the dump of a JSON object, so its keys come out in sorted order.
    auto done = [&](const std::string& printer) {
        return json{{"printed_at", printed_at}, {"printer", printer}, {"status", "done"}}.dump();
    };
    struct Want {
        std::string method, target, body;
    };
    // Every request the poll and its reports make.
    const std::vector<Want> want = {
        {"GET", "/api/print-jobs/pull-multiple", ""},
        {"GET", "/files/half.png", ""},
        {"GET", "/files/menu.pdf", ""},
        {"PATCH", "/api/print-jobs/1", done(kitchen.name())},
        {"PATCH", "/api/print-jobs/2", done(counter.name())},
        {"PATCH", "/api/print-jobs/3", done(counter.name())},
        {"PATCH", "/api/print-jobs/4", done(counter.name())},
        {"PATCH", "/api/print-jobs/%22A7%22", done(expo_a.name())},
        {"PATCH", "/api/print-jobs/%22A7%22", done(expo_b.name())},
    };
    // Printers do not wait for each other and reports go beside the poll: the pull comes
    // first, the counter's files are fetched in order and each before its report, and the
    // counter's reports leave in order.
    ASSERT_TRUE(agent.reports_settled(std::chrono::seconds(60)));
    // Taken only after the reports have settled, because reports are sent beside the poll and
    // could still be arriving.
    auto requests = service.requests();
    // The job with no id gets no report. The string id "A7" gets one report per queue, and its
    // target carries the id as JSON text, percent-encoded.
    ASSERT_EQ(requests.size(), want.size());
    // Returns the index of the first request matching method, target and body, or records a
    // failure and returns size(), so a missing request fails the order checks instead of indexing
    // past the end.
    auto position = [&](const Want& w) {
        for (std::size_t i = 0; i < requests.size(); ++i)
            if (requests[i].method == w.method && requests[i].target == w.target &&
                requests[i].body == w.body)
                return i;
        ADD_FAILURE() << "not sent: " << w.method << " " << w.target << " " << w.body;
        return requests.size();
    };
    EXPECT_EQ(position(want[0]), 0u);
    // The pairs are indices into want: the PNG is fetched before the PDF and before job 3's
    // report, the PDF before job 4's report, and the counter's reports go 2, 3, 4. The kitchen and
    // expo reports may come at any point.
    for (const auto& [before, after] :
         std::vector<std::pair<int, int>>{{1, 2}, {1, 5}, {2, 6}, {4, 5}, {5, 6}})
        EXPECT_LT(position(want[before]), position(want[after])) << want[after].target;
    // Checks that every expected request was sent, including those that take part in no order
    // check.
    for (const auto& w : want) position(w);
    for (std::size_t i = 0; i < requests.size(); ++i) {
        const auto& r = requests[i];
        // File fetches must not carry the key.
        if (!r.target.starts_with("/api/")) {
            EXPECT_EQ(r.header("X-KORVANA-KEY"), "") << "the key goes only to the job service";
            continue;
        }
        // Compares only these three headers, in the order they were sent. A GET must carry no
        // content-type, and a PATCH adds the JSON one.
        std::vector<std::pair<std::string, std::string>> ours;
        for (const auto& h : r.headers)
            if (h.first == "X-KORVANA-KEY" || h.first == "user-agent" || h.first == "content-type")
                ours.push_back(h);
        std::vector<std::pair<std::string, std::string>> expected = {
            {"X-KORVANA-KEY", "the-key"},
            {"user-agent",
             "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
             "Chrome/124.0.0.0 Safari/537.36"}};
        if (r.method == "PATCH") expected.emplace_back("content-type", "application/json");
        EXPECT_EQ(ours, expected) << i;
    }

    // Builds one expected processed_jobs entry; payload_length is the byte size of the payload
    // text.
    auto record = [](json id, const std::string& printer, const std::string& payload) {
        return json{{"job_id", std::move(id)},
                    {"status", "done"},
                    {"printer_name", printer},
                    {"payload_length", payload.size()},
                    {"payload", payload}};
    };
    // Job 1's payload arrived as a JSON object, so its record holds that object's compact text,
    // while the receipt's record keeps its original text.
    std::string kot_compact;
    append_json_value(kot_compact, kot, JsonLayout::Compact);
    // The reply counts 6 jobs but 7 successes, because the Expo job printed on two queues. The job
    // with no id is recorded with a null job_id.
    const json want_reply = {
        {"status", 200},
        {"message", "Processed 6 jobs: 7 successful, 0 failed, 0 skipped"},
        {"total_jobs", 6},
        {"successful_jobs", 7},
        {"failed_jobs", 0},
        {"skipped_jobs", 0},
        {"processed_jobs",
         {record(1, kitchen.name(), kot_compact), record(2, counter.name(), receipt_text),
          record(3, counter.name(), image_url), record(4, counter.name(), pdf_url),
          record(nullptr, bar.name(), plain), record("A7", expo_a.name(), expo_text),
          record("A7", expo_b.name(), expo_text)}},
        {"timestamp", printed_at},
    };
    // The records come in the order the printers finished.
    auto by_text = [](json records) {
        // Sorting both lists by their JSON text makes the comparison independent of the order in
        // which the printers finished.
        std::sort(records.begin(), records.end(),
                  [](const json& a, const json& b) { return a.dump() < b.dump(); });
        return records;
    };
    json got = *reply;
    got["processed_jobs"] = by_text(got["processed_jobs"]);
    json wanted = want_reply;
    wanted["processed_jobs"] = by_text(wanted["processed_jobs"]);
    EXPECT_EQ(got, wanted);
    // The drawer line reports pin 1 because drawerPin is true.
    EXPECT_TRUE(out.contains("💰 Opening cash drawer after successful print (pin: 1)"));
}

TEST_F(PollThroughSpooler, MissingQueueKeepsItsDeliveryWaitingAndTheOtherPrinterStillPrints) {
    CaptureQueue present("kp_poll_present");
    ASSERT_TRUE(present.ok());
    // A queue name that no capture queue has, so its availability check must say no.
    const std::string missing = test::unique_queue_name("kp_poll_missing");
    RecordingServer service([](const RecordedRequest& r) {
        CannedResponse out;
        if (r.method == "GET")
            out.body = R"([{"id":9,"payload_data":"hi","printer":{"name":"Kitchen"}}])";
        return out;
    });
    Config settings;
    // No domainUrl or key are stored; the poll runs on the base and key it is given.
    settings.printerMappings = json{{"Kitchen", missing}};
    settings.additionalPrinterMappings =
        std::vector<AdditionalPrinterMapping>{{"Kitchen", present.name()}};
    auto path = config_file_path();
    ASSERT_TRUE(write_config_file(*path, settings));
    test::StdoutCapture quiet;
    PrintAgent agent;
    auto reply = agent.poll(service.url(), "k");
    ASSERT_TRUE(reply) << reply.error();
    // Records are counted per queue: the one job gives one success on the additional queue and one
    // failure on the missing one.
    EXPECT_EQ((*reply)["message"], "Processed 1 jobs: 1 successful, 1 failed, 0 skipped");
    // The failed record keeps waiting true and names the missing queue.
    EXPECT_EQ((*reply)["processed_jobs"][0],
              (json{{"job_id", 9},
                    {"status", "failed"},
                    {"error", "Printer '" + missing + "' is not available"},
                    {"printer_name", missing},
                    {"waiting", true}}));
    // The job still reaches the present queue while its other delivery waits.
    EXPECT_EQ(present.wait_for_one(), text_print_document("hi"));
    ASSERT_TRUE(agent.reports_settled(std::chrono::seconds(60)));
    // Only the pull and the present queue's "done" report reach the service; the waiting delivery
    // is not reported.
    EXPECT_EQ(service.requests().size(), 2u);  // the GET and one report
}

}  // namespace
}  // namespace kp
