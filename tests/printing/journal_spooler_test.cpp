// Printers that cannot print now, through the private spooler: a stopped queue and a printer
// that does not answer keep their tickets waiting (nothing left queued to come out late), and
// the tickets print once, and are reported "done" once, when the printer is back.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <fmt/format.h>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/clock.hpp"
#include "core/config_store.hpp"
#include "core/log.hpp"
#include "journal/job_journal.hpp"
#include "journal_fixture.hpp"
#include "platform/printers.hpp"
#include "poll/print_agent.hpp"
#include "printer/print_transport.hpp"
#include "printer/spool_watch.hpp"
#include "printing/deliveries.hpp"
#include "recording_server.hpp"
#include "spooler_fixture.hpp"
#include "test_support.hpp"

namespace kp {
namespace {

using json = nlohmann::json;
using test::CannedResponse;
using test::RecordedRequest;
using test::RecordingServer;

class JournalSpooler : public ::testing::Test {
  protected:
    void SetUp() override {
        KP_REQUIRE_SPOOLER();
        clear_log_for_tests();
        set_clock_for_tests([this] {
            std::lock_guard lock(clock_mutex_);
            return now_;
        });
    }
    void TearDown() override { set_clock_for_tests(nullptr); }

    void map_kitchen(const std::string& queue) {
        test::write_mapped_settings(json{{"Kitchen", queue}});
    }
    void advance(std::chrono::milliseconds by) {
        std::lock_guard lock(clock_mutex_);
        now_ += by;
    }
    std::mutex clock_mutex_;
    SystemTime now_ = SystemTime(std::chrono::milliseconds(1767323045120));
    std::unique_ptr<JobJournal> journal_ = JobJournal::open_in_memory();
    test::TempDir tmp_;
    test::ScopedEnv config_home_{"XDG_CONFIG_HOME", (tmp_.path() / "cfg").string()};
    test::ScopedEnv data_home_{"XDG_DATA_HOME", (tmp_.path() / "data").string()};
    test::TempDir print_temp_;
    test::ScopedEnv tmpdir_{"TMPDIR", print_temp_.str()};
};

TEST_F(JournalSpooler, AStoppedQueueKeepsItsTicketUntilItIsResumed) {
    test::CaptureQueue kitchen("kp_journal_stopped");
    ASSERT_TRUE(kitchen.ok());
    map_kitchen(kitchen.name());
    ASSERT_EQ(test::run_tool({"cupsdisable", kitchen.name()}), 0);
    auto service =
        test::serving({R"([{"id":1,"payload_data":"soup","printer":{"name":"Kitchen"}}])"});
    PrintAgent agent(std::move(journal_));
    test::StdoutCapture quiet;

    auto reply = agent.poll(service.url(), "k");
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ((*reply)["processed_jobs"][0]["waiting"], true);
    // Nothing waits in the spooler to come out late.
    EXPECT_EQ(test::spooler_jobs(kitchen.name()), 0u);
    EXPECT_TRUE(test::status_reports(agent, service).empty());

    // Resumed within the 15 minutes: printed once, reported "done" once.
    advance(std::chrono::minutes(10));
    ASSERT_EQ(test::run_tool({"cupsenable", kitchen.name()}), 0);
    reply = agent.poll(service.url(), "k");
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ((*reply)["successful_jobs"], 1);
    ASSERT_TRUE(agent.poll(service.url(), "k"));
    EXPECT_EQ(kitchen.wait_for_jobs(1), std::vector<std::string>{text_print_document("soup")});
    const auto sent = test::status_reports(agent, service);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NE(sent[0].find("\"status\":\"done\""), std::string::npos) << sent[0];
    // A spooler that keeps its job history, as it should, is not worth a line.
    for (const auto& line : quiet.lines())
        EXPECT_EQ(line.find("job history"), std::string::npos) << line;
}

TEST_F(JournalSpooler, AStoppedQueueBeyondTheExpiryReportsTheTicketFailedWithTheReason) {
    test::CaptureQueue kitchen("kp_journal_expired");
    ASSERT_TRUE(kitchen.ok());
    map_kitchen(kitchen.name());
    ASSERT_EQ(test::run_tool({"cupsdisable", kitchen.name()}), 0);
    auto service =
        test::serving({R"([{"id":3,"payload_data":"tea","printer":{"name":"Kitchen"}}])"});
    PrintAgent agent(std::move(journal_));
    test::StdoutCapture quiet;
    ASSERT_TRUE(agent.poll(service.url(), "k"));
    advance(std::chrono::minutes(15));
    ASSERT_TRUE(agent.poll(service.url(), "k"));
    ASSERT_EQ(test::run_tool({"cupsenable", kitchen.name()}), 0);
    ASSERT_TRUE(agent.poll(service.url(), "k"));
    EXPECT_EQ(
        test::status_reports(agent, service),
        std::vector<std::string>{"/api/print-jobs/3 {\"error\":\"Not printed within 15 "
                                 "minutes: Printer '" +
                                 kitchen.name() + "' is not available\",\"status\":\"failed\"}"});
    EXPECT_TRUE(kitchen.captured().empty());  // an expired ticket never prints later
}

// A raw queue for a socket printer on 127.0.0.1:port.
class SocketQueue {
  public:
    SocketQueue(const std::string& stem, int port) : name_(test::unique_queue_name(stem)) {
        ok_ = test::run_tool({"lpadmin", "-p", name_, "-E", "-v",
                              "socket://127.0.0.1:" + std::to_string(port)}) == 0;
    }
    ~SocketQueue() { test::run_tool({"lpadmin", "-x", name_}); }
    bool ok() const { return ok_; }
    const std::string& name() const { return name_; }

