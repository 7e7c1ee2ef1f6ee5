// Where the spooler's own memory fails, through spoolers of the tests' own: one that keeps no job
// history, one that is full, one that forgets a job it was printing. No ticket prints twice,
// none is lost, and the spooler's notifications tell how each ended.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "journal/job_journal.hpp"
#include "journal_fixture.hpp"
#include "poll/print_agent.hpp"
#include "printer/print_transport.hpp"
#include "recording_server.hpp"
#include "spooler_fixture.hpp"
#include "test_support.hpp"

namespace kp {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

std::string tickets(int first, int count) {
    json jobs = json::array();
    for (int i = first; i < first + count; ++i)
        jobs.push_back({{"id", i},
                        {"payload_data", "ticket " + std::to_string(i)},
                        {"printer", {{"name", "Bar"}}}});
    return jobs.dump();
}

std::vector<std::string> documents(int first, int count) {
    std::vector<std::string> out;
    for (int i = first; i < first + count; ++i)
        out.push_back(text_print_document("ticket " + std::to_string(i)));
    return out;
}

std::string said(const test::StdoutCapture& out) {
    std::string text;
    for (const auto& line : out.lines()) text += line + "\n";
    return text;
}

// What reached the device: one connection per job, until none comes for `quiet`.
std::vector<std::string> received(test::TcpPrinter& printer, std::size_t at_least,
                                  std::chrono::seconds quiet = 3s) {
    std::vector<std::string> got;
    for (;;) {
        auto doc = printer.receive(got.size() < at_least ? 60s : quiet);
        if (doc == "<no connection>") return got;
        got.push_back(std::move(doc));
    }
}

class SpoolerMemory : public ::testing::Test {
  protected:
    void SetUp() override {
        KP_REQUIRE_SPOOLER();
        clear_log_for_tests();
    }
    // A spooler with these settings, which the test's clients and agents use.
    void own_spooler(std::vector<std::string> conf) {
        spooler_.emplace(std::move(conf));
        ASSERT_TRUE(spooler_->ok());
        cups_server_.emplace("CUPS_SERVER", spooler_->socket());
        cups_root_.emplace("CUPS_SERVERROOT", spooler_->root().string());
    }
    std::unique_ptr<PrintAgent> agent() {
        std::vector<std::string> notes;
        auto journal = JobJournal::open(journal_file_.string(), notes);
        journal_ = journal.get();
        AgentOptions options;
        options.settle_wait = 500ms;
        return std::make_unique<PrintAgent>(std::move(journal), options);
    }

