// Where the spooler's own memory fails, through spoolers of the tests' own: one that keeps no job
// history, one that is full, one that forgets a job it was printing, one that keeps fewer
// notifications than a burst makes, one whose subscription ran out while the agent's clocks
// stood still, one whose queue someone cleared. No ticket prints twice, none is lost, none that
// printed is reported failed, and the spooler's notifications tell how each ended.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <fmt/format.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/log.hpp"
#include "journal/job_journal.hpp"
#include "journal_fixture.hpp"
#include "platform/printers.hpp"
#include "poll/print_agent.hpp"
#include "printer/print_transport.hpp"
#include "recording_server.hpp"
#include "spooler_fixture.hpp"
#include "spooler_memory_fixture.hpp"
#include "test_support.hpp"

namespace kp {
namespace {

using namespace memory;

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

    // Once the spooler has forgotten them: nothing prints again, nothing else is reported.
    expect_each_printed_once(*a, service, printer, 1, 10, out);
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
    expect_each_printed_once(*a, service, printer, 1, 7, out, 120s);
}

// The spooler is killed and comes back without its jobs (its state unsaved): its own numbering
// proves it lost them. Both tickets print again, in order: the one the printer had begun is
// logged as one that may have printed in part, as the spooler itself runs such a job again when
// it keeps it; neither is reported failed.
TEST_F(SpoolerMemory, JobsTheSpoolerLostInARestartPrintAgainInOrder) {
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
    crash_once_both_are_seen(*a, service.url(), out);
    if (HasFatalFailure()) return;
    test::TcpPrinter printer(bar.port());
    expect_each_printed_once(*a, service, printer, 1, 2, out);
    EXPECT_EQ(lines_with(out, "Job 1 on '" + bar.name() + "' may have printed in part"), 1u)
        << said(out);
    // Seen queued before the crash, it may have begun since, unseen.
    EXPECT_EQ(lines_with(out, "Job 2 on '" + bar.name() +
                                  "' (The spooler no longer knew its print job): the agent cannot "
                                  "say whether the printer had begun it; it prints again"),
              1u)
        << said(out);
}

// Tickets lost in a restart print as soon as the restart is proved, and before the tickets
// ordered after it: a kitchen cooks in the order the tickets come out.
TEST_F(SpoolerMemory, ARestartsLostTicketsPrintInTheProvingPollBeforeNewerOnes) {
    own_spooler({});
    if (HasFatalFailure()) return;
    test::SwitchedOffPrinterQueue bar("kp_memory_first");
    ASSERT_TRUE(bar.ok());
    spooler_->stop();
    spooler_->start();
    ASSERT_TRUE(spooler_->ok());
    test::write_mapped_settings(json{{"Bar", bar.name()}});
    // Tickets 1 and 2 at once; 3 and 4 only once they were ordered, after the restart.
    std::atomic<bool> ordered{false};
    auto served = std::make_shared<std::atomic<int>>(0);
    test::RecordingServer service([&, served](const test::RecordedRequest& r) {
        test::CannedResponse out;
        if (r.method != "GET") return out;
        if (*served == 0 || (*served == 1 && ordered)) {
            out.body = *served == 0 ? tickets(1, 2) : tickets(3, 2);
            ++*served;
        } else {
            out.status = 204;
        }
        return out;
    });
    auto a = agent();
    test::StdoutCapture out;
    crash_once_both_are_seen(*a, service.url(), out);
    if (HasFatalFailure()) return;
    ordered = true;
    test::TcpPrinter printer(bar.port());
    // The poll that proves the restart hands the lost tickets over again, first.
    ASSERT_TRUE(a->poll(service.url(), "k"));
    EXPECT_EQ(served->load(), 2) << "tickets 3 and 4 were pulled in that poll";
    EXPECT_EQ(lines_with(out, "Job 1 on '" + bar.name() + "' may have printed in part"), 1u)
        << said(out);
    EXPECT_EQ(lines_with(out, "Job 2 on '" + bar.name() + "' (The spooler no longer knew"), 1u)
        << said(out);
    expect_each_printed_once(*a, service, printer, 1, 4, out);
}

// One round holds two of the agent's jobs: the older one the spooler no longer knows, the newer
// one's id now another's job (the spooler numbered anew). That id is the spooler's own proof of
// a restart, and it holds for every delivery of the round, the older one decided first included:
// both print again, neither is reported failed.
TEST_F(SpoolerMemory, AProofFromOneJobOfARoundHoldsForTheJobsDecidedBeforeIt) {
    own_spooler({});
    if (HasFatalFailure()) return;
    test::CaptureQueue bar("kp_memory_proof");
    ASSERT_TRUE(bar.ok());
    test::write_mapped_settings(json{{"Bar", bar.name()}});
    // Someone else's job, which took the id the spooler had given the agent's second one.
    const std::string theirs = (tmp_.path() / "theirs.bin").string();
    { std::ofstream(theirs) << "their page"; }
    auto reused = platform::submit_raw_file(bar.name(), theirs, "their page", {});
    ASSERT_TRUE(reused) << reused.error().text;
    ASSERT_EQ(bar.wait_for_one(), "their page");
    {
        std::vector<std::string> notes;
        auto journal = JobJournal::open(journal_file_.string(), notes);
        auto admitted = journal->admit(json::parse(tickets(1, 2)), now_utc());
        ASSERT_TRUE(admitted);
        ASSERT_TRUE(journal->route_all(
            {{(*admitted)[0].seq, {bar.name()}}, {(*admitted)[1].seq, {bar.name()}}}));
        const auto open = journal->open_deliveries();
        ASSERT_EQ(open.size(), 2u);
        ASSERT_TRUE(journal->set_printing(open[0].id, *reused + 1000, 0));  // not known
        ASSERT_TRUE(journal->set_printing(open[1].id, *reused, 0));         // another's now
    }
    auto service = test::serving({});
    auto a = agent();
    test::StdoutCapture out;
    ASSERT_TRUE(test::poll_until(*a, service.url(), [&] {
        return test::reports_with(*a, service, "done") == 2 && all_ended();
    })) << said(out);
    EXPECT_EQ(test::reports_with(*a, service, "failed"), 0u) << said(out);
    EXPECT_EQ(
        lines_with(out, "Job 1 on '" + bar.name() + "' (The spooler no longer knew its print job)"),
        1u)
        << said(out);
    EXPECT_EQ(bar.wait_for_jobs(3),
              (std::vector<std::string>{"their page", documents(1, 1)[0], documents(2, 1)[0]}));
}

// A power cut takes the till and its spooler down together under a batch. The spooler saves
// its state lazily (every DirtyCleanInterval, set long here so that a slow machine does not save
// it in time), so it comes back without the batch's jobs and numbers them anew. The cut comes
// after the agent's reader read three completions and before any poll settled them: only what
// it journaled of them stands between those tickets and a second print. They are done and never
// print again; those the printer never had print once, in order, each logged as printing again.
TEST_F(SpoolerMemory, APowerCutUnderABatchPrintsWhatThePrinterDidNotHaveOnce) {
    own_spooler({"DirtyCleanInterval 3600", "AccessLogLevel all", "MaxLogSize 0"});
    if (HasFatalFailure()) return;
    test::SwitchedOffPrinterQueue bar("kp_memory_cut");
    ASSERT_TRUE(bar.ok());
    // Stopped once in order, so the spooler has the queue on disk when the power goes.
    spooler_->stop();
    spooler_->start();
    ASSERT_TRUE(spooler_->ok());
    test::write_mapped_settings(json{{"Bar", bar.name()}});
    auto service = test::serving({tickets(1, 6)});
    // The journal as another program reads it: per ticket, its state and what was heard.
    struct Row {
        int state = 0;
        int heard = 0;
        bool has_job = false;
    };
    auto journaled = [&] {
        std::vector<Row> rows;
        sqlite3* db = nullptr;
        if (sqlite3_open_v2(journal_file_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) ==
            SQLITE_OK) {
            sqlite3_stmt* st = nullptr;
            if (sqlite3_prepare_v2(db,
                                   "SELECT d.state, d.heard, d.spool_job IS NOT NULL FROM "
                                   "deliveries d JOIN jobs j ON j.seq = d.job ORDER BY j.seq",
                                   -1, &st, nullptr) == SQLITE_OK)
                while (sqlite3_step(st) == SQLITE_ROW)
                    rows.push_back({sqlite3_column_int(st, 0), sqlite3_column_int(st, 1),
                                    sqlite3_column_int(st, 2) != 0});
            sqlite3_finalize(st);
        }
        sqlite3_close(db);
        return rows;
    };
    auto reads = [&] { return logged("Get-Notifications"); };
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The till: hands the batch over, then polls no more until the power goes, so that
        // only its reader hears how the tickets end and no round settles them.
        ::close(ready[0]);
        auto a = agent();
        (void)test::poll_until(*a, service.url(), [&] { return test::spooler_jobs() == 6; });
        const char one = 1;
        (void)!::write(ready[1], &one, 1);
        for (;;) ::pause();
    }
    // The power goes for the till however this test ends.
    struct Till {
        pid_t pid;
        bool cut() {
            if (pid <= 0) return false;
            ::kill(pid, SIGKILL);
            int status = 0;
            return ::waitpid(std::exchange(pid, 0), &status, 0) > 0 && WIFSIGNALED(status);
        }
        ~Till() { cut(); }
    } till{child};
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    {
        // The printer takes three tickets and is switched off.
        test::TcpPrinter printer(bar.port());
        EXPECT_EQ(received(printer, 3), documents(1, 3));
    }
    // Until the spooler has the three completed and the till's reader has asked it three times
    // since: the last of those asks went out after an earlier one that was answered after the
    // completions, and had journaled what it heard. No ticket is settled yet, and the till
    // holds every job.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (test::spooler_jobs(bar.name(), true) != 3 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    ASSERT_EQ(test::spooler_jobs(bar.name(), true), 3u);
    const std::size_t before = reads();
    while (reads() < before + 3 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    ASSERT_GE(reads(), before + 3) << "the till's reader did not read the completions";
    ASSERT_TRUE(till.cut());
    spooler_->stop(SIGKILL);
    const auto rows = journaled();
    ASSERT_EQ(rows.size(), 6u);
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(fmt::format("ticket {}", i + 1));
        EXPECT_EQ(rows[i].state, 1);
        EXPECT_TRUE(rows[i].has_job);
        EXPECT_EQ(rows[i].heard, i < 3 ? 1 : 0);
    }

