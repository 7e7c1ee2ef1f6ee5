// The job journal under the faults a restaurant meets: jobs served twice, kitchens mapped late,
// jobs that wait too long, a crash between two commits, and journal files that are old, broken
// or cannot be written.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <future>

#include "base/clock.hpp"
#include "command_call.hpp"
#include "core/config_store.hpp"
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
using test::CannedResponse;
using test::Journal;
using test::RecordedRequest;
using test::RecordingServer;
namespace fs = std::filesystem;

TEST_F(Journal, AJobServedAgainIsNotPrintedAgainButItsReportIs) {
    write_settings(json{{"Kitchen", "K1"}});
    RecordingServer service([](const RecordedRequest& r) {
        CannedResponse out;
        if (r.method == "GET")
            out.body = R"([{"id":42,"payload_data":"Table 4","printer":{"name":"Kitchen"}},
                           {"id":42,"payload_data":"Table 4","printer":{"name":"Kitchen"}}])";
        return out;
    });
    PrintAgent agent(JobJournal::open_in_memory(), counting());
    test::StdoutCapture quiet;
    for (int poll = 0; poll < 2; ++poll) {
        auto reply = agent.poll(service.url(), "k");
        ASSERT_TRUE(reply) << reply.error();
        // The report went out beside the poll.
        ASSERT_TRUE(agent.reports_settled(std::chrono::seconds(60)));
    }
    EXPECT_EQ(printed_, std::vector<std::string>{"K1:Table 4"});
    const auto sent = test::status_reports(agent, service);
    ASSERT_EQ(sent.size(), 2u);  // the print's report, and the same again for the second serving
    EXPECT_EQ(sent[0], sent[1]);
    EXPECT_TRUE(sent[0].starts_with("/api/print-jobs/42 {\"printed_at\""));
    bool said = false;
    for (const auto& l : test::logged_messages())
        said |= l.find("Job 42 was already printed; its last report is sent again") !=
                std::string::npos;
    EXPECT_TRUE(said);
}

TEST_F(Journal, APollThatOutlastsTheTickIsNotJoinedByASecondOne) {
    write_settings(json{{"Kitchen", "K1"}});
    std::atomic<bool> reported{false};
    // The service serves the job in every pull until it is reported.
    RecordingServer service([&](const RecordedRequest& r) {
        CannedResponse out;
        if (r.method == "PATCH") reported = true;
        if (r.method == "GET" && !reported)
            out.body = R"([{"id":8,"payload_data":"slow","printer":{"name":"Kitchen"}}])";
        if (r.method == "GET" && reported) out.status = 204;
        return out;
    });
    std::promise<void> printing, release;
    std::atomic<bool> started{false};
    auto released = release.get_future().share();
    AgentOptions slow = counting();
    slow.paths.text = [&](const std::string& printer, std::string_view text) -> Status {
        if (!started.exchange(true)) printing.set_value();
        released.wait();  // a slow printer
        printed_.push_back(printer + ":" + std::string(text));
        return {};
    };
    PrintAgent agent(JobJournal::open_in_memory(), slow);
    test::StdoutCapture quiet;
    auto first = std::async(std::launch::async, [&] { return agent.poll(service.url(), "k"); });
    printing.get_future().wait();
    const auto gets_before = service.requests().size();
    auto second = agent.poll(service.url(), "k");
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ((*second)["message"], "Previous poll still running: nothing pulled or printed");
    EXPECT_EQ(service.requests().size(), gets_before);  // it did not even pull
    release.set_value();
    ASSERT_TRUE(first.get());
    ASSERT_TRUE(agent.reports_settled(std::chrono::seconds(60)));  // its report went out beside it
    ASSERT_TRUE(agent.poll(service.url(), "k"));
    EXPECT_EQ(printed_, std::vector<std::string>{"K1:slow"});
    EXPECT_EQ(test::status_reports(agent, service).size(), 1u);
}