    test::TempDir tmp_;
    test::ScopedEnv config_home_{"XDG_CONFIG_HOME", (tmp_.path() / "cfg").string()};
    test::ScopedEnv data_home_{"XDG_DATA_HOME", (tmp_.path() / "data").string()};
    test::TempDir print_temp_;
    test::ScopedEnv tmpdir_{"TMPDIR", print_temp_.str()};
    std::filesystem::path journal_file_ = tmp_.path() / "journal.sqlite3";
    JobJournal* journal_ = nullptr;  // the agent's, while it lives
    std::optional<test::OwnSpooler> spooler_;
    std::optional<test::ScopedEnv> cups_server_;
    std::optional<test::ScopedEnv> cups_root_;
};

// A spooler that forgets each job as soon as it ends: its notification says it completed.
TEST_F(SpoolerMemory, WithoutJobHistoryEachTicketPrintsOnceAndIsReportedDone) {
    own_spooler({"PreserveJobHistory No"});
    if (HasFatalFailure()) return;
    test::SwitchedOffPrinterQueue bar("kp_memory_history");
    ASSERT_TRUE(bar.ok());
    test::TcpPrinter printer(bar.port());
    test::write_mapped_settings(json{{"Bar", bar.name()}});
    auto service = test::serving({tickets(1, 10)});
    auto a = agent();
    test::StdoutCapture out;

    std::atomic<bool> reported{false};
    auto polls = std::async(std::launch::async, [&] {
        reported = test::poll_until(*a, service.url(),
                                    [&] { return test::reports_with(*a, service, "done") == 10; });
    });
    auto got = received(printer, 10);
    polls.get();
    EXPECT_TRUE(reported) << said(out);
    EXPECT_EQ(got, documents(1, 10));
    // Long past the spooler's forgetting: nothing prints again, nothing else is reported.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(a->poll(service.url(), "k"));
    EXPECT_EQ(printer.receive(2s), "<no connection>");
    EXPECT_EQ(test::status_reports(*a, service).size(), 10u);
    EXPECT_NE(said(out).find("The print spooler keeps no job history"), std::string::npos)
        << said(out);
}

// A full spooler refuses tickets: they wait in order, and print once each when there is room.
TEST_F(SpoolerMemory, AFullSpoolerKeepsTheRestWaitingAndEveryTicketPrintsOnceInOrder) {
    own_spooler({"MaxJobs 3"});
    if (HasFatalFailure()) return;
    test::SwitchedOffPrinterQueue bar("kp_memory_full");
    ASSERT_TRUE(bar.ok());
    test::write_mapped_settings(json{{"Bar", bar.name()}});
    auto service = test::serving({tickets(1, 7)});
    auto a = agent();
    test::StdoutCapture out;

    for (int i = 0; i < 4; ++i) ASSERT_TRUE(a->poll(service.url(), "k"));
    EXPECT_EQ(test::reports_with(*a, service, "failed"), 0u);
    EXPECT_NE(said(out).find("Too many active jobs"), std::string::npos) << said(out);

    test::TcpPrinter printer(bar.port());
    std::atomic<bool> reported{false};
    auto polls = std::async(std::launch::async, [&] {
        reported = test::poll_until(
            *a, service.url(), [&] { return test::reports_with(*a, service, "done") == 7; }, 120s);
    });
    auto got = received(printer, 7);
    polls.get();
    EXPECT_TRUE(reported) << said(out);
    EXPECT_EQ(got, documents(1, 7));
    EXPECT_EQ(test::reports_with(*a, service, "failed"), 0u);
}

// The spooler loses the jobs it had (it ended before it saved them) and says nothing of how they
// ended: the ticket it was printing (with the printer off, its backend was trying to reach it)
// is reported failed once and never printed again; the one that only waited in the queue
// prints again, once.
TEST_F(SpoolerMemory, AJobTheSpoolerLostIsFailedWhenItMayHavePrintedElsePrintedAgain) {
    own_spooler({"PreserveJobHistory No"});
    if (HasFatalFailure()) return;
    test::SwitchedOffPrinterQueue bar("kp_memory_lost");
    ASSERT_TRUE(bar.ok());
    // Stopped once in order, so the spooler has the queue on disk when it crashes.
    spooler_->stop();
    spooler_->start();
    ASSERT_TRUE(spooler_->ok());
    test::write_mapped_settings(json{{"Bar", bar.name()}});
    auto service = test::serving({tickets(1, 2)});
    auto a = agent();
    test::StdoutCapture out;
    // Until the agent has seen each job as it stands.
    ASSERT_TRUE(test::poll_until(*a, service.url(), [&] {
        auto open = journal_->open_deliveries();
        return open.size() == 2 && open[0].seen == SpoolSeen::Processing &&
               open[1].seen == SpoolSeen::Queued;
    })) << said(out);

    spooler_->stop(SIGKILL);
    spooler_->remove_jobs();
    spooler_->start();
    ASSERT_TRUE(spooler_->ok());
    test::TcpPrinter printer(bar.port());
    std::atomic<bool> settled{false};
    auto polls = std::async(std::launch::async, [&] {
        settled = test::poll_until(*a, service.url(), [&] {
            return test::reports_with(*a, service, "failed") == 1 &&
                   test::reports_with(*a, service, "done") == 1;
        });
    });
    auto got = received(printer, 1);
    polls.get();
    EXPECT_TRUE(settled) << said(out);
    EXPECT_EQ(got, documents(2, 1));
    const auto sent = test::status_reports(*a, service);
    ASSERT_EQ(sent.size(), 2u);
    const auto failed = std::find_if(sent.begin(), sent.end(), [](const std::string& r) {
        return r.starts_with("/api/print-jobs/1 ");
    });
    ASSERT_NE(failed, sent.end());
    EXPECT_NE(failed->find("lost track of the ticket after the printer began to take it; it may "
                           "have printed"),
              std::string::npos)
        << *failed;
}

// The notifications carry over a restart: of the agent (the journal keeps its place in them)
// and of the spooler (the subscription is kept with its state).
TEST_F(SpoolerMemory, ATicketThatEndedAcrossARestartIsReportedDoneOnce) {
    // One spooler for every row: the spooler library keeps the address it first reached.
    own_spooler({"PreserveJobHistory No"});
    if (HasFatalFailure()) return;
    for (bool agent_restarts : {true, false}) {
        SCOPED_TRACE(agent_restarts ? "the agent restarts" : "the spooler restarts");
        std::filesystem::remove(journal_file_);
        test::SwitchedOffPrinterQueue bar("kp_memory_restart");
        ASSERT_TRUE(bar.ok());
        test::write_mapped_settings(json{{"Bar", bar.name()}});
        auto service = test::serving({tickets(1, 2)});
        auto a = agent();
        test::StdoutCapture out;
        ASSERT_TRUE(
            test::poll_until(*a, service.url(), [&] { return spooler_->job_files().size() == 2; }));
        for (int i = 0; i < 2; ++i) ASSERT_TRUE(a->poll(service.url(), "k"));
        std::vector<std::string> got;
        if (agent_restarts) {
            // The tickets print while no agent runs; the spooler forgets them at once.
            a.reset();
            test::TcpPrinter printer(bar.port());
            got = received(printer, 2);
            a = agent();
        } else {
            spooler_->stop();
            spooler_->start();
            ASSERT_TRUE(spooler_->ok());
            test::TcpPrinter printer(bar.port());
            auto polls = std::async(std::launch::async, [&] {
                (void)test::poll_until(*a, service.url(), [&] {
                    return test::reports_with(*a, service, "done") == 2;
                });
            });
            got = received(printer, 2);
            polls.get();
        }
        EXPECT_EQ(got, documents(1, 2));
        EXPECT_TRUE(test::poll_until(*a, service.url(), [&] {
            return test::reports_with(*a, service, "done") == 2;
        })) << said(out);
        for (int i = 0; i < 2; ++i) ASSERT_TRUE(a->poll(service.url(), "k"));
        EXPECT_EQ(test::status_reports(*a, service).size(), 2u) << said(out);
        a.reset();
    }
}

}  // namespace
}  // namespace kp
