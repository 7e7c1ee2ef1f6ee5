// The agent knows its own hand: who cancelled a job decides what becomes of its ticket, across a
// crash too; a spooler that reloads, whose clock steps or that is killed mid-batch proves no
// loss it did not make; and nothing follows an end before the journal holds it.
#include <gtest/gtest.h>

#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "journal/job_journal.hpp"
#include "platform/printers.hpp"
#include "printer/print_transport.hpp"
#include "printing/subscription_mark.hpp"
#include "spooler_memory_fixture.hpp"

namespace kp {
namespace {

using namespace memory;

class SpoolerWord : public SpoolerMemory {
  protected:
    // The state and own cancel of the journal file's first delivery, read beside the agent that
    // writes it (read only: the agent may be making the file).
    std::optional<std::pair<int, int>> first_delivery_on_file() const {
        sqlite3* db = nullptr;
        std::optional<std::pair<int, int>> out;
        if (sqlite3_open_v2(journal_file_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) ==
            SQLITE_OK) {
            sqlite3_busy_timeout(db, 1000);
            sqlite3_stmt* s = nullptr;
            if (sqlite3_prepare_v2(db, "SELECT state, own_cancel FROM deliveries ORDER BY id", -1,
                                   &s, nullptr) == SQLITE_OK &&
                sqlite3_step(s) == SQLITE_ROW)
                out.emplace(sqlite3_column_int(s, 0), sqlite3_column_int(s, 1));
            sqlite3_finalize(s);
        }
        sqlite3_close(db);
        return out;
    }
    std::size_t reports_saying(PrintAgent& a, const test::RecordingServer& service,
                               std::string_view text) const {
        std::size_t n = 0;
        for (const auto& r : test::status_reports(a, service))
            n += r.find(text) != std::string::npos;
        return n;
    }
    // Beside the agent, on the journal's file: how a test makes the journal refuse a write.
    void run_sql(const char* sql) const {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(journal_file_.c_str(), &db), SQLITE_OK);
        sqlite3_busy_timeout(db, 10000);
        EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK)
            << sqlite3_errmsg(db);
        sqlite3_close(db);
    }
};

constexpr std::string_view kCancelled = "cancelled in the print spooler; it is not printed again";
constexpr std::size_t kLarge = 6000;  // a ticket above the refusing spooler's request limit