TEST_F(Journal, AKitchenMappedLatePrintsItsJobsAndAJobThatWaitedTooLongIsReportedFailed) {
    write_settings(json{{"Bar", "B1"}});
    std::atomic<int> pulls{0};
    RecordingServer service([&](const RecordedRequest& r) {
        CannedResponse out;
        if (r.method != "GET") return out;
        if (pulls++ == 0)
            out.body = R"([{"id":1,"payload_data":"soup","printer":{"name":"Kitchen"}},
                           {"id":2,"payload_data":"cake","printer":{"name":"Pastry"}}])";
        else
            out.status = 204;
        return out;
    });
    PrintAgent agent(JobJournal::open_in_memory(), counting());
    test::StdoutCapture quiet;
    auto reply = agent.poll(service.url(), "k");
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ((*reply)["processed_jobs"][0]["error"], "Empty mapping for API printer: Kitchen");
    EXPECT_EQ((*reply)["processed_jobs"][0]["waiting"], true);
    EXPECT_TRUE(printed_.empty());
    EXPECT_TRUE(test::status_reports(agent, service).empty());

    // Later polls say nothing new while the jobs keep waiting.
    now_ += std::chrono::minutes(5);
    reply = agent.poll(service.url(), "k");
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["status"], 204);

    write_settings(json{{"Bar", "B1"}, {"Kitchen", "K1"}});
    now_ += std::chrono::minutes(5);
    reply = agent.poll(service.url(), "k");
    ASSERT_TRUE(reply);
    EXPECT_EQ(printed_, std::vector<std::string>{"K1:soup"});
    EXPECT_EQ((*reply)["successful_jobs"], 1);

    now_ += std::chrono::minutes(5);  // 15 minutes after job 2 arrived
    reply = agent.poll(service.url(), "k");
    ASSERT_TRUE(reply);
    const auto sent = test::status_reports(agent, service);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_TRUE(sent[0].starts_with("/api/print-jobs/1 ")) << sent[0];
    EXPECT_EQ(sent[1],
              "/api/print-jobs/2 {\"error\":\"Not printed within 15 minutes: Empty mapping for "
              "API printer: Pastry\",\"status\":\"failed\"}");
    EXPECT_EQ((*reply)["processed_jobs"][0]["status"], "failed");
}

TEST_F(Journal, UnreadableSettingsKeepJobsWaitingUntilTheyCanBeRead) {
    write_settings(json{{"Kitchen", "K1"}});
    const auto path = *config_file_path();
    const std::string good = test::read_file(path);
    test::write_file(path, "{\"domainUrl\": ");  // caught in the middle of a write elsewhere
    RecordingServer service([](const RecordedRequest& r) {
        CannedResponse out;
        if (r.method == "GET")
            out.body = R"([{"id":5,"payload_data":"fries","printer":{"name":"Kitchen"}}])";
        return out;
    });
    PrintAgent agent(JobJournal::open_in_memory(), counting());
    test::StdoutCapture quiet;
    auto reply = agent.poll(service.url(), "k");
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_TRUE(printed_.empty());
    EXPECT_TRUE(std::string((*reply)["processed_jobs"][0]["error"])
                    .starts_with("Settings could not be read: "));
    test::write_file(path, good);
    reply = agent.poll(service.url(), "k");
    ASSERT_TRUE(reply);
    EXPECT_EQ(printed_, std::vector<std::string>{"K1:fries"});
}

TEST_F(Journal, EachJournalPrintsItsOwnJobs) {
    // The first journal's job waits (its printer is gone); the second's has the same number.
    write_settings(json{{"Kitchen", "K1"}});
    auto serve = [](const char* payload) {
        return [payload](const RecordedRequest& r) {
            CannedResponse out;
            if (r.method == "GET")
                out.body = std::string(R"([{"id":1,"payload_data":")") + payload +
                           R"(","printer":{"name":"Kitchen"}}])";
            return out;
        };
    };
    test::StdoutCapture quiet;
    RecordingServer one(serve("soup"));
    AgentOptions off = counting();
    off.available = [](std::string_view) -> Result<bool> { return false; };
    PrintAgent first(JobJournal::open_in_memory(), off);
    ASSERT_TRUE(first.poll(one.url(), "k"));
    RecordingServer two(serve("cake"));
    PrintAgent second(JobJournal::open_in_memory(), counting());
    ASSERT_TRUE(second.poll(two.url(), "k"));
    EXPECT_EQ(printed_, std::vector<std::string>{"K1:cake"});
}