    spooler_->start();
    ASSERT_TRUE(spooler_->ok());
    test::TcpPrinter printer(bar.port());
    auto a = agent();
    test::StdoutCapture out;
    std::atomic<bool> reported{false};
    auto polls = std::async(std::launch::async, [&] {
        reported = test::poll_until(*a, service.url(), [&] {
            return test::reports_with(*a, service, "done") == 6 && all_ended();
        });
    });
    const auto got = received(printer, 3);
    polls.get();
    EXPECT_TRUE(reported) << said(out);
    EXPECT_EQ(got, documents(4, 3));
    EXPECT_EQ(test::reports_with(*a, service, "failed"), 0u) << said(out);
    EXPECT_EQ(more(printer), "<no connection>");
    // Each ticket handed over again is logged so, once; the heard ones are not.
    EXPECT_EQ(lines_with(out, "prints again"), 3u) << said(out);
    for (int id = 4; id <= 6; ++id) {
        std::size_t lines = 0;
        for (const auto& line : out.lines())
            lines += line.find(fmt::format("Job {} ", id)) != std::string::npos &&
                     line.find("'" + bar.name() + "'") != std::string::npos &&
                     line.find("prints again") != std::string::npos;
        EXPECT_EQ(lines, 1u) << "ticket " << id << "\n" << said(out);
    }
}