// Who cancelled a ticket's spooler job decides what becomes of it: a person's cancel is never
// undone; the agent's expiry ends it as expired; a document the spooler refuses for its limits
// waits and prints once when it can; and the agent's own cancel still reads as its own after
// it was killed before it committed what followed.
TEST_F(SpoolerWord, WhoCancelledAJobDecidesWhatBecomesOfItsTicket) {
    // One spooler for every row (the spooler library keeps the address it first reached); a
    // row's limit is set by reloading it.
    const std::vector<std::string> plain{"PreserveJobHistory No"};
    const std::vector<std::string> limited{"PreserveJobHistory No", "LimitRequestBody 4096"};
    own_spooler(plain);
    if (HasFatalFailure()) return;
    struct Row {
        const char* who;
        std::vector<std::string> conf;
        std::size_t pad;  // larger tickets, above the spooler's limit
        std::function<void(const std::string& queue, const std::string& url)> act;
        // Each ticket prints once when the printer is back; else the queue holds its jobs (so
        // that no printer takes them), none prints once it lets them go, and each is reported
        // failed with `says`.
        bool prints;
        std::string_view says;
    };
    const std::vector<Row> rows = {
        {"a person clears the queue", plain, 0,
         [&](const std::string& queue, const std::string& url) {
             auto a = agent();
             ASSERT_TRUE(test::poll_until(*a, url, [&] { return test::spooler_jobs() == 2; }));
             ASSERT_EQ(test::run_tool({"cancel", "-a", queue}), 0);
         },
         false, kCancelled},
        {"the agent's expiry", plain, 0,
         [](const std::string&, const std::string&) {
             // The queue holds them until they have expired: the printer never took them.
         },
         false, "did not take the ticket; it was cancelled in the spooler"},
        {"a document refused for the spooler's limits",
         limited,
         kLarge,
         [&](const std::string&, const std::string& url) {
             auto a = agent();
             test::StdoutCapture out;
             for (int i = 0; i < 4; ++i) ASSERT_TRUE(a->poll(url, "k"));
             EXPECT_EQ(lines_with(out, "Request Entity Too Large"), 1u) << said(out);
             spooler_->reload({"PreserveJobHistory No"});
         },
         true,
         {}},
        {"the agent killed between its own cancel and the commit",
         limited,
         kLarge,
         [&](const std::string&, const std::string& url) {
             const pid_t child = ::fork();
             ASSERT_GE(child, 0);
             if (child == 0) {
                 // One poll, and no round after it: its own cancel is journaled, its end is not.
                 AgentOptions o = SpoolerMemory::options();
                 o.settle_wait = 0ms;
                 auto a = agent(o);
                 (void)a->poll(url, "k");
                 for (;;) ::pause();
             }
             const auto deadline = std::chrono::steady_clock::now() + 30s;
             auto cancelled_own = [&] {
                 return first_delivery_on_file() ==
                            std::pair{static_cast<int>(DeliveryState::Printing),
                                      static_cast<int>(OwnCancel::PrintAgain)} &&
                        test::spooler_jobs() == 0;
             };
             while (!cancelled_own() && std::chrono::steady_clock::now() < deadline)
                 std::this_thread::sleep_for(20ms);
             ::kill(child, SIGKILL);
             int status = 0;
             ::waitpid(child, &status, 0);
             ASSERT_TRUE(cancelled_own()) << test::spooler_jobs() << " in the spooler";
             spooler_->reload({"PreserveJobHistory No"});
         },
         true,
         {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.who);
        for (const char* end : {"", "-wal", "-shm"})
            std::filesystem::remove(journal_file_.string() + end);
        if (row.conf != plain) spooler_->reload(row.conf);
        test::SwitchedOffPrinterQueue bar("kp_word_cancel");
        ASSERT_TRUE(bar.ok());
        auto hold = [&](const char* until) {
            ASSERT_EQ(test::run_tool({"lpadmin", "-p", bar.name(), "-o",
                                      std::string("job-hold-until-default=") + until}),
                      0);
        };
        if (!row.prints) hold("indefinite");
        test::write_mapped_settings(json{{"Bar", bar.name()}});
        auto service = test::serving({tickets(1, 2, row.pad)});
        row.act(bar.name(), service.url());
        if (HasFatalFailure()) return;

        AgentOptions o = options();
        if (std::string_view(row.who) == "the agent's expiry") o.expiry = 3s;
        auto a = agent(o);
        test::StdoutCapture out;
        if (row.prints) {
            test::TcpPrinter printer(bar.port());
            std::atomic<bool> reported{false};
            auto polls = std::async(std::launch::async, [&] {
                reported = test::poll_until(*a, service.url(), [&] {
                    return test::reports_with(*a, service, "done") == 2 && all_ended();
                });
            });
            const auto got = received(printer, 2);
            polls.get();
            EXPECT_TRUE(reported) << said(out);
            EXPECT_EQ(got, documents(1, 2, row.pad));
            EXPECT_EQ(more(printer), "<no connection>");
            EXPECT_EQ(test::reports_with(*a, service, "failed"), 0u) << said(out);
        } else {
            EXPECT_TRUE(test::poll_until(*a, service.url(), [&] {
                return test::reports_with(*a, service, "failed") == 2 && all_ended();
            })) << said(out);
            hold("no-hold");
            test::TcpPrinter printer(bar.port());
            EXPECT_EQ(more(printer), "<no connection>");
            EXPECT_EQ(reports_saying(*a, service, row.says), 2u) << said(out);
            EXPECT_EQ(test::status_reports(*a, service).size(), 2u);
        }
        a.reset();
    }
}

// A burst to a printer that takes its time, the spooler reloading its settings again and again
// under it
// (what any change on its administration page does: it answers nothing for a moment and drops
// every notification it holds). The reload proves no loss: nothing prints twice, and with the
// spooler's job history every ticket is done; without it a ticket is done or, where its
// notification went with the reload, reported as one that may have printed, never printed again.
TEST_F(SpoolerWord, AReloadMidBatchPrintsNothingTwice) {
    constexpr int kTickets = 30;
    own_spooler({"PreserveJobHistory Yes"});
    if (HasFatalFailure()) return;
    for (bool history : {true, false}) {
        SCOPED_TRACE(history ? "with job history" : "without job history");
        for (const char* end : {"", "-wal", "-shm"})
            std::filesystem::remove(journal_file_.string() + end);
        if (!history) spooler_->reload({"PreserveJobHistory No"});
        test::CaptureQueue bar("kp_word_reload");
        ASSERT_TRUE(bar.ok());
        test::write_mapped_settings(json{{"Bar", bar.name()}});
        auto service = test::serving({tickets(1, kTickets)});
        auto a = agent();
        test::StdoutCapture out;
        std::atomic<bool> settled{false};
        auto polls = std::async(std::launch::async, [&] {
            settled = test::poll_until(
                *a, service.url(), [&] { return all_ended(); }, 90s);
        });
        // A reload after every third ticket the printer took, until all are there.
        std::size_t next = 3;
        int reloads = 0;
        const auto deadline = std::chrono::steady_clock::now() + 90s;
        while (bar.captured().size() < static_cast<std::size_t>(kTickets) &&
               std::chrono::steady_clock::now() < deadline) {
            if (bar.captured().size() >= next) {
                spooler_->reload();
                ++reloads;
                next = bar.captured().size() + 3;
            }
            std::this_thread::sleep_for(5ms);
        }
        ASSERT_GE(reloads, 3) << "the batch ended before it was reloaded under";
        polls.get();
        EXPECT_TRUE(settled) << said(out);
        EXPECT_EQ(bar.captured(), documents(1, kTickets));
        const std::size_t done = test::reports_with(*a, service, "done");
        const std::size_t may = reports_saying(*a, service, "it may have printed");
        EXPECT_EQ(test::status_reports(*a, service).size(), static_cast<std::size_t>(kTickets));
        EXPECT_EQ(done + may, static_cast<std::size_t>(kTickets)) << said(out);
        if (history) {
            EXPECT_EQ(done, static_cast<std::size_t>(kTickets)) << said(out);
        }
        // Whether a reload took notifications not read yet depends on the moment; a ticket
        // reported as one that may have printed is always named with the reload as the cause.
        EXPECT_EQ(lines_with(out,
                             "reloaded its settings, which drops the notifications it "
                             "holds") > 0,
                  may > 0)
            << said(out);
        a.reset();
    }
}

// A reload can change the spooler's settings: the agent reads them again when it hears of one,
// so a job history turned off under it is said once, while the agent runs.
TEST_F(SpoolerWord, SettingsChangedByAReloadAreReadAgain) {
    // It reloads without waiting long for the job it is printing.
    own_spooler({"PreserveJobHistory Yes", "ReloadTimeout 1"});
    if (HasFatalFailure()) return;
    test::SwitchedOffPrinterQueue bar("kp_word_settings");
    ASSERT_TRUE(bar.ok());
    test::write_mapped_settings(json{{"Bar", bar.name()}});
    auto service = test::serving({tickets(1, 1)});
    auto a = agent();
    test::StdoutCapture out;
    // The ticket waits in the spooler, so the agent reads its notifications.
    ASSERT_TRUE(test::poll_until(*a, service.url(), [&] { return test::spooler_jobs() == 1; }));
    EXPECT_EQ(lines_with(out, "keeps no job history"), 0u) << said(out);
    spooler_->reload({"PreserveJobHistory No"});
    EXPECT_TRUE(test::poll_until(*a, service.url(), [&] {
        return lines_with(out, "The print spooler keeps no job history") == 1;
    })) << said(out);
}

// The spooler's clock steps a day and more ahead while tickets print, with no job history (as
// after a sleep, or a clock the time service set right), and with the spooler's own stuck-job
// timer as it comes (MaxJobTime, 3 h by the wall clock): the subscription has no end to run
// out and no job of the agent's is the timer's to cancel, so every printed ticket is told done.
TEST_F(SpoolerWord, AStepOfTheSpoolersClockUnderABatchFailsNoPrintedTicket) {
    if (!std::filesystem::exists(test::OwnSpooler::kFakeTime))
        KP_SKIP_OR_FAIL("libfaketime is missing (scripts/setup --for test)");
    constexpr int kTickets = 12;
    const auto clock_file = tmp_.path() / "spooler-clock";
    test::write_file(clock_file, "+0\n");
    own_spooler({"PreserveJobHistory No"}, clock_file);
    if (HasFatalFailure()) return;
    test::SwitchedOffPrinterQueue bar("kp_word_clock");
    ASSERT_TRUE(bar.ok());
    test::write_mapped_settings(json{{"Bar", bar.name()}});
    auto service = test::serving({tickets(1, kTickets)});
    auto a = agent();
    test::StdoutCapture out;
    test::TcpPrinter printer(bar.port());
    std::atomic<bool> reported{false};
    auto polls = std::async(std::launch::async, [&] {
        reported = test::poll_until(
            *a, service.url(),
            [&] {
                return test::reports_with(*a, service, "done") ==
                           static_cast<std::size_t>(kTickets) &&
                       all_ended();
            },
            90s);
    });
    std::vector<std::string> got;
    while (got.size() < static_cast<std::size_t>(kTickets)) {
        auto doc = printer.receive(60s, 100ms);
        if (doc == "<no connection>") break;
        got.push_back(std::move(doc));
        if (got.size() == 4) test::write_file(clock_file, "+25h\n");
    }
    polls.get();
    EXPECT_TRUE(reported) << said(out);
    EXPECT_EQ(got, documents(1, kTickets));
    EXPECT_EQ(more(printer), "<no connection>");
    EXPECT_EQ(test::reports_with(*a, service, "failed"), 0u) << said(out);
}

// The spooler is killed with its backends while a slow printer takes a ticket, its documents
// lost: this spooler aborts the job as it comes back, and the ticket prints again once, within a
// few polls rather than at the expiry. (A job it kept without its document is the table's
// "unprintable" row: cancelled as the agent's own, then printed again.)
TEST_F(SpoolerWord, ASpoolerKilledWhileAPrinterTakesATicketPrintsItAgain) {
    own_spooler({"DirtyCleanInterval 0"});
    if (HasFatalFailure()) return;
    test::SwitchedOffPrinterQueue bar("kp_word_killed");
    ASSERT_TRUE(bar.ok());
    // Saved once in order, so that the queue is on disk when the spooler is killed.
    spooler_->stop();
    spooler_->start();
    ASSERT_TRUE(spooler_->ok());
    test::write_mapped_settings(json{{"Bar", bar.name()}});
    auto service = test::serving({tickets(1, 1)});
    auto a = agent();
    test::StdoutCapture out;
    {
        // A printer that takes the ticket and does not let go.
        test::TcpPrinter slow(bar.port());
        ASSERT_TRUE(test::poll_until(*a, service.url(), [&] {
            auto open = journal_->open_deliveries();
            return open.size() == 1 && open[0].seen == SpoolSeen::Processing;
        })) << said(out);
        const int taken = slow.accept_for(30s);
        ASSERT_GE(taken, 0);
        spooler_->stop(SIGKILL);
        ::close(taken);
    }
    spooler_->remove_documents();
    spooler_->start();
    ASSERT_TRUE(spooler_->ok());

    test::TcpPrinter printer(bar.port());
    int polls_needed = 0;
    std::atomic<bool> reported{false};
    auto polls = std::async(std::launch::async, [&] {
        reported = test::poll_until(*a, service.url(), [&] {
            ++polls_needed;
            return test::reports_with(*a, service, "done") == 1 && all_ended();
        });
    });
    const auto got = received(printer, 1);
    polls.get();
    EXPECT_TRUE(reported) << said(out);
    EXPECT_EQ(got, documents(1, 1));
    EXPECT_EQ(more(printer), "<no connection>");
    EXPECT_EQ(test::reports_with(*a, service, "failed"), 0u) << said(out);
    EXPECT_LE(polls_needed, 10) << said(out);
}

// The journal refuses the commit of a print's end after the spooler's notification was read:
// neither its report nor the drawer's pulse goes out, and the notification is kept; once the
// journal takes the commit, the ticket is told done once and the drawer opens once.
TEST_F(SpoolerWord, ACommitThatFailsLeavesTheReportAndThePulseToTheNextRound) {
    own_spooler({"PreserveJobHistory No"});
    if (HasFatalFailure()) return;
    test::CaptureQueue bar("kp_word_commit");
    ASSERT_TRUE(bar.ok());
    test::write_mapped_settings(json{{"Bar", bar.name()}}, true, false);
    auto service = test::serving({"[]", tickets(1, 1)});
    auto a = agent();
    test::StdoutCapture out;
    // The journal exists after the first poll, which pulls nothing.
    ASSERT_TRUE(a->poll(service.url(), "k"));
    run_sql(
        "CREATE TRIGGER refuse_ends BEFORE UPDATE OF state ON deliveries WHEN NEW.state = 2 "
        "BEGIN SELECT RAISE(ABORT, 'the disk refused it'); END;");
    ASSERT_TRUE(test::poll_until(*a, service.url(), [&] {
        return lines_with(out, "could not record what the spooler said") > 0;
    })) << said(out);
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(a->poll(service.url(), "k"));
    EXPECT_EQ(bar.captured(), documents(1, 1));
    EXPECT_EQ(test::status_reports(*a, service).size(), 0u);

    run_sql("DROP TRIGGER refuse_ends");
    EXPECT_TRUE(test::poll_until(*a, service.url(), [&] {
        return test::reports_with(*a, service, "done") == 1 && all_ended() &&
               bar.captured().size() == 2;
    })) << said(out);
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(a->poll(service.url(), "k"));
    EXPECT_EQ(bar.captured(),
              (std::vector<std::string>{documents(1, 1)[0], drawer_kick_pulse(false)}));
    EXPECT_EQ(test::status_reports(*a, service).size(), 1u);
    EXPECT_EQ(test::reports_with(*a, service, "failed"), 0u);
}

// The journal refuses the id of a ticket's spooler job: the job is cancelled before its
// document goes out, on every try, and the ticket waits in the journal, unreported; once the
// journal takes the id, it prints once and is reported done.
TEST_F(SpoolerWord, ATicketWhoseJobTheJournalCannotRecordWaitsUntilItCan) {
    own_spooler({});
    if (HasFatalFailure()) return;
    test::CaptureQueue bar("kp_word_unrecorded");
    ASSERT_TRUE(bar.ok());
    test::write_mapped_settings(json{{"Bar", bar.name()}});
    auto service = test::serving({"[]", tickets(1, 1)});
    auto a = agent();
    test::StdoutCapture out;
    // The journal exists after the first poll, which pulls nothing.
    ASSERT_TRUE(a->poll(service.url(), "k"));
    run_sql(
        "CREATE TRIGGER refuse_ids BEFORE UPDATE OF spool_job ON deliveries WHEN NEW.spool_job "
        "IS NOT NULL BEGIN SELECT RAISE(ABORT, 'the disk refused it'); END;");
    // Two tries, each a job the spooler made and that ended without reaching the device (or
    // the ticket gone from the journal, or its document out all the same).
    ASSERT_TRUE(test::poll_until(*a, service.url(), [&] {
        return test::spooler_jobs(bar.name(), true) >= 2 || !bar.captured().empty() ||
               journal_->open_deliveries().empty();
    })) << said(out);
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(a->poll(service.url(), "k"));
    EXPECT_EQ(bar.captured(), std::vector<std::string>{});
    EXPECT_EQ(test::status_reports(*a, service).size(), 0u) << said(out);
    EXPECT_EQ(test::spooler_jobs(bar.name()), 0u);
    const auto open = journal_->open_deliveries();
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open[0].state, DeliveryState::Waiting);
    EXPECT_FALSE(open[0].spool_job);
    // Said once, however many tries meet it.
    EXPECT_EQ(lines_with(out, "⏸️ Print on '" + bar.name() + "' did not reach the printer"), 1u)
        << said(out);

    run_sql("DROP TRIGGER refuse_ids");
    EXPECT_TRUE(test::poll_until(*a, service.url(), [&] {
        return test::reports_with(*a, service, "done") == 1 && all_ended();
    })) << said(out);
    EXPECT_EQ(bar.captured(), documents(1, 1));
    EXPECT_EQ(test::status_reports(*a, service).size(), 1u) << said(out);
}