TEST_F(Journal, AnOlderSchemaIsMigratedWithItsJobs) {
    const fs::path file = tmp_.path() / "old.sqlite3";
    {
        // The first layout: jobs and deliveries, no outbox.
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
        const char* v1 =
            "CREATE TABLE jobs(seq INTEGER PRIMARY KEY AUTOINCREMENT, id_key TEXT UNIQUE, job TEXT "
            "NOT NULL, arrived_ms INTEGER NOT NULL, routed INTEGER NOT NULL DEFAULT 0, "
            "route_reason TEXT NOT NULL DEFAULT '', finished_ms INTEGER);"
            "CREATE TABLE deliveries(id INTEGER PRIMARY KEY AUTOINCREMENT, job INTEGER NOT NULL "
            "REFERENCES jobs(seq) ON DELETE CASCADE, printer TEXT NOT NULL, state INTEGER NOT "
            "NULL, spool_job INTEGER, reason TEXT NOT NULL DEFAULT '');"
            "INSERT INTO jobs(id_key, job, arrived_ms, routed) VALUES('3', "
            "'{\"id\":3,\"payload_data\":\"tea\",\"printer\":{\"name\":\"Bar\"}}', 1767323045120, "
            "1);"
            "INSERT INTO deliveries(job, printer, state) VALUES(1, 'B1', 0);"
            "PRAGMA user_version = 1;";
        ASSERT_EQ(sqlite3_exec(db, v1, nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }
    std::vector<std::string> notes;
    auto journal = JobJournal::open(file.string(), notes);
    EXPECT_TRUE(notes.empty());
    EXPECT_FALSE(journal->in_memory());
    EXPECT_EQ(journal->schema_version(), kJournalSchemaVersion);
    auto open = journal->open_deliveries();
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open[0].printer, "B1");
    EXPECT_EQ(open[0].job.key, "3");

    // The waiting delivery prints and its report goes through the new outbox.
    write_settings(json{{"Bar", "B1"}});
    RecordingServer service([](const RecordedRequest& r) {
        CannedResponse out;
        if (r.method == "GET") out.status = 204;
        return out;
    });
    PrintAgent agent(std::move(journal), counting());
    test::StdoutCapture quiet;
    ASSERT_TRUE(agent.poll(service.url(), "k"));
    EXPECT_EQ(printed_, std::vector<std::string>{"B1:tea"});
    EXPECT_EQ(test::status_reports(agent, service).size(), 1u);
}

TEST_F(Journal, ABrokenOrUnusableFileNeverStopsPrinting) {
    struct Case {
        const char* what;
        std::function<fs::path(const fs::path&)> make;  // returns the journal's path
        bool kept_aside;
    } cases[] = {
        {"not a database",
         [](const fs::path& dir) {
             test::write_file(dir / "journal.sqlite3", std::string(8192, '\x5a'));
             return dir / "journal.sqlite3";
         },
         true},
        {"a newer schema",
         [](const fs::path& dir) {
             sqlite3* db = nullptr;
             sqlite3_open((dir / "journal.sqlite3").c_str(), &db);
             sqlite3_exec(db, "PRAGMA user_version = 99", nullptr, nullptr, nullptr);
             sqlite3_close(db);
             return dir / "journal.sqlite3";
         },
         true},
        {"folder is a file",
         [](const fs::path& dir) {
             test::write_file(dir / "taken", "x");
             return dir / "taken" / "journal.sqlite3";
         },
         false},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        const fs::path path = c.make(dir.path());
        std::vector<std::string> notes;
        auto journal = JobJournal::open(path.string(), notes);
        ASSERT_TRUE(journal) << c.what;
        ASSERT_EQ(notes.size(), 1u) << c.what;
        EXPECT_EQ(journal->in_memory(), !c.kept_aside) << c.what;
        bool aside = false;
        for (const auto& e : fs::directory_iterator(dir.path()))
            aside |= e.path().filename().string().starts_with("journal.sqlite3.broken-");
        EXPECT_EQ(aside, c.kept_aside) << c.what << ": " << notes[0];

        write_settings(json{{"Bar", "B1"}});
        RecordingServer service([](const RecordedRequest& r) {
            CannedResponse out;
            if (r.method == "GET")
                out.body = R"([{"id":1,"payload_data":"tea","printer":{"name":"Bar"}}])";
            return out;
        });
        printed_.clear();
        PrintAgent agent(std::move(journal), counting());
        test::StdoutCapture quiet;
        ASSERT_TRUE(agent.poll(service.url(), "k")) << c.what;
        EXPECT_EQ(printed_, std::vector<std::string>{"B1:tea"}) << c.what;
    }
}

// A delivery ends once: a late second word on a ticket already settled changes nothing and
// queues no second report.
// A journal in memory with one job routed to one printer: its delivery, waiting.
std::int64_t one_delivery(JobJournal& journal, SystemTime now) {
    auto admitted = journal.admit(
        json::array({{{"id", 7}, {"payload_data", "tea"}, {"printer", {{"name", "Bar"}}}}}), now);
    if (!admitted || !journal.route_all({{(*admitted)[0].seq, {"B1"}}})) return 0;
    const auto open = journal.open_deliveries();
    return open.size() == 1 ? open[0].id : 0;
}

TEST(JournalEnds, ASecondEndOfADeliveryIsRefused) {
    auto journal = JobJournal::open_in_memory();
    const SystemTime now(std::chrono::seconds(1767323045));
    const std::int64_t delivery = one_delivery(*journal, now);
    ASSERT_NE(delivery, 0);
    ASSERT_TRUE(journal->set_printing(delivery, 41, 0));
    auto end = [&](DeliveryState state, const char* status) {
        JobJournal::Settlement s;
        s.ends.push_back({delivery, state, status, OutboxReport{}, std::nullopt});
        s.ends.back().report->update = {{"status", status}};
        return journal->settle(s, now);
    };
    auto first = end(DeliveryState::Printed, "done");
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->ended, std::vector<std::int64_t>{delivery});
    EXPECT_EQ(first->reports.size(), 1u);
    for (DeliveryState late :
         {DeliveryState::Failed, DeliveryState::Expired, DeliveryState::Printed}) {
        auto second = end(late, "failed");
        ASSERT_TRUE(second) << second.error();
        EXPECT_TRUE(second->ended.empty());
        EXPECT_EQ(second->refused, std::vector<std::int64_t>{delivery});
        EXPECT_TRUE(second->reports.empty());
    }
    const auto due = journal->due_reports(now + std::chrono::hours(1));
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0].update.value("status", ""), "done");
    EXPECT_TRUE(journal->open_deliveries().empty());
}