// The notifications carry over a restart: of the agent (the journal keeps its place in them)
// and of the spooler (the subscription is kept with its state).
TEST_F(SpoolerMemory, ATicketThatEndedAcrossARestartIsReportedDoneOnce) {
    // One spooler for every row: the spooler library keeps the address it first reached. It
    // saves its jobs within a second, not the default 30, so a loaded machine keeps to the wait.
    own_spooler({"PreserveJobHistory No", "DirtyCleanInterval 1"});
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

// Bursts several times what the spooler keeps of its notifications, with no job history: one
// answer to a printer that takes each ticket at once, and a printer back after being off with
// more queued than that, flushed while the agent does not poll. The agent reads the spooler as
// often as that many jobs need; how fast that is against the spooler's MaxEvents depends on the
// machine's load, so a loaded machine can lose the word of some all the same. Whatever the load:
// each ticket prints once, in order, none is handed over again, each is reported done or as one
// that may have printed, and every one reported so is named, with MaxEvents, among those whose
// word was lost.
TEST_F(SpoolerMemory, ABurstBeyondTheSpoolersNotificationsPrintsEachOnceAndNamesEveryLostWord) {
    own_spooler({"PreserveJobHistory No", "MaxEvents 20"});
    if (HasFatalFailure()) return;
    auto each_told_once = [&](PrintAgent& a, const test::RecordingServer& service,
                              const test::StdoutCapture& out, std::size_t count) {
        ASSERT_TRUE(test::poll_until(
            a, service.url(),
            [&] { return test::status_reports(a, service).size() == count && all_ended(); }, 120s))
            << said(out);
        const std::size_t done = test::reports_with(a, service, "done");
        // The tickets reported as ones that may have printed, and those the loss lines name.
        std::set<std::string> may, named;
        for (const auto& r : test::status_reports(a, service))
            if (r.find("it may have printed") != std::string::npos) {
                const std::string target = r.substr(0, r.find(' '));
                may.insert(target.substr(target.rfind('/') + 1));
            }
        for (const auto& line : out.lines()) {
            const auto list = line.find("so it cannot place them: ");
            if (list == std::string::npos || line.find("MaxEvents") == std::string::npos) continue;
            std::istringstream tickets(line.substr(list + 25));
            std::string word;
            while (tickets >> word)
                if (!word.empty() && std::isdigit(static_cast<unsigned char>(word[0])))
                    named.insert(word);
        }
        EXPECT_EQ(done + may.size(), count) << said(out);
        EXPECT_EQ(may, named) << said(out);
        EXPECT_EQ(lines_with(out, "it prints again"), 0u) << said(out);
    };
    {
        SCOPED_TRACE("one answer of 100 to a printer that takes them at once");
        test::CaptureQueue bar("kp_memory_burst");
        ASSERT_TRUE(bar.ok());
        test::write_mapped_settings(json{{"Bar", bar.name()}});
        auto service = test::serving({tickets(1, 100)});
        auto a = agent();
        test::StdoutCapture out;
        each_told_once(*a, service, out, 100);
        EXPECT_EQ(bar.captured(), documents(1, 100));
    }
    {
        SCOPED_TRACE("a printer back with 60 queued");
        std::filesystem::remove(journal_file_);
        test::SwitchedOffPrinterQueue bar("kp_memory_back");
        ASSERT_TRUE(bar.ok());
        test::write_mapped_settings(json{{"Bar", bar.name()}});
        auto service = test::serving({tickets(101, 60)});
        auto a = agent();
        test::StdoutCapture out;
        ASSERT_TRUE(
            test::poll_until(*a, service.url(), [&] { return test::spooler_jobs() == 60; }));
        // No poll while the printer takes them: only the agent's reader hears how they ended.
        test::TcpPrinter printer(bar.port());
        const auto got = received(printer, 60);
        EXPECT_EQ(got, documents(101, 60));
        each_told_once(*a, service, out, 60);
        EXPECT_EQ(more(printer), "<no connection>");
    }
}

// The machine slept: the spooler's clock went on and the subscription's lease (the spooler
// grants 2 s here) ran out while the agent's clocks stood still. That is no restart: a ticket
// someone cancelled meanwhile (its notification went to no subscription, and the spooler keeps
// no history) is not taken for one the spooler lost while queued, so it never prints; the
// others stay the spooler's, print once when the printer is back, and are reported done.
TEST_F(SpoolerMemory, ALeaseThatRanOutWhileTheAgentsClocksStoodStillIsNoRestart) {
    own_spooler({"PreserveJobHistory No", "MaxLeaseDuration 2"});
    if (HasFatalFailure()) return;
    const SystemTime wall = now_utc();
    set_clock_for_tests([wall] { return wall; });
    set_steady_clock_for_tests([] { return SteadyTime(std::chrono::hours(1000)); });
    struct Clocks {
        ~Clocks() {
            set_steady_clock_for_tests(nullptr);
            set_clock_for_tests(nullptr);
        }
    } clocks;
    test::SwitchedOffPrinterQueue bar("kp_memory_lease");
    ASSERT_TRUE(bar.ok());
    test::write_mapped_settings(json{{"Bar", bar.name()}});
    auto service = test::serving({tickets(1, 3)});
    auto a = agent();
    test::StdoutCapture out;
    ASSERT_TRUE(test::poll_until(*a, service.url(), [&] {
        auto open = journal_->open_deliveries();
        return open.size() == 3 && std::all_of(open.begin(), open.end(), [](const auto& d) {
                   return d.seen == SpoolSeen::Queued || d.seen == SpoolSeen::Processing;
               });
    })) << said(out);
    auto place = journal_->spool_event_place();
    ASSERT_TRUE(place);
    // Until the spooler has ended the subscription by its own clock.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (platform::read_spool_events(place->subscription, {}) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    // The last ticket, queued behind the others, is cancelled in the gap.
    const auto open = journal_->open_deliveries();
    ASSERT_EQ(open.size(), 3u);
    ASSERT_EQ(open[2].seen, SpoolSeen::Queued);
    ASSERT_EQ(test::run_tool({"cancel", std::to_string(*open[2].spool_job)}), 0);
    while (test::spooler_jobs() != 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(test::poll_until(*a, service.url(), [&] {
        auto now = journal_->spool_event_place();
        return now && now->subscription != place->subscription;
    })) << said(out);
    EXPECT_EQ(lines_with(out, "subscription ran out"), 1u) << said(out);

    test::TcpPrinter printer(bar.port());
    std::atomic<bool> reported{false};
    auto polls = std::async(std::launch::async, [&] {
        reported = test::poll_until(*a, service.url(), [&] {
            return test::reports_with(*a, service, "done") == 2 &&
                   test::reports_with(*a, service, "failed") == 1 && all_ended();
        });
    });
    const auto got = received(printer, 2);
    polls.get();
    EXPECT_TRUE(reported) << said(out);
    EXPECT_EQ(got, documents(1, 2));
    EXPECT_EQ(more(printer), "<no connection>");
}

// Someone clears a stuck queue: its tickets never come back, each is reported failed once
// saying so. A job the spooler aborted (its device failed) prints again.
TEST_F(SpoolerMemory, TicketsClearedFromTheQueueNeverPrintAndAnAbortedOnePrintsAgain) {
    own_spooler({"PreserveJobHistory No"});
    if (HasFatalFailure()) return;
    test::SwitchedOffPrinterQueue bar("kp_memory_cleared");
    ASSERT_TRUE(bar.ok());
    // A device that fails until its folder exists; the queue aborts the job then.
    test::TempDir capture;
    const auto folder = capture.path() / "device";
    const std::string kitchen = test::unique_queue_name("kp_memory_aborts");
    ASSERT_EQ(test::run_tool({"lpadmin", "-p", kitchen, "-E", "-v", "kpcapture:" + folder.string(),
                              "-o", "printer-error-policy=abort-job"}),
              0);
    test::write_mapped_settings(json{{"Bar", bar.name()}, {"Kitchen", kitchen}});
    json jobs = json::parse(tickets(1, 3));
    jobs.push_back({{"id", 9}, {"payload_data", "ticket 9"}, {"printer", {{"name", "Kitchen"}}}});
    auto service = test::serving({jobs.dump()});
    auto a = agent();
    test::StdoutCapture out;
    ASSERT_TRUE(test::poll_until(*a, service.url(), [&] {
        return lines_with(out, "it prints again") > 0 && test::spooler_jobs() >= 3;
    })) << said(out);
    std::filesystem::create_directory(folder);
    ASSERT_EQ(test::run_tool({"cancel", "-a", bar.name()}), 0);

    test::TcpPrinter printer(bar.port());
    EXPECT_TRUE(test::poll_until(*a, service.url(), [&] {
        return test::reports_with(*a, service, "failed") == 3 &&
               test::reports_with(*a, service, "done") == 1 && all_ended();
    })) << said(out);
    EXPECT_EQ(more(printer), "<no connection>");
    EXPECT_EQ(test::read_file(folder / std::filesystem::directory_iterator(folder)->path()),
              text_print_document("ticket 9"));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder),
                            std::filesystem::directory_iterator()),
              1);
    for (const auto& r : test::status_reports(*a, service)) {
        if (r.find("\"failed\"") != std::string::npos) {
            EXPECT_NE(r.find("cancelled in the print spooler"), std::string::npos) << r;
        }
    }
    EXPECT_EQ(test::status_reports(*a, service).size(), 4u);
    test::run_tool({"lpadmin", "-x", kitchen});
}