  private:
    std::string name_;
    bool ok_ = false;
};

// A jammed socket printer: it takes the connection at once, then either reads nothing until
// released, or reads everything and closes only when released. Counts its connections.
class JammedPrinter {
  public:
    enum Mode { ReadsLate, ClosesLate };
    explicit JammedPrinter(Mode mode) : mode_(mode) {
        thread_ = std::thread([this] { serve(); });
    }
    ~JammedPrinter() {
        release();
        stop_ = true;
        thread_.join();
    }
    int port() const { return listener_.port(); }
    void release() { released_ = true; }
    int connections() const { return connections_; }
    std::string bytes() const {
        std::lock_guard lock(mutex_);
        return bytes_;
    }

  private:
    void serve() {
        while (!stop_) {
            int c = listener_.accept_for(std::chrono::milliseconds(100));
            if (c < 0) continue;
            ++connections_;
            auto wait_release = [&] {
                while (!released_ && !stop_)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
            };
            if (mode_ == ReadsLate) wait_release();
            char buf[4096];
            for (;;) {
                auto n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                std::lock_guard lock(mutex_);
                bytes_.append(buf, static_cast<std::size_t>(n));
            }
            if (mode_ == ClosesLate) wait_release();
            ::close(c);
        }
    }

    Mode mode_;
    test::TcpPrinter listener_;
    std::atomic<bool> released_{false}, stop_{false};
    std::atomic<int> connections_{0};
    mutable std::mutex mutex_;
    std::string bytes_;
    std::thread thread_;
};

// The tickets the agent handed to the spooler: deliveries still "printing" with a job.
std::size_t in_spooler(JobJournal& journal, const std::string& printer = "") {
    std::size_t n = 0;
    for (const auto& d : journal.open_deliveries())
        n += d.state == DeliveryState::Printing && d.spool_job.has_value() &&
             (printer.empty() || d.printer == printer);
    return n;
}

// A printer that is off holds nothing else: its tickets stay with the spooler (not cancelled,
// not handed over again), another printer prints at once, later polls are not skipped, and
// when it is back its tickets come out in order, once each, without a rest.
TEST_F(JournalSpooler, APrinterThatIsOffHoldsNoOtherAndPrintsItsTicketsInOrderWhenBack) {
    test::SwitchedOffPrinterQueue bar("kp_journal_bar_off");
    test::CaptureQueue kitchen("kp_journal_kitchen_on");
    ASSERT_TRUE(bar.ok());
    ASSERT_TRUE(kitchen.ok());
    test::write_mapped_settings(json{{"Bar", bar.name()}, {"Kitchen", kitchen.name()}});
    auto service =
        test::serving({R"([{"id":41,"payload_data":"beer 1","printer":{"name":"Bar"}},
                               {"id":42,"payload_data":"beer 2","printer":{"name":"Bar"}},
                               {"id":43,"payload_data":"beer 3","printer":{"name":"Bar"}},
                               {"id":44,"payload_data":"soup","printer":{"name":"Kitchen"}}])",
                       R"([{"id":45,"payload_data":"salad","printer":{"name":"Kitchen"}}])"});
    AgentOptions options;
    options.settle_wait = std::chrono::milliseconds(500);
    JobJournal* journal = journal_.get();
    PrintAgent agent(std::move(journal_), options);
    test::StdoutCapture quiet;