// What the spooler said of a job is held for that job alone: a delivery handed over again since
// (another job id), or one that ended, takes nothing of it. The hand-over itself is the sighting
// "queued", and an id for a delivery that ended meanwhile is refused, so its document stays.
TEST(JournalEnds, WhatIsHeardIsHeldForTheJobItWasHeardOf) {
    auto journal = JobJournal::open_in_memory();
    const SystemTime now(std::chrono::seconds(1767323045));
    const std::int64_t delivery = one_delivery(*journal, now);
    ASSERT_NE(delivery, 0);
    ASSERT_TRUE(journal->set_printing(delivery, 41, 3));
    auto open = journal->open_deliveries().at(0);
    EXPECT_EQ(open.seen, SpoolSeen::Queued);
    EXPECT_EQ(open.generation, 3);
    EXPECT_EQ(open.heard, SpoolHeard::Nothing);
    EXPECT_EQ(journal->highest_spool_job(3), 41);
    EXPECT_EQ(journal->highest_spool_job(4), std::nullopt);

    ASSERT_TRUE(journal->record_heard({{delivery, 40, SpoolHeard::Completed}}));
    EXPECT_EQ(journal->open_deliveries().at(0).heard, SpoolHeard::Nothing) << "another job";
    ASSERT_TRUE(journal->record_heard({{delivery, 41, SpoolHeard::Aborted}}));
    EXPECT_EQ(journal->open_deliveries().at(0).heard, SpoolHeard::Aborted);

    // Back to waiting forgets the job and what was heard of it; handed over again, anew.
    JobJournal::Settlement again;
    again.waiting.emplace_back(delivery, "printed again");
    ASSERT_TRUE(journal->settle(again, now));
    open = journal->open_deliveries().at(0);
    EXPECT_EQ(open.heard, SpoolHeard::Nothing);
    EXPECT_EQ(open.spool_job, std::nullopt);
    ASSERT_TRUE(journal->set_printing(delivery, 42, 4));
    EXPECT_EQ(journal->open_deliveries().at(0).generation, 4);

    // Ended with a drawer pulse owed: the pulse outlives the end until it is sent.
    JobJournal::Settlement printed;
    printed.ends.push_back({delivery, DeliveryState::Printed, "", std::nullopt, true});
    ASSERT_TRUE(journal->settle(printed, now));
    ASSERT_TRUE(journal->record_heard({{delivery, 42, SpoolHeard::Canceled}}));
    EXPECT_FALSE(journal->set_printing(delivery, 43, 4)) << "ended";
    const auto owed = journal->owed_pulses();
    ASSERT_EQ(owed.size(), 1u);
    EXPECT_EQ(owed[0].delivery, delivery);
    EXPECT_EQ(owed[0].printer, "B1");
    EXPECT_TRUE(owed[0].pin);
    ASSERT_TRUE(journal->pulse_settled(delivery));
    EXPECT_TRUE(journal->owed_pulses().empty());
}