// The agent read how its jobs ended and died before it committed that: the journal's place in
// the notifications had not moved past them, so the next start reads them again and reports
// each ticket done, none "may have printed".
TEST_F(SpoolerMemory, NotificationsReadButNotCommittedAreReadAgainAfterACrash) {
    own_spooler({"PreserveJobHistory No", "AccessLogLevel all", "MaxLogSize 0"});
    if (HasFatalFailure()) return;
    test::SwitchedOffPrinterQueue bar("kp_memory_crash");
    ASSERT_TRUE(bar.ok());
    test::write_mapped_settings(json{{"Bar", bar.name()}});
    auto service = test::serving({tickets(1, 3)});
    auto reads = [&] { return logged("Get-Notifications"); };

    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Hands the tickets over, then polls no more: only its reader runs.
        ::close(ready[0]);
        auto a = agent();
        (void)test::poll_until(*a, service.url(), [&] { return test::spooler_jobs() == 3; });
        const char one = 1;
        (void)!::write(ready[1], &one, 1);
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    test::TcpPrinter printer(bar.port());
    EXPECT_EQ(received(printer, 3), documents(1, 3));
    // Once the spooler has forgotten them, the child's reader reads their ends; then it dies.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (test::spooler_jobs() != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    const std::size_t before = reads();
    while (reads() < before + 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    ASSERT_GE(reads(), before + 2) << "the child's reader did not read the ends";
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    {
        // What the child read went no further than its memory: the journal's place is before
        // the ends, and every delivery still printing.
        std::vector<std::string> notes;
        auto journal = JobJournal::open(journal_file_.string(), notes);
        auto place = journal->spool_event_place();
        ASSERT_TRUE(place);
        EXPECT_EQ(place->last.job_name, "");
        EXPECT_EQ(journal->open_deliveries().size(), 3u);
    }

    auto a = agent();
    test::StdoutCapture out;
    EXPECT_TRUE(test::poll_until(*a, service.url(), [&] {
        return test::reports_with(*a, service, "done") == 3 && all_ended();
    })) << said(out);
    EXPECT_EQ(test::reports_with(*a, service, "failed"), 0u);
    EXPECT_EQ(more(printer), "<no connection>");
}

// No job history and no subscription to be had: the agent cannot tell a printed ticket from a
// lost one, and says so once, naming both settings.
TEST_F(SpoolerMemory, WithoutHistoryOrASubscriptionTheAgentSaysOnceItCannotTell) {
    own_spooler({"PreserveJobHistory No", "MaxSubscriptions 1"});
    if (HasFatalFailure()) return;
    std::optional<platform::SpoolResult<platform::SpoolSubscription>> taken;
    std::thread([&] { taken = platform::create_spool_subscription(1h); }).join();
    ASSERT_TRUE(taken && *taken);
    test::SwitchedOffPrinterQueue bar("kp_memory_blind");
    ASSERT_TRUE(bar.ok());
    test::write_mapped_settings(json{{"Bar", bar.name()}});
    auto service = test::serving({tickets(1, 1)});
    auto a = agent();
    test::StdoutCapture out;
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(a->poll(service.url(), "k"));
    EXPECT_EQ(lines_with(out, "cannot tell whether its tickets printed"), 1u) << said(out);
    for (const auto& line : out.lines())
        if (line.find("cannot tell") != std::string::npos) {
            EXPECT_NE(line.find("PreserveJobHistory"), std::string::npos) << line;
            EXPECT_NE(line.find("MaxSubscriptions"), std::string::npos) << line;
        }
}

// A subscription an earlier release made (for every change of every job, which fills the
// spooler's keep three times as fast; or for completions alone with a lease that ends), found in
// a journal file of the previous layout: it is replaced by one with no end, read once more
// after that one exists, and cancelled only once the journal holds the new one. With the
// spooler away at the first poll, the journal keeps the old one until it can be read.
// A journal of an earlier release holds a subscription of an earlier kind: a new one is made,
// the old one is read to its end and cancelled only once the journal holds the new one, so no
// ticket's end falls between the two.
TEST_F(SpoolerMemory, AnEarlierReleasesSubscriptionIsReplaced) {
    own_spooler({"PreserveJobHistory No"});
    if (HasFatalFailure()) return;
    struct Row {
        const char* who;
        SubscriptionKind kind;
        // The spooler is away at the first poll, and someone cancels the old subscription
        // before it is back: the new one is made and the old one cannot be read.
        bool old_one_gone;
    };
    const Row rows[] = {
        {"every change", SubscriptionKind::EveryChange, false},
        {"completions alone", SubscriptionKind::Completions, false},
        {"completions alone, cancelled while the spooler was away", SubscriptionKind::Completions,
         true},
    };
    auto on_thread = [](auto f) { std::thread(f).join(); };
    // The subscription the journal's file holds, as another program reads it.
    auto journaled = [&]() -> std::optional<int> {
        sqlite3* db = nullptr;
        std::optional<int> out;
        if (sqlite3_open_v2(journal_file_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) ==
            SQLITE_OK) {
            sqlite3_stmt* st = nullptr;
            if (sqlite3_prepare_v2(db, "SELECT subscription FROM spool_events", -1, &st, nullptr) ==
                    SQLITE_OK &&
                sqlite3_step(st) == SQLITE_ROW)
                out = sqlite3_column_int(st, 0);
            sqlite3_finalize(st);
        }
        sqlite3_close(db);
        return out;
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.who);
        for (const char* end : {"", "-wal", "-shm"})
            std::filesystem::remove(journal_file_.string() + end);
        std::optional<platform::SpoolResult<platform::SpoolSubscription>> old;
        on_thread([&] { old = platform::create_spool_subscription(1h); });
        ASSERT_TRUE(old && *old);
        const int old_id = (*old)->id;
        test::write_schema6_journal(
            journal_file_,
            fmt::format("INSERT INTO spool_events(id, subscription, sequence, event, job, "
                        "job_name, time, completed_only) VALUES(1, {}, 0, '', 0, '', 0, {});",
                        old_id, static_cast<int>(row.kind)));
        if (HasFatalFailure()) return;
        test::CaptureQueue bar("kp_memory_replaced");
        ASSERT_TRUE(bar.ok());
        test::write_mapped_settings(json{{"Bar", bar.name()}});
        auto service = test::serving({tickets(++n * 10, 1)});
        auto a = agent();
        test::StdoutCapture out;
        if (row.old_one_gone) {
            spooler_->stop();
            ASSERT_TRUE(a->poll(service.url(), "k"));
            EXPECT_EQ(journaled(), old_id);
            spooler_->start();
            ASSERT_TRUE(spooler_->ok());
            on_thread([&] { ASSERT_TRUE(platform::cancel_spool_subscription(old_id)); });
        }
        // Watches for the old one to go: by then the journal holds the new one.
        std::atomic<bool> polling{true};
        std::optional<std::optional<int>> held_when_gone;
        std::thread watcher([&] {
            while (polling && !held_when_gone && !row.old_one_gone) {
                auto read = platform::read_spool_events(old_id, {});
                if (!read && read.error().kind == platform::SpoolErrorKind::NoSuchSubscription)
                    held_when_gone = journaled();
            }
        });
        EXPECT_TRUE(test::poll_until(*a, service.url(), [&] {
            return test::reports_with(*a, service, "done") == 1;
        })) << said(out);
        polling = false;
        watcher.join();
        const auto place = journal_->spool_event_place();
        ASSERT_TRUE(place);
        EXPECT_EQ(place->kind, SubscriptionKind::CompletionsAndStarts);
        EXPECT_NE(place->subscription, old_id);
        if (!row.old_one_gone) {
            ASSERT_TRUE(held_when_gone) << "the old subscription was never cancelled";
            ASSERT_TRUE(*held_when_gone);
            EXPECT_NE(**held_when_gone, old_id);
        }
        std::optional<platform::SpoolResult<platform::SpoolEvents>> read;
        on_thread([&] { read = platform::read_spool_events(old_id, {}); });
        ASSERT_TRUE(read && !*read);
        EXPECT_EQ(read->error().kind, platform::SpoolErrorKind::NoSuchSubscription);
        EXPECT_EQ(bar.captured(), documents(n * 10, 1));
        a.reset();
    }
}