    auto reply = agent.poll(service.url(), "k");
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(kitchen.wait_for_jobs(1), std::vector<std::string>{text_print_document("soup")});
    EXPECT_EQ(in_spooler(*journal, bar.name()), 3u);  // none cancelled or waiting again
    reply = agent.poll(service.url(), "k");
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_NE(reply->value("message", "").find("Processed 1 jobs"), std::string::npos);
    EXPECT_EQ(kitchen.wait_for_jobs(2).size(), 2u);
    EXPECT_EQ(test::reports_with(agent, service, "failed"), 0u);

    // Switched on: the spooler's own jobs come out in order; nothing is handed over twice.
    test::TcpPrinter printer(bar.port());
    std::atomic<bool> reported{false};
    auto polls = std::async(std::launch::async, [&] {
        reported = test::poll_until(
            agent, service.url(), [&] { return test::reports_with(agent, service, "done") == 5; });
    });
    std::vector<std::string> got;
    for (int i = 0; i < 3; ++i) got.push_back(printer.receive(std::chrono::seconds(45)));
    polls.get();
    EXPECT_EQ(
        got, (std::vector<std::string>{text_print_document("beer 1"), text_print_document("beer 2"),
                                       text_print_document("beer 3")}));
    EXPECT_TRUE(reported) << ::testing::PrintToString(test::status_reports(agent, service));
    EXPECT_EQ(printer.receive(std::chrono::seconds(1)), "<no connection>");
    EXPECT_EQ(test::spooler_jobs(bar.name()), 0u);
}

// A jammed printer has the ticket: it is never cancelled and printed again, however long the
// device holds it; it is "done" once the device let it go.
TEST_F(JournalSpooler, AJammedPrinterGetsItsTicketOnce) {
    for (auto mode : {JammedPrinter::ReadsLate, JammedPrinter::ClosesLate}) {
        JammedPrinter device(mode);
        SocketQueue queue("kp_journal_jammed", device.port());
        ASSERT_TRUE(queue.ok());
        map_kitchen(queue.name());
        auto service =
            test::serving({R"([{"id":51,"payload_data":"stew","printer":{"name":"Kitchen"}}])"});
        auto owned = JobJournal::open_in_memory();
        JobJournal* journal = owned.get();
        AgentOptions options;
        options.settle_wait = std::chrono::milliseconds(300);
        PrintAgent agent(std::move(owned), options);
        test::StdoutCapture quiet;

        // Polls go on while the device holds the job, however long it does.
        ASSERT_TRUE(agent.poll(service.url(), "k"));
        ASSERT_TRUE(
            test::poll_until(agent, service.url(), [&] { return device.connections() == 1; }));
        for (int i = 0; i < 5; ++i) ASSERT_TRUE(agent.poll(service.url(), "k"));
        EXPECT_EQ(in_spooler(*journal), 1u) << mode;
        EXPECT_TRUE(test::status_reports(agent, service).empty()) << mode;

        device.release();
        EXPECT_TRUE(test::poll_until(agent, service.url(), [&] {
            return test::reports_with(agent, service, "done") == 1;
        })) << mode;
        EXPECT_EQ(device.connections(), 1) << mode;
        EXPECT_EQ(device.bytes(), text_print_document("stew")) << mode;
        EXPECT_EQ(test::status_reports(agent, service).size(), 1u) << mode;
    }
}