// The purpose of the agent's own cancel is held only for a delivery that is printing: anything
// else is an error, so that no cancel goes out whose purpose the journal does not hold.
TEST(JournalEnds, AnOwnCancelIsHeldOnlyForAPrintingDelivery) {
    auto journal = JobJournal::open_in_memory();
    const std::int64_t delivery = one_delivery(*journal, SystemTime(std::chrono::seconds(1)));
    ASSERT_NE(delivery, 0);
    EXPECT_FALSE(journal->set_own_cancel(delivery, OwnCancel::PrintAgain)) << "still waiting";
    EXPECT_FALSE(journal->set_own_cancel(delivery + 100, OwnCancel::Expire)) << "no such row";
    ASSERT_TRUE(journal->set_printing(delivery, 41, 0));
    EXPECT_TRUE(journal->set_own_cancel(delivery, OwnCancel::Expire));
    EXPECT_EQ(journal->open_deliveries().at(0).cancel, OwnCancel::Expire);
}

// The journal's name marks the spooler subscriptions made for it. It is given after the path
// the journal was made at, as the marks of journals before names were kept were: a journal made
// anew in its place has that name again, and one moved elsewhere keeps its own.
TEST_F(Journal, TheJournalsNameStaysWithItsFile) {
    auto name_at = [&](const fs::path& file) {
        std::vector<std::string> notes;
        return JobJournal::open(file.string(), notes)->name();
    };
    const fs::path first = tmp_.path() / "a" / "journal.sqlite3";
    const std::string name = name_at(first);
    EXPECT_EQ(name.size(), 16u);
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), std::string::npos) << name;
    EXPECT_EQ(name_at(first), name);
    const fs::path moved = tmp_.path() / "b" / "journal.sqlite3";
    fs::create_directories(moved.parent_path());
    fs::rename(first, moved);
    EXPECT_EQ(name_at(moved), name);
    // A journal made anew, even where the first was, draws a name of its own: two tills made
    // from one disk image never mark their subscriptions alike.
    EXPECT_NE(name_at(first), name);
    EXPECT_EQ(JobJournal::open_in_memory()->name(), "");
}