// The agent's subscription has no end: one marked as its journal's that the journal does not
// hold (its agent crashed before it committed it) is cancelled at the next start; the agent's
// own is kept, and so is one another till's journal made on the same print server.
TEST_F(SpoolerWord, ASubscriptionTheJournalNoLongerHoldsIsCancelledAtStart) {
    own_spooler({});
    if (HasFatalFailure()) return;
    test::CaptureQueue bar("kp_word_leak");
    ASSERT_TRUE(bar.ok());
    test::write_mapped_settings(json{{"Bar", bar.name()}});
    auto service = test::serving({});
    int own = 0;
    std::string mark;
    {
        auto a = agent();
        ASSERT_TRUE(a->poll(service.url(), "k"));
        auto place = journal_->spool_event_place();
        ASSERT_TRUE(place);
        own = place->subscription;
        mark = subscription_owner(journal_->name());
        a.reset();
    }
    // One made for this journal by a run that crashed before committing it, and one of a
    // journal made on another till (a name of its own).
    std::optional<platform::SpoolResult<platform::SpoolSubscription>> left, other;
    std::thread([&] {
        left = platform::create_spool_subscription(std::chrono::seconds(0), mark);
        other = platform::create_spool_subscription(std::chrono::seconds(0),
                                                    subscription_owner("0123456789abcdef"));
    }).join();
    ASSERT_TRUE(left && *left);
    ASSERT_TRUE(other && *other);

    auto a = agent();
    test::StdoutCapture out;
    ASSERT_TRUE(a->poll(service.url(), "k"));
    auto place = journal_->spool_event_place();
    ASSERT_TRUE(place);
    EXPECT_EQ(place->subscription, own);
    std::optional<platform::SpoolResult<platform::SpoolEvents>> gone, kept, theirs;
    std::thread([&] {
        gone = platform::read_spool_events((*left)->id, {});
        kept = platform::read_spool_events(own, {});
        theirs = platform::read_spool_events((*other)->id, {});
        (void)platform::cancel_spool_subscription((*other)->id);
    }).join();
    ASSERT_TRUE(gone && !*gone);
    EXPECT_EQ(gone->error().kind, platform::SpoolErrorKind::NoSuchSubscription);
    EXPECT_TRUE(kept && *kept);
    EXPECT_TRUE(theirs && *theirs);
    EXPECT_EQ(lines_with(out,
                         "1 print spooler subscriptions an earlier run of the agent left "
                         "behind were cancelled"),
              1u)
        << said(out);
}

