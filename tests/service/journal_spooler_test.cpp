// Printers that cannot print now, through the private spooler: a stopped queue and a printer
// that does not answer keep their tickets waiting (nothing left queued to come out late), and
// the tickets print once, and are reported "done" once, when the printer is back.
#include <gtest/gtest.h>

#include <cstdio>
#include <future>
#include <mutex>

#include "base/clock.hpp"
#include "core/config_store.hpp"
#include "core/log.hpp"
#include "journal_fixture.hpp"
#include "printer/print_transport.hpp"
#include "recording_server.hpp"
#include "service/job_journal.hpp"
#include "service/poll.hpp"
#include "spooler_fixture.hpp"
#include "test_support.hpp"

namespace kp {
namespace {

using json = nlohmann::json;
using test::CannedResponse;
using test::RecordedRequest;
using test::RecordingServer;

// Jobs the spooler still holds for the queue (lpstat lists one a line).
std::size_t queued_jobs(const std::string& queue) {
    // Counts newline characters in lpstat's output, so each listed job adds exactly one. If popen
    // fails, or lpstat prints nothing because its errors go to /dev/null, the result is 0, and the
    // tests read that as nothing left queued.
    std::size_t n = 0;
    const std::string cmd = "lpstat -o '" + queue + "' 2>/dev/null";
    if (FILE* pipe = ::popen(cmd.c_str(), "r")) {
        for (int c; (c = std::fgetc(pipe)) != EOF;) n += c == '\n';
        ::pclose(pipe);
    }
    return n;
}

// Gives each test its own config, data and temp directories through environment variables, a fresh
// in-memory journal and a clock that only moves when the test calls advance().
class JournalSpooler : public ::testing::Test {
  protected:
    // The installed clock returns now_ under clock_mutex_, so a poll running on another thread and
    // advance() on the test thread never touch now_ at the same time.
    void SetUp() override {
        KP_REQUIRE_SPOOLER();
        clear_log_for_tests();
        set_clock_for_tests([this] {
            std::lock_guard lock(clock_mutex_);
            return now_;
        });
    }
    // Passing nullptr drops the clock lambda, which captures this and would otherwise outlive the
    // fixture that owns now_.
    void TearDown() override { set_clock_for_tests(nullptr); }

    // Every job served in these tests names the service printer "Kitchen", so this one entry
    // decides which local queue receives it.
    void map_kitchen(const std::string& queue) {
        test::write_mapped_settings(json{{"Kitchen", queue}});
    }
    // Expiry depends only on this fake time. For example, advancing 10 minutes keeps a ticket
    // inside the 15-minute window, and advancing 15 puts it past that window.
    void advance(std::chrono::minutes by) {
        std::lock_guard lock(clock_mutex_);
        now_ += by;
    }
    // Serves each listed job once, in order of the pulls; later pulls get 204.
    static RecordingServer serving(std::vector<std::string> answers) {
        // The list and its mutex live in shared_ptrs so the handler lambda keeps them alive by
        // itself. The lock serialises pulls if the server handles requests at the same time.
        auto left = std::make_shared<std::vector<std::string>>(std::move(answers));
        auto mutex = std::make_shared<std::mutex>();
        return RecordingServer([left, mutex](const RecordedRequest& r) {
            CannedResponse out;
            // Non-GET requests, such as the status PATCHes, get a default response and do not
            // consume an answer. Reports therefore never use up a job meant for a later pull.
            if (r.method != "GET") return out;
            std::lock_guard lock(*mutex);
            // For example, serving({A}) returns A on the first GET and 204 on every GET after it,
            // so a repeated poll sees no new jobs.
            if (left->empty()) {
                out.status = 204;
            } else {
                out.body = left->front();
                left->erase(left->begin());
            }
            return out;
        });
    }