TEST_F(Journal, AJournalOfAnEarlierReleaseKeepsTheMarkItsSubscriptionsCarry) {
    // That release marked them with the FNV-1a hash of the path where the journal was made.
    auto fnv = [](const std::string& text) {
        std::uint64_t hash = 14695981039346656037ULL;
        for (unsigned char c : text) hash = (hash ^ c) * 1099511628211ULL;
        return fmt::format("{:016x}", hash);
    };
    const fs::path file = tmp_.path() / "old" / "journal.sqlite3";
    // Two tickets with the spooler: one seen queued, one seen queued and then lost by a proved
    // restart (as that release journaled it).
    test::write_schema6_journal(
        file,
        "INSERT INTO jobs(seq, id_key, job, arrived_ms, routed) VALUES(1, '1', '{\"id\":1}', 0, 1);"
        "INSERT INTO deliveries(id, job, printer, state, spool_job, spool_seen) VALUES"
        " (1, 1, 'Bar', 1, 40, 1), (2, 1, 'Bar', 1, 41, 3);");
    if (HasFatalFailure()) return;
    std::vector<std::string> notes;
    auto journal = JobJournal::open(file.string(), notes);
    EXPECT_EQ(journal->schema_version(), kJournalSchemaVersion);
    EXPECT_EQ(journal->name(), fnv(file.string()));
    const auto open = journal->open_deliveries();
    ASSERT_EQ(open.size(), 2u);
    EXPECT_EQ(open[0].seen, SpoolSeen::Queued);
    EXPECT_EQ(open[0].generation, journal->spool_generation());
    // The lost one belongs to a generation before the spooler's current one.
    EXPECT_EQ(open[1].seen, SpoolSeen::Queued);
    EXPECT_LT(open[1].generation, journal->spool_generation());
    journal.reset();
    EXPECT_EQ(JobJournal::open(file.string(), notes)->name(), fnv(file.string()));
}

TEST_F(Journal, ARestartBeginsOneGenerationHoweverManyProofsArrive) {
    auto journal = JobJournal::open_in_memory();
    const SpoolGeneration first = journal->spool_generation();
    auto begun = journal->begin_generation(first);
    ASSERT_TRUE(begun);
    EXPECT_EQ(*begun, first + 1);
    // A second proof of the same restart, seen while the first generation was current.
    begun = journal->begin_generation(first);
    ASSERT_TRUE(begun);
    EXPECT_EQ(*begun, first + 1);
    EXPECT_EQ(journal->spool_generation(), first + 1);
    begun = journal->begin_generation(first + 1);
    ASSERT_TRUE(begun);
    EXPECT_EQ(*begun, first + 2);
}

// A job the restarted spooler still lists was kept by it: the round moves it to the current
// generation, so a later loss without proof of a restart is not taken for one. Only an open
// delivery moves, and never back.
TEST_F(Journal, AJobTheRestartedSpoolerKeptMovesToTheCurrentGeneration) {
    auto journal = JobJournal::open_in_memory();
    ASSERT_TRUE(journal->admit(
        nlohmann::json::array({{{"id", 1}, {"payload_data", "a"}, {"printer", {{"name", "K"}}}},
                               {{"id", 2}, {"payload_data", "b"}, {"printer", {{"name", "K"}}}}}),
        now_));
    const auto jobs = journal->unrouted_jobs();
    ASSERT_EQ(jobs.size(), 2u);
    ASSERT_TRUE(journal->route_all({{jobs[0].seq, {"K"}}, {jobs[1].seq, {"K"}}}));
    const auto open = journal->open_deliveries();
    ASSERT_TRUE(journal->set_printing(open[0].id, 7, 0));
    ASSERT_TRUE(journal->set_printing(open[1].id, 8, 3));
    JobJournal::Settlement round;
    round.kept = {{open[0].id, 2}, {open[1].id, 2}};
    ASSERT_TRUE(journal->settle(round, now_));
    const auto after = journal->open_deliveries();
    EXPECT_EQ(after[0].generation, 2) << "kept by the restarted spooler";
    EXPECT_EQ(after[1].generation, 3) << "never moved back";
}