// Notifications lost all the same (no agent ran while the printer flushed more than the spooler
// keeps): the two it kept are reported done; the other tickets, which may have printed, are
// reported failed once, and one line names them and the spooler's MaxEvents.
TEST_F(SpoolerMemory, NotificationsLostAnywayAreNamedWithTheSpoolersSetting) {
    own_spooler({"PreserveJobHistory No", "MaxEvents 2"});
    if (HasFatalFailure()) return;
    test::SwitchedOffPrinterQueue bar("kp_memory_lost_events");
    ASSERT_TRUE(bar.ok());
    test::write_mapped_settings(json{{"Bar", bar.name()}});
    auto service = test::serving({tickets(1, 6)});
    auto a = agent();
    ASSERT_TRUE(test::poll_until(*a, service.url(), [&] { return test::spooler_jobs() == 6; }));
    a.reset();
    {
        test::TcpPrinter printer(bar.port());
        EXPECT_EQ(received(printer, 6), documents(1, 6));
    }
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (test::spooler_jobs() != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);

    a = agent();
    test::StdoutCapture out;
    EXPECT_TRUE(test::poll_until(*a, service.url(), [&] { return all_ended(); })) << said(out);
    EXPECT_EQ(test::reports_with(*a, service, "done"), 2u);
    EXPECT_EQ(test::reports_with(*a, service, "failed"), 4u);
    EXPECT_EQ(test::status_reports(*a, service).size(), 6u);
    EXPECT_EQ(lines_with(out, "MaxEvents"), 1u) << said(out);
    for (const auto& line : out.lines()) {
        if (line.find("MaxEvents") == std::string::npos) continue;
        for (int id = 1; id <= 4; ++id)
            EXPECT_NE(line.find(fmt::format("{} on '{}'", id, bar.name())), std::string::npos)
                << line;
    }
}

}  // namespace
}  // namespace kp