// A hand-over that stalls (the spooler or the renderer is slow) is never reported "failed"
// while it may still print: it prints once and is reported "done" once.
TEST_F(JournalSpooler, ALateHandOverIsNotReportedFailedAndPrintsOnce) {
    test::CaptureQueue kitchen("kp_journal_late");
    ASSERT_TRUE(kitchen.ok());
    map_kitchen(kitchen.name());
    auto service = test::serving(
        {R"([{"id":61,"payload_data":{"a":1},"payload_type":"kot","printer":{"name":"Kitchen"}}])"});
    std::atomic<bool> go{false};
    AgentOptions options;
    options.settle_wait = std::chrono::milliseconds(200);
    options.paths.kot = [&](const std::string& printer, const json&, const std::string&) {
        while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return print_raw(printer, "late ticket");
    };
    PrintAgent agent(std::move(journal_), options);
    test::StdoutCapture quiet;
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(agent.poll(service.url(), "k"));
    EXPECT_TRUE(test::status_reports(agent, service).empty());
    go = true;
    EXPECT_TRUE(test::poll_until(agent, service.url(),
                                 [&] { return test::reports_with(agent, service, "done") == 1; }));
    EXPECT_EQ(kitchen.wait_for_jobs(1), std::vector<std::string>{"late ticket"});
    ASSERT_TRUE(agent.poll(service.url(), "k"));
    EXPECT_EQ(test::status_reports(agent, service).size(), 1u);
    EXPECT_EQ(kitchen.captured().size(), 1u);
}

// The job id of `lp -d queue -t title` (a job of another program).
int foreign_job(const std::string& queue, const std::string& title) {
    const std::string cmd = "echo other | lp -d '" + queue + "' -t '" + title + "' -o raw 2>&1";
    std::string out;
    if (FILE* pipe = ::popen(cmd.c_str(), "r")) {
        char buf[256];
        while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
        ::pclose(pipe);
    }
    auto dash = out.rfind(queue + "-");
    return dash == std::string::npos ? 0 : std::atoi(out.c_str() + dash + queue.size() + 1);
}