// A child process runs the poll against the private spooler and is killed at one point of
// it; the parent then polls with the same journal file, as the agent does after a restart.
class JournalCrash : public Journal {
  protected:
    void SetUp() override {
        KP_REQUIRE_SPOOLER();
        Journal::SetUp();
        set_clock_for_tests(nullptr);
    }
};

TEST_F(JournalCrash, KilledBetweenCommitsLosesNothingAndPrintsNothingTwice) {
    enum class Point { BeforeThePrint, PrintedNotRecorded, RecordedNotReported };
    for (Point point :
         {Point::BeforeThePrint, Point::PrintedNotRecorded, Point::RecordedNotReported}) {
        test::CaptureQueue queue("kp_crash");
        ASSERT_TRUE(queue.ok());
        Config c;
        c.domainUrl = "http://elsewhere.invalid";
        c.key = "k";
        c.printerMappings = json{{"Kitchen", queue.name()}};
        c.openDrawerAfterPrint = false;
        ASSERT_TRUE(write_config_file(*config_file_path(), c));
        const fs::path file = tmp_.path() / "data" / "crash.sqlite3";
        fs::remove(file);

        std::atomic<pid_t> child{0};
        std::atomic<bool> restarted{false};
        RecordingServer service([&](const RecordedRequest& r) {
            CannedResponse out;
            if (r.method == "GET") {
                if (restarted)
                    out.status = 204;
                else
                    out.body =
                        R"([{"id":11,"payload_data":"Table 9","printer":{"name":"Kitchen"}}])";
            } else if (point == Point::RecordedNotReported && !restarted) {
                ::kill(child, SIGKILL);  // the report never gets its answer
                out.no_answer = true;
            }
            return out;
        });

        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            std::vector<std::string> notes;
            AgentOptions o;
            o.paths = PrintPaths::standard();
            auto text = o.paths.text;
            o.paths.text = [&](const std::string& p, std::string_view t) -> Status {
                if (point == Point::BeforeThePrint) ::raise(SIGKILL);
                Status sent = text(p, t);
                if (point == Point::PrintedNotRecorded) {
                    // The spooler completes the job; the agent dies before it hears of it.
                    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
                    while (test::spooler_jobs(queue.name(), true) < 1 &&
                           std::chrono::steady_clock::now() < until)
                        std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    ::raise(SIGKILL);
                }
                return sent;
            };
            PrintAgent agent(JobJournal::open(file.string(), notes), o);
            (void)agent.poll(service.url(), "k");
            // The agent runs on after its poll: the report beside it goes out.
            (void)agent.reports_settled(std::chrono::seconds(60));
            ::_exit(0);
        }
        child = pid;
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << static_cast<int>(point);

        restarted = true;
        std::vector<std::string> notes;
        PrintAgent agent(JobJournal::open(file.string(), notes));
        test::StdoutCapture quiet;
        auto reply = agent.poll(service.url(), "k");
        ASSERT_TRUE(reply) << reply.error();
        EXPECT_EQ(queue.wait_for_jobs(1), std::vector<std::string>{text_print_document("Table 9")})
            << static_cast<int>(point);
        int done = 0;
        for (const auto& p : test::status_reports(agent, service))
            done += p.starts_with("/api/print-jobs/11 ") &&
                    p.find("\"status\":\"done\"") != std::string::npos;
        // Killed while the report was on its way or before its answer was noted: it is sent
        // once more. Killed before the print or before its end was recorded, it is sent once,
        // after the restart.
        EXPECT_EQ(done, point == Point::RecordedNotReported ? 2 : 1) << static_cast<int>(point);
        // Nothing more arrives at the printer.
        ASSERT_TRUE(agent.poll(service.url(), "k"));
        EXPECT_EQ(queue.captured().size(), 1u) << static_cast<int>(point);
    }
}

}  // namespace
}  // namespace kp