// Someone cancels the agent's subscription mid-batch (a tidying script, ipptool), with no job
// history: a subscription that is gone proves no restart, so no ticket that printed is printed
// again. Those whose notification went with it are reported as ones that may have printed.
TEST_F(SpoolerWord, ASubscriptionSomeoneCancelsMidBatchPrintsNothingTwice) {
    constexpr int kTickets = 12;
    own_spooler({"PreserveJobHistory No"});
    if (HasFatalFailure()) return;
    test::SwitchedOffPrinterQueue bar("kp_word_tidied");
    ASSERT_TRUE(bar.ok());
    test::write_mapped_settings(json{{"Bar", bar.name()}});
    auto service = test::serving({tickets(1, kTickets)});
    auto a = agent();
    test::StdoutCapture out;
    ASSERT_TRUE(test::poll_until(*a, service.url(),
                                 [&] { return test::spooler_jobs() == std::size_t(kTickets); }));
    const auto place = journal_->spool_event_place();
    ASSERT_TRUE(place);
    test::TcpPrinter printer(bar.port());
    std::atomic<bool> settled{false};
    auto polls = std::async(std::launch::async, [&] {
        settled = test::poll_until(*a, service.url(), [&] {
            return test::status_reports(*a, service).size() == std::size_t(kTickets) && all_ended();
        });
    });
    std::vector<std::string> got;
    while (got.size() < std::size_t(kTickets)) {
        auto doc = printer.receive(60s, 50ms);
        if (doc == "<no connection>") break;
        got.push_back(std::move(doc));
        if (got.size() == 4)
            std::thread([&] {
                (void)platform::cancel_spool_subscription(place->subscription);
            }).join();
    }
    polls.get();
    EXPECT_TRUE(settled) << said(out);
    EXPECT_EQ(got, documents(1, kTickets));
    EXPECT_EQ(more(printer), "<no connection>");
    const std::size_t done = test::reports_with(*a, service, "done");
    EXPECT_EQ(done + reports_saying(*a, service, "it may have printed"), std::size_t(kTickets))
        << said(out);
    EXPECT_EQ(lines_with(out, "it prints again"), 0u) << said(out);
    EXPECT_EQ(lines_with(out, "someone may have cancelled it"), 1u) << said(out);
}

}  // namespace
}  // namespace kp