// After the spooler lost its jobs it gives their ids to new ones: a recorded id that now names
// another program's job is the agent's job gone, so the ticket prints again; never "done" for
// that job's completion, never "failed" for its abort.
TEST_F(JournalSpooler, AReusedSpoolerIdIsNotTakenForTheAgentsJob) {
    test::CaptureQueue kitchen("kp_journal_reused");
    test::CaptureQueue broken("kp_journal_broken");
    ASSERT_TRUE(kitchen.ok());
    ASSERT_TRUE(broken.ok());
    // A device that fails: the spooler aborts its jobs.
    ASSERT_EQ(test::run_tool({"lpadmin", "-p", broken.name(), "-v", "kpcapture:/nonexistent", "-o",
                              "printer-error-policy=abort-job"}),
              0);
    map_kitchen(kitchen.name());
    struct Row {
        const char* what;
        const std::string* queue;
        platform::SpoolJobState ends;
    } rows[] = {{"completed", &kitchen.name(), platform::SpoolJobState::Completed},
                {"aborted", &broken.name(), platform::SpoolJobState::Aborted}};
    std::int64_t id = 70;
    for (const auto& row : rows) {
        const int other = foreign_job(*row.queue, "another program");
        ASSERT_GT(other, 0) << row.what;
        auto ended = [&] {
            auto state = platform::spool_job_state(other);
            return state && *state == row.ends;
        };
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!ended() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_TRUE(ended()) << row.what;
        const std::size_t before = kitchen.captured().size();

        // The journal recorded that id for its ticket before the spooler lost it.
        auto journal = JobJournal::open_in_memory();
        const std::string ticket = fmt::format("ticket {}", ++id);
        json job = {{"id", id}, {"payload_data", ticket}, {"printer", {{"name", "Kitchen"}}}};
        auto admitted = journal->admit(json::array({job}), now_);
        ASSERT_TRUE(admitted);
        ASSERT_TRUE(journal->route_all({{(*admitted)[0].seq, {kitchen.name()}}}));
        ASSERT_TRUE(journal->set_printing(journal->open_deliveries().at(0).id, other, 0));

        auto service = test::serving({});
        PrintAgent agent(std::move(journal));
        test::StdoutCapture quiet;
        EXPECT_TRUE(test::poll_until(agent, service.url(), [&] {
            return test::reports_with(agent, service, "done") == 1;
        })) << row.what;
        EXPECT_EQ(test::reports_with(agent, service, "failed"), 0u) << row.what;
        auto jobs = kitchen.wait_for_jobs(before + 1);
        ASSERT_EQ(jobs.size(), before + 1) << row.what;
        EXPECT_EQ(jobs.back(), text_print_document(ticket)) << row.what;
    }
}