    std::mutex clock_mutex_;
    // A fixed start time keeps the expiry arithmetic the same on every run.
    SystemTime now_ = SystemTime(std::chrono::milliseconds(1767323045120));
    // Each test gets its own empty journal, so no waiting ticket carries over from one test to the
    // next.
    std::unique_ptr<JobJournal> journal_ = JobJournal::open_in_memory();
    // Members are built in declaration order, so each TempDir comes before the ScopedEnv that uses
    // its path. They are destroyed in reverse order, so each variable is restored before its
    // directory goes away.
    test::TempDir tmp_;
    test::ScopedEnv config_home_{"XDG_CONFIG_HOME", (tmp_.path() / "cfg").string()};
    test::ScopedEnv data_home_{"XDG_DATA_HOME", (tmp_.path() / "data").string()};
    test::TempDir print_temp_;
    test::ScopedEnv tmpdir_{"TMPDIR", print_temp_.str()};
};

// The first poll happens while the queue is disabled, and the ticket must stay in the journal
// rather than in the spooler. After re-enabling within the window, it must print and be reported
// exactly once.
TEST_F(JournalSpooler, AStoppedQueueKeepsItsTicketUntilItIsResumed) {
    test::CaptureQueue kitchen("kp_journal_stopped");
    ASSERT_TRUE(kitchen.ok());
    map_kitchen(kitchen.name());
    ASSERT_EQ(test::run_tool({"cupsdisable", kitchen.name()}), 0);
    auto service = serving({R"([{"id":1,"payload_data":"soup","printer":{"name":"Kitchen"}}])"});
    PollOptions options;
    options.journal = journal_.get();
    test::StdoutCapture quiet;

    // "k" is the key passed to the service. The same key is used in every poll below.
    auto reply = poll_print_jobs_body(service.url(), "k", options);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ((*reply)["processed_jobs"][0]["waiting"], true);
    // Checked through lpstat, not through the journal: the job must not have been submitted to the
    // stopped queue at all.
    EXPECT_EQ(queued_jobs(kitchen.name()), 0u);  // nothing waits in the spooler to come out late
    EXPECT_TRUE(test::status_reports(service).empty());

    // Resumed within the 15 minutes: printed once, reported "done" once.
    advance(std::chrono::minutes(10));
    ASSERT_EQ(test::run_tool({"cupsenable", kitchen.name()}), 0);
    reply = poll_print_jobs_body(service.url(), "k", options);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ((*reply)["successful_jobs"], 1);
    // This extra poll checks that a ticket already reported "done" is not printed or reported a
    // second time. Both counts below stay at one.
    ASSERT_TRUE(poll_print_jobs_body(service.url(), "k", options));
    EXPECT_EQ(kitchen.wait_for_jobs(1), std::vector<std::string>{text_print_document("soup")});
    const auto sent = test::status_reports(service);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NE(sent[0].find("\"status\":\"done\""), std::string::npos) << sent[0];
}

// The ticket waits while the queue is stopped, then reaches exactly 15 minutes on the second poll
// and is reported failed. The report's text carries the reason it was waiting.
TEST_F(JournalSpooler, AStoppedQueueBeyondTheExpiryReportsTheTicketFailedWithTheReason) {
    test::CaptureQueue kitchen("kp_journal_expired");
    ASSERT_TRUE(kitchen.ok());
    map_kitchen(kitchen.name());
    ASSERT_EQ(test::run_tool({"cupsdisable", kitchen.name()}), 0);
    auto service = serving({R"([{"id":3,"payload_data":"tea","printer":{"name":"Kitchen"}}])"});
    PollOptions options;
    options.journal = journal_.get();
    test::StdoutCapture quiet;
    ASSERT_TRUE(poll_print_jobs_body(service.url(), "k", options));
    // Exactly 15 minutes after the first poll is enough to expire the ticket.
    advance(std::chrono::minutes(15));
    ASSERT_TRUE(poll_print_jobs_body(service.url(), "k", options));
    // The queue is enabled only after expiry, so the third poll shows that an expired ticket is
    // not retried.
    ASSERT_EQ(test::run_tool({"cupsenable", kitchen.name()}), 0);
    ASSERT_TRUE(poll_print_jobs_body(service.url(), "k", options));
    // The report is the request target followed by the body. The body's keys come out
    // alphabetically, error before status.
    EXPECT_EQ(
        test::status_reports(service),
        std::vector<std::string>{"/api/print-jobs/3 {\"error\":\"Not printed within 15 "
                                 "minutes: Printer '" +
                                 kitchen.name() + "' is not available\",\"status\":\"failed\"}"});
    EXPECT_TRUE(kitchen.captured().empty());  // an expired ticket never prints later
}

// The queue points at a printer port where nothing answers. The ticket must wait without being
// left queued, and print once the port starts accepting again.
TEST_F(JournalSpooler, APrinterThatDoesNotAnswerKeepsTheTicketWaitingUntilItIsBack) {
    test::SwitchedOffPrinterQueue off("kp_journal_off");
    ASSERT_TRUE(off.ok());
    const std::string& queue = off.name();
    map_kitchen(queue);
    auto service = serving({R"([{"id":4,"payload_data":"fries","printer":{"name":"Kitchen"}}])"});
    PollOptions options;
    options.journal = journal_.get();
    // Three seconds lets the first poll give up on the silent printer quickly instead of blocking
    // the test.
    options.print_bound = std::chrono::seconds(3);
    test::StdoutCapture quiet;

    auto reply = poll_print_jobs_body(service.url(), "k", options);
    ASSERT_TRUE(reply) << reply.error();
    ASSERT_EQ((*reply)["processed_jobs"].size(), 1u) << reply->dump();
    EXPECT_EQ((*reply)["processed_jobs"][0]["waiting"], true) << reply->dump();
    EXPECT_EQ(queued_jobs(queue), 0u);
    EXPECT_TRUE(test::status_reports(service).empty());

    // Switched on again: the next poll prints it once.
    test::TcpPrinter printer(off.port());
    // The poll runs on its own thread because printer.receive blocks this thread for up to 30
    // seconds. The print and the receive must be able to happen at the same time.
    auto next = std::async(std::launch::async,
                           [&] { return poll_print_jobs_body(service.url(), "k", options); });
    const std::string got = printer.receive(std::chrono::seconds(30));
    // The reply is collected only after the printer has the document, so both the printed bytes
    // and the tally can be checked.
    reply = next.get();
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(got, text_print_document("fries"));
    EXPECT_EQ((*reply)["successful_jobs"], 1) << reply->dump();
    ASSERT_EQ(test::status_reports(service).size(), 1u);
    EXPECT_NE(test::status_reports(service)[0].find("\"status\":\"done\""), std::string::npos);
}

}  // namespace
}  // namespace kp
