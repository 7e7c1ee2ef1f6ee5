// The journal through what a long run meets: a lock held by another program, a disk that fills
// up and empties again, wall-clock jumps, months of finished jobs, and who may read the files.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sched.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "base/clock.hpp"
#include "command_call.hpp"
#include "core/log.hpp"
#include "journal/job_journal.hpp"
#include "journal_fixture.hpp"
#include "poll/print_agent.hpp"
#include "recording_server.hpp"
#include "spooler_fixture.hpp"
#include "test_support.hpp"

namespace kp {
namespace {

using json = nlohmann::json;
using test::CannedResponse;
using test::LongRun;
using test::RecordingServer;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool logged(const std::string& text) {
    for (const auto& l : test::logged_messages())
        if (l.find(text) != std::string::npos) return true;
    return false;
}

// Jumps of the wall clock during a run: no ticket expires early, no report is held for the
// jump or dropped for it. Only the monotonic clock's 15 minutes expire the waiting ticket.
TEST_F(LongRun, WallClockJumpsChangeNoDuration) {
    struct Case {
        const char* what;
        std::chrono::milliseconds jump;
    } cases[] = {
        {"2 h forward", 2h},
        {"1 h back", -1h},
        {"25 h forward", 25h},
    };
    for (const auto& c : cases) {
        test::write_mapped_settings(json{{"Kitchen", "K1"}});
        std::atomic<bool> refuse{true};
        RecordingServer service(
            serving({json::array({ticket(1, "soup"), ticket(2, "cake", "Pastry")})}, [&] {
                CannedResponse out;
                if (refuse) out.status = 503;
                return out;
            }));
        auto owned = JobJournal::open_in_memory();
        JobJournal* journal = owned.get();
        auto agent = agent_over(std::move(owned));
        printed_.clear();
        test::StdoutCapture quiet;
        ASSERT_TRUE(poll(service, *agent)) << c.what;  // soup printed, its report refused
        const std::size_t first = test::status_reports(*agent, service).size();
        ASSERT_EQ(first, 1u) << c.what;

        jump_wall(c.jump);
        advance(3s);
        refuse = false;
        auto reply = poll(service, *agent);
        ASSERT_TRUE(reply) << c.what;
        // The report went again after 3 s, neither held nor dropped; the cake still waits.
        EXPECT_EQ(test::status_reports(*agent, service).size(), 2u) << c.what;
        EXPECT_FALSE(logged("Gave up sending the report")) << c.what;
        EXPECT_EQ(journal->unrouted_jobs().size(), 1u) << c.what;

        advance(15min);
        ASSERT_TRUE(poll(service, *agent)) << c.what;
        const auto sent = test::status_reports(*agent, service);
        ASSERT_EQ(sent.size(), 3u) << c.what;
        EXPECT_EQ(sent[2],
                  "/api/print-jobs/2 {\"error\":\"Not printed within 15 minutes: Empty mapping "
                  "for API printer: Pastry\",\"status\":\"failed\"}")
            << c.what;
        EXPECT_EQ(printed(), std::vector<std::string>{"K1:soup"}) << c.what;
        clear_log_for_tests();
    }
}

// What was journaled before a start is as old as the wall clock says, but never younger than
// the start: a clock set back while the agent was off holds no ticket past its 15 minutes.
TEST_F(LongRun, AgeFromBeforeAStartIsClampedIntoTheLimit) {
    struct Case {
        const char* what;
        std::chrono::milliseconds wall_between;   // the wall clock's move while the agent is off
        std::chrono::milliseconds expires_after;  // after the start, on the monotonic clock
    } cases[] = {
        {"clock set back 1 h", -1h, 15min},
        {"5 minutes later", 5min, 10min},
        {"clock 2 h forward", 2h, 0min},
    };
    for (const auto& c : cases) {
        fs::remove_all(file_.parent_path());
        test::write_mapped_settings(json{{"Kitchen", "K1"}});
        RecordingServer service(serving({json::array({ticket(3, "tea", "Pastry")})}));
        test::StdoutCapture quiet;
        {
            std::vector<std::string> notes;
            auto agent = agent_over(JobJournal::open(file_.string(), notes));
            ASSERT_TRUE(poll(service, *agent)) << c.what;  // waits for a mapping
        }
        jump_wall(c.wall_between);
        std::vector<std::string> notes;
        auto agent = agent_over(JobJournal::open(file_.string(), notes));
        if (c.expires_after > 0min) {
            advance(c.expires_after - 1s);
            ASSERT_TRUE(poll(service, *agent)) << c.what;
            EXPECT_TRUE(test::status_reports(*agent, service).empty()) << c.what;
            advance(1s);
        }
        ASSERT_TRUE(poll(service, *agent)) << c.what;
        EXPECT_EQ(test::status_reports(*agent, service).size(), 1u) << c.what;
    }
}

// Another program holds the journal's lock longer than SQLite's busy wait: the journal waits
// for it and stays in its file, so a restart prints nothing again.
TEST_F(LongRun, ALockHeldByAnotherProgramIsWaitedFor) {
    test::write_mapped_settings(json{{"Kitchen", "K1"}});
    RecordingServer service(serving({json::array({ticket(5, "fries")})}));
    std::vector<std::string> notes;
    auto owned = JobJournal::open(file_.string(), notes);
    JobJournal* journal = owned.get();
    auto agent = agent_over(std::move(owned));
    test::StdoutCapture quiet;
    off_ = true;
    ASSERT_TRUE(poll(service, *agent));  // the job waits in the file
    off_ = false;

    std::promise<void> locked;
    std::thread other([&] {
        sqlite3* db = nullptr;
        sqlite3_open(file_.c_str(), &db);
        sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        locked.set_value();
        // Held past the 5 s that SQLite's own busy timeout would wait.
        std::this_thread::sleep_for(6500ms);
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(db);
    });
    locked.get_future().wait();
    ASSERT_TRUE(poll(service, *agent));
    other.join();
    EXPECT_EQ(printed(), std::vector<std::string>{"K1:fries"});
    EXPECT_FALSE(journal->in_memory());
    EXPECT_TRUE(logged("is locked by another program; its writes wait until it is free"));

    agent.reset();  // a restart
    owned = JobJournal::open(file_.string(), notes);
    journal = owned.get();
    agent = agent_over(std::move(owned));
    ASSERT_TRUE(poll(service, *agent));
    EXPECT_EQ(printed().size(), 1u);
    EXPECT_TRUE(journal->open_deliveries().empty());
}

// The data folder fills up in the middle of a run: the journal goes on in memory, is written
// back once there is space again, and a restart after that prints nothing twice. A child
// process gets a small file system of its own for the data folder.
TEST_F(LongRun, AFullDiskThenSpaceAgainThenARestartPrintsNothingTwice) {
    if (test::run_tool({"unshare", "-m", "true"}) != 0)
        KP_SKIP_OR_FAIL("no mount namespace for a small file system (unshare -m)");
    test::write_mapped_settings(json{{"Kitchen", "K1"}});
    RecordingServer service(serving({json::array({ticket(21, "steak")})}));
    const fs::path folder = file_.parent_path();
    fs::create_directories(folder);
    const fs::path verdict = tmp_.path() / "verdict.txt";

    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        std::ofstream out(verdict);
        auto check = [&](bool ok, const char* what) {
            if (!ok) out << what << "\n";
            return ok;
        };
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("kp-journal", folder.c_str(), "tmpfs", 0, "size=1m") != 0)
            ::_exit(77);
        test::StdoutCapture quiet;
        std::vector<std::string> notes;
        auto owned = JobJournal::open(file_.string(), notes);
        JobJournal* journal = owned.get();
        auto agent = agent_over(std::move(owned));
        off_ = true;
        (void)poll(service, *agent);  // the ticket waits in the file
        off_ = false;
        {
            std::ofstream filler(folder / "filler.bin", std::ios::binary);
            const std::string block(64 * 1024, 'x');
            while (filler.write(block.data(), block.size()) && filler.flush()) {
            }
        }
        (void)poll(service, *agent);  // prints from memory
        check(journal->in_memory(), "a full disk did not move the journal to memory");
        check(printed().size() == 1, "the ticket did not print on a full disk");
        fs::remove(folder / "filler.bin");
        advance(2s);
        (void)poll(service, *agent);
        check(!journal->in_memory(), "the journal was not written back to its file");
        agent.reset();  // a restart
        owned = JobJournal::open(file_.string(), notes);
        journal = owned.get();
        agent = agent_over(std::move(owned));
        (void)poll(service, *agent);
        check(printed().size() == 1, "the ticket printed again after the restart");
        check(journal->open_deliveries().empty(), "the file still holds the ticket as open");
        out.close();
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77)
        KP_SKIP_OR_FAIL("no small file system for the data folder (a tmpfs mount)");
    EXPECT_EQ(test::read_file(verdict), "");
    // The child's agent waited for its reports after each poll.
    int done = 0;
    for (const auto& r : service.requests())
        done += r.method == "PATCH" && r.body.find("\"status\":\"done\"") != std::string::npos;
    EXPECT_EQ(done, 1);
}