// An agent killed while it sent a ticket's document leaves the spooler a job that waits for
// the rest of it: that job can never print, so it is cancelled and the ticket printed again.
TEST_F(JournalSpooler, AJobWhoseDocumentNeverArrivedIsCancelledAndTheTicketPrintsOnce) {
    test::CaptureQueue kitchen("kp_journal_incoming");
    ASSERT_TRUE(kitchen.ok());
    map_kitchen(kitchen.name());
    auto journal = JobJournal::open_in_memory();
    json job = {{"id", 81}, {"payload_data", "ticket 81"}, {"printer", {{"name", "Kitchen"}}}};
    auto admitted = journal->admit(json::array({job}), now_);
    ASSERT_TRUE(admitted);
    ASSERT_TRUE(journal->route_all({{(*admitted)[0].seq, {kitchen.name()}}}));
    const std::int64_t delivery = journal->open_deliveries().at(0).id;

    // A child submits under the delivery's name and dies once the spooler has made the job.
    int ids[2];
    ASSERT_EQ(::pipe(ids), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto watch = std::make_shared<SpoolWatch>(std::chrono::steady_clock::now() +
                                                  std::chrono::seconds(30));
        watch->job_name = delivery_job_name(delivery);
        watch->job_created = [&](int spool_job) {
            (void)!::write(ids[1], &spool_job, sizeof spool_job);
            ::raise(SIGKILL);
            return true;
        };
        ScopedSpoolWatch scope(watch);
        (void)print_raw(kitchen.name(), "never whole");
        ::_exit(1);
    }
    ::close(ids[1]);
    int spool_job = 0;
    ASSERT_EQ(::read(ids[0], &spool_job, sizeof spool_job), static_cast<ssize_t>(sizeof spool_job));
    ::close(ids[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    ASSERT_TRUE(journal->set_printing(delivery, spool_job, 0));

    auto service = test::serving({});
    PrintAgent agent(std::move(journal));
    test::StdoutCapture quiet;
    EXPECT_TRUE(test::poll_until(agent, service.url(),
                                 [&] { return test::reports_with(agent, service, "done") == 1; }));
    EXPECT_EQ(test::reports_with(agent, service, "failed"), 0u);
    EXPECT_EQ(kitchen.wait_for_jobs(1), std::vector<std::string>{text_print_document("ticket 81")});
    auto left = platform::spool_job_state(spool_job);
    ASSERT_TRUE(left);
    EXPECT_EQ(*left, platform::SpoolJobState::Canceled);
}

// The spooler killed while it holds the agent's tickets (saved on its disk), started again a few
// seconds later: meanwhile nothing is taken for "not printed" (the wait, the availability check
// and the settling after a restart of the agent alike), and each ticket prints once.
TEST_F(JournalSpooler, ASpoolerKilledAndStartedAgainPrintsEveryTicketOnce) {
    // One spooler for both rows: the spooler library keeps the address it first used.
    test::OwnSpooler own;
    ASSERT_TRUE(own.ok());
    test::ScopedEnv spooler("CUPS_SERVER", own.socket());
    for (bool agent_restarted : {false, true}) {
        test::SwitchedOffPrinterQueue bar("kp_journal_killed");
        ASSERT_TRUE(bar.ok());
        // Stopped once in order, so the spooler has the queue on disk.
        own.stop();
        own.start();
        ASSERT_TRUE(own.ok());
        test::write_mapped_settings(json{{"Bar", bar.name()}});
        auto service =
            test::serving({R"([{"id":81,"payload_data":"wine 1","printer":{"name":"Bar"}},
                                   {"id":82,"payload_data":"wine 2","printer":{"name":"Bar"}},
                                   {"id":83,"payload_data":"wine 3","printer":{"name":"Bar"}}])"});
        const std::string file = (tmp_.path() / "data" / "killed.sqlite3").string();
        std::filesystem::create_directories(tmp_.path() / "data");
        std::filesystem::remove(file);
        std::vector<std::string> notes;
        auto owned = JobJournal::open(file, notes);
        JobJournal* journal = owned.get();
        AgentOptions options;
        options.settle_wait = std::chrono::milliseconds(500);
        auto agent = std::make_unique<PrintAgent>(std::move(owned), options);
        test::StdoutCapture quiet;

        // Killed once it holds the tickets on disk: a spooler that loses them in the crash is
        // another case (SpoolerMemory).
        ASSERT_TRUE(test::poll_until(
            *agent, service.url(),
            [&] { return in_spooler(*journal) == 3 && own.job_files().size() == 3; }))
            << agent_restarted << own.log();
        own.stop(SIGKILL);
        if (agent_restarted) {
            agent.reset();
            owned = JobJournal::open(file, notes);
            journal = owned.get();
            agent = std::make_unique<PrintAgent>(std::move(owned), options);
        }
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(agent->poll(service.url(), "k"));
        EXPECT_EQ(in_spooler(*journal), 3u) << agent_restarted;
        EXPECT_TRUE(test::status_reports(*agent, service).empty()) << agent_restarted;

        own.start();
        ASSERT_TRUE(own.ok());
        test::TcpPrinter printer(bar.port());
        std::atomic<bool> reported{false};
        auto polls = std::async(std::launch::async, [&] {
            reported = test::poll_until(*agent, service.url(), [&] {
                return test::reports_with(*agent, service, "done") == 3;
            });
        });
        std::vector<std::string> got;
        for (int i = 0; i < 3; ++i) got.push_back(printer.receive(std::chrono::seconds(45)));
        polls.get();
        EXPECT_TRUE(reported) << agent_restarted;
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, (std::vector<std::string>{text_print_document("wine 1"),
                                                 text_print_document("wine 2"),
                                                 text_print_document("wine 3")}))
            << agent_restarted;
        EXPECT_EQ(printer.receive(std::chrono::seconds(2)), "<no connection>") << agent_restarted;
        EXPECT_EQ(test::status_reports(*agent, service).size(), 3u) << agent_restarted;
        agent->stop();
    }
}

// At the expiry a ticket still with the spooler is cancelled there, and "failed" is reported
// once the cancel is confirmed, saying whether the device had it.
TEST_F(JournalSpooler, AtTheExpiryATicketStillInTheSpoolerIsCancelledThenReportedFailed) {
    test::SwitchedOffPrinterQueue bar("kp_journal_expiry_off");
    ASSERT_TRUE(bar.ok());
    test::write_mapped_settings(json{{"Bar", bar.name()}});
    auto service = test::serving({R"([{"id":91,"payload_data":"late","printer":{"name":"Bar"}}])"});
    AgentOptions options;
    options.settle_wait = std::chrono::milliseconds(300);
    JobJournal* journal = journal_.get();
    PrintAgent agent(std::move(journal_), options);
    test::StdoutCapture quiet;
    ASSERT_TRUE(agent.poll(service.url(), "k"));
    ASSERT_EQ(in_spooler(*journal), 1u);
    advance(std::chrono::minutes(15));
    EXPECT_TRUE(test::poll_until(
        agent, service.url(), [&] { return test::reports_with(agent, service, "failed") == 1; }));
    EXPECT_EQ(test::spooler_jobs(bar.name()), 0u);
    const auto sent = test::status_reports(agent, service);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NE(sent[0].find("Not printed within 15 minutes: Printer '" + bar.name() +
                           "' did not finish the ticket; it was cancelled in the spooler and "
                           "may have printed in part"),
              std::string::npos)
        << sent[0];
}

// A receipt printer slower than the poll's wait: the spooler confirms the print only after the
// poll that handed it over. The drawer opens in the round that learns of it, not with the next
// customer's receipt, and that receipt brings only its own pulse.
TEST_F(JournalSpooler, TheDrawerOpensWithItsOwnReceiptWhenTheSpoolerConfirmsLate) {
    test::SwitchedOffPrinterQueue till("kp_journal_drawer");
    ASSERT_TRUE(till.ok());
    test::write_mapped_settings(json{{"Till", till.name()}}, true, true);
    auto receipt = [](int n) {
        return json::array({{{"id", n},
                             {"payload_data", "receipt " + std::to_string(n)},
                             {"printer", {{"name", "Till"}}}}})
            .dump();
    };
    std::mutex answers_mutex;
    std::vector<std::string> answers{receipt(1)};
    test::RecordingServer service([&](const test::RecordedRequest& r) {
        test::CannedResponse out;
        if (r.method != "GET") return out;
        std::lock_guard lock(answers_mutex);
        if (answers.empty()) {
            out.status = 204;
        } else {
            out.body = answers.front();
            answers.erase(answers.begin());
        }
        return out;
    });
    JobJournal* journal = journal_.get();
    AgentOptions options;
    options.settle_wait = std::chrono::milliseconds(300);
    PrintAgent agent(std::move(journal_), options);
    test::TcpPrinter printer(till.port());
    test::StdoutCapture quiet;
    const std::string pulse = drawer_kick_pulse(true);

    ASSERT_TRUE(agent.poll(service.url(), "k"));
    EXPECT_EQ(printer.receive(std::chrono::seconds(60), std::chrono::seconds(1)),
              text_print_document("receipt 1"));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (test::spooler_jobs(till.name(), true) < 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(test::spooler_jobs(till.name(), true), 1u);
    // The one poll after the spooler's "completed" opens the drawer.
    ASSERT_TRUE(agent.poll(service.url(), "k"));
    EXPECT_EQ(printer.receive(std::chrono::seconds(60)), pulse);

    {
        std::lock_guard lock(answers_mutex);
        answers.push_back(receipt(2));
    }
    std::atomic<bool> reported{false};
    auto polls = std::async(std::launch::async, [&] {
        reported = test::poll_until(agent, service.url(), [&] {
            return test::reports_with(agent, service, "done") == 2 &&
                   journal->open_deliveries().empty() && test::spooler_jobs(till.name()) == 0;
        });
    });
    EXPECT_EQ(printer.receive(std::chrono::seconds(60), std::chrono::seconds(1)),
              text_print_document("receipt 2"));
    EXPECT_EQ(printer.receive(std::chrono::seconds(60)), pulse);
    polls.get();
    EXPECT_TRUE(reported);
    // Nothing more is to come: every delivery ended and the spooler holds no job.
    EXPECT_EQ(printer.receive(std::chrono::seconds(0)), "<no connection>");
}

// The agent ended a receipt printed, with the drawer's pulse owed, and stopped before the pulse
// went out (a crash, a power cut): the journal holds the pulse with the end, so a start soon
// after opens the drawer once. A start long after (the till starting by itself the next
// morning), or one whose clock went back since, never opens it, and says why.
TEST_F(JournalSpooler, APulseOwedWhenTheAgentStoppedOpensTheDrawerOnlyBesideItsReceipt) {
    struct Row {
        const char* why;
        std::chrono::minutes started_after;
        bool unknown_when = false;   // owed by a release that did not record when
        const char* says = nullptr;  // none: the drawer opens
    };
    const Row rows[] = {
        {"a start a minute after the receipt: opened", std::chrono::minutes(1)},
        {"the next morning: not opened", std::chrono::hours(10), false,
         "its receipt printed 600 min before the agent started again"},
        {"the clock set back since: how long ago is unknown", -std::chrono::hours(1), false,
         "the clock was set back since its receipt printed"},
        {"owed by an earlier release: when is unknown", std::chrono::minutes(0), true,
         "an earlier version of the agent did not record when its receipt printed"},
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        test::SwitchedOffPrinterQueue till("kp_journal_owed");
        ASSERT_TRUE(till.ok());
        test::write_mapped_settings(json{{"Till", till.name()}}, true, false);
        const std::string file = (tmp_.path() / fmt::format("journal{}.sqlite3", n++)).string();
        std::vector<std::string> notes;
        {
            auto journal = JobJournal::open(file, notes);
            auto admitted = journal->admit(
                json::array(
                    {{{"id", 5}, {"payload_data", "receipt 5"}, {"printer", {{"name", "Till"}}}}}),
                now_);
            ASSERT_TRUE(admitted);
            ASSERT_TRUE(journal->route_all({{(*admitted)[0].seq, {till.name()}}}));
            const std::int64_t delivery = journal->open_deliveries().at(0).id;
            ASSERT_TRUE(journal->set_printing(delivery, 5, 0));
            JobJournal::Settlement printed;
            printed.ends.push_back({delivery, DeliveryState::Printed, "", std::nullopt, false});
            ASSERT_TRUE(journal->settle(printed, now_));
        }
        if (row.unknown_when) {
            sqlite3* db = nullptr;
            ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
            EXPECT_EQ(sqlite3_exec(db, "UPDATE deliveries SET pulse_ms = NULL", nullptr, nullptr,
                                   nullptr),
                      SQLITE_OK);
            sqlite3_close(db);
        }
        advance(row.started_after);

        auto journal = JobJournal::open(file, notes);
        JobJournal* held = journal.get();
        auto service = test::serving({});
        PrintAgent agent(std::move(journal));
        test::TcpPrinter printer(till.port());
        test::StdoutCapture out;
        ASSERT_TRUE(agent.poll(service.url(), "k"));
        std::string said;
        for (const auto& line : out.lines()) said += line + "\n";
        if (!row.says) {
            EXPECT_EQ(printer.receive(std::chrono::seconds(60)), drawer_kick_pulse(false));
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (!held->owed_pulses().empty() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } else {
            EXPECT_NE(said.find("💰 The cash drawer was not opened for job 5 on '" + till.name() +
                                "': " + row.says),
                      std::string::npos)
                << said;
        }
        EXPECT_TRUE(held->owed_pulses().empty());
        for (int i = 0; i < 2; ++i) ASSERT_TRUE(agent.poll(service.url(), "k"));
        EXPECT_EQ(printer.receive(std::chrono::seconds(2)), "<no connection>");
    }
}

}  // namespace
}  // namespace kp