// Months of history: 40,000 finished jobs go in small steps, recent and open ones stay, and
// the log file is bounded afterwards.
TEST_F(LongRun, PruningAFortyThousandJobJournalGoesInSmallSteps) {
    {
        std::vector<std::string> notes;
        auto journal = JobJournal::open(file_.string(), notes);  // the current schema
        ASSERT_EQ(journal->schema_version(), kJournalSchemaVersion);
    }
    const std::int64_t now_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(wall_.time_since_epoch()).count();
    const std::int64_t old_ms = now_ms - std::int64_t{8} * 24 * 3600 * 1000;
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(file_.c_str(), &db), SQLITE_OK);
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        sqlite3_stmt* job = nullptr;
        sqlite3_prepare_v2(db,
                           "INSERT INTO jobs(id_key, job, arrived_ms, routed, finished_ms, report) "
                           "VALUES(?1, ?2, ?3, 1, ?4, '{}')",
                           -1, &job, nullptr);
        sqlite3_stmt* delivery = nullptr;
        sqlite3_prepare_v2(db,
                           "INSERT INTO deliveries(job, printer, state, report) VALUES(?1, 'K1', "
                           "?2, '{}')",
                           -1, &delivery, nullptr);
        for (int i = 1; i <= 40000; ++i) {
            // The last ten: 9 finished yesterday, 1 still printing.
            const bool recent = i > 39990;
            const bool open = i == 40000;
            const std::int64_t at = recent ? now_ms - 24 * 3600 * 1000 : old_ms;
            const std::string text = ticket(i, "Table " + std::to_string(i) + " for Jane").dump();
            sqlite3_bind_text(job, 1, std::to_string(i).c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(job, 2, text.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int64(job, 3, at);
            if (open)
                sqlite3_bind_null(job, 4);
            else
                sqlite3_bind_int64(job, 4, at);
            ASSERT_EQ(sqlite3_step(job), SQLITE_DONE);
            sqlite3_reset(job);
            const std::int64_t seq = sqlite3_last_insert_rowid(db);
            for (int d = 0; d < 2; ++d) {
                sqlite3_bind_int64(delivery, 1, seq);
                sqlite3_bind_int(delivery, 2, open ? 1 : 2);
                ASSERT_EQ(sqlite3_step(delivery), SQLITE_DONE);
                sqlite3_reset(delivery);
            }
        }
        sqlite3_finalize(job);
        sqlite3_finalize(delivery);
        ASSERT_EQ(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }
    std::vector<std::string> notes;
    auto journal = JobJournal::open(file_.string(), notes);
    const SystemTime cut = now_utc() - 7 * 24h;
    int steps = 0, removed = 0;
    for (;;) {
        auto step = journal->prune_step(cut, 200);
        ASSERT_TRUE(step) << step.error();
        ASSERT_LE(*step, 200);
        if (*step == 0) break;
        removed += *step;
        ++steps;
    }
    EXPECT_EQ(removed, 39990);
    EXPECT_EQ(steps, 200);
    ASSERT_TRUE(journal->checkpoint());
    EXPECT_LE(fs::file_size(file_.string() + "-wal"), 1024u * 1024u);
    auto open = journal->open_deliveries();
    ASSERT_EQ(open.size(), 2u);
    EXPECT_EQ(open[0].job.key, "40000");
}

// Order contents with customer names are the user's alone: the folder the journal makes is
// 0700, its files 0600 (older 0644 files too), and only the three newest broken copies stay.
TEST_F(LongRun, JournalFilesArePrivateAndBrokenCopiesAreFew) {
    auto mode = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; };
    {
        std::vector<std::string> notes;
        auto journal = JobJournal::open(file_.string(), notes);
        ASSERT_TRUE(journal->admit(json::array({ticket(1, "Jane's soup")}), now_utc()));
        EXPECT_EQ(mode(file_.parent_path()), fs::perms::owner_all);
        for (const char* suffix : {"", "-wal", "-shm"})
            EXPECT_EQ(mode(file_.string() + suffix), fs::perms::owner_read | fs::perms::owner_write)
                << suffix;
    }
    fs::permissions(file_, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                               fs::perms::others_read);
    {
        std::vector<std::string> notes;
        auto journal = JobJournal::open(file_.string(), notes);
        EXPECT_EQ(mode(file_), fs::perms::owner_read | fs::perms::owner_write);
    }
    // Five broken journals, one after another.
    for (int i = 0; i < 5; ++i) {
        test::write_file(file_, std::string(8192, '\x5a'));
        fs::permissions(file_,
                        fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
        std::vector<std::string> notes;
        auto journal = JobJournal::open(file_.string(), notes);
        ASSERT_FALSE(journal->in_memory());
        advance(1s);
    }
    std::vector<std::string> copies;
    for (const auto& e : fs::directory_iterator(file_.parent_path())) {
        const std::string name = e.path().filename().string();
        if (!name.starts_with("journal.sqlite3.broken-")) continue;
        copies.push_back(name);
        EXPECT_EQ(mode(e.path()), fs::perms::owner_read | fs::perms::owner_write) << name;
    }
    std::sort(copies.begin(), copies.end());
    const auto at = [&](int secs_after) {
        return "journal.sqlite3.broken-" + std::to_string(unix_seconds(wall_) - secs_after);
    };
    EXPECT_EQ(copies, (std::vector<std::string>{at(3), at(2), at(1)}));
}

// The settings are dumped when they change, not on every poll while something waits.
TEST_F(LongRun, TheSettingsAreDumpedOnlyWhenTheyChange) {
    test::write_mapped_settings(json{{"Bar", "B1"}});
    RecordingServer service(serving({json::array({ticket(1, "soup")})}));
    auto agent = agent_over(JobJournal::open_in_memory());
    test::StdoutCapture out;
    auto dumps = [&] {
        int n = 0;
        for (const auto& l : out.lines()) n += l.starts_with("📄 Raw config file content: ");
        return n;
    };
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(poll(service, *agent));  // soup waits
    EXPECT_EQ(dumps(), 1);
    test::write_mapped_settings(json{{"Bar", "B1"}, {"Kitchen", "K1"}});
    ASSERT_TRUE(poll(service, *agent));
    EXPECT_EQ(dumps(), 2);
    EXPECT_EQ(printed(), std::vector<std::string>{"K1:soup"});
}

}  // namespace
}  // namespace kp
