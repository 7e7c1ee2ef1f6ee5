// Job events from a subscription and the job history setting, each against a spooler of the
// test's own. What CUPS 2.4 was seen to do, which these tests rely on:
// - With PreserveJobHistory No a job is forgotten as it completes; its completion still comes,
//   with the job's id, name, state and reasons: one event per job, whichever way it ended
//   (completed, or canceled with job-canceled-by-user when someone cancelled it).
// - Every answer to Get-Notifications carries the spooler's time of day as printer-up-time.
// - Asked for the events from a number on, the spooler gives those it still has from that
//   number on, the asked one included, and takes none away.
// - It keeps the latest MaxEvents events of a subscription and drops the oldest.
// - A subscription outlives a restart when the spooler wrote it to subscriptions.conf (a stop
//   in order writes it; otherwise up to DirtyCleanInterval after it changed), but its events
//   do not. The numbering goes on from the number saved there, so after a crash it starts
//   again below the last event seen (with history off even job ids start again). Nothing
//   else tells: Get-Subscription-Attributes does not give the subscription's event number.
// - A subscription whose lease ran out is gone: "Subscription #n does not exist." (not found).
//   MaxLeaseDuration shortens a longer lease; the answer to Create-Printer-Subscriptions does
//   not say the lease, the subscription's attributes do.
// - libcups reads cupsd.conf itself when the spooler is local and the file readable, and else
//   asks the spooler for it, which CUPS allows only administrators by default (a user not
//   among them gets "Forbidden").
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/clock.hpp"
#include "platform/printers.hpp"
#include "spooler_fixture.hpp"
#include "test_support.hpp"

namespace kp::platform {
namespace {

using namespace std::chrono_literals;

// libcups keeps the server (and settings folder) it first used on a thread.
void on_fresh_thread(const std::function<void()>& body) {
    std::thread(body).join();
}

class SpoolerEvents : public ::testing::Test {
  protected:
    void SetUp() override { KP_REQUIRE_SPOOLER(); }

    // Submits a raw job whose document is its name.
    int submit(const std::string& queue, const std::string& name) {
        const auto path = files_.path() / (name + ".bin");
        test::write_file(path, name);
        auto job = submit_raw_file(queue, path.string(), name);
        EXPECT_TRUE(job) << job.error().text;
        return job ? *job : 0;
    }

    test::TempDir files_;
};

template <class T>
std::optional<SpoolErrorKind> failure(const SpoolResult<T>& r) {
    if (r) return std::nullopt;
    return r.error().kind;
}

const SpoolEvent* completion_of(const SpoolEvents& got, const std::string& name) {
    for (const auto& e : got.events)
        if (e.event == "job-completed" && e.job_name == name) return &e;
    return nullptr;
}

std::vector<std::string> events_named(const SpoolEvents& got, const std::string& name) {
    std::vector<std::string> out;
    for (const auto& e : got.events)
        if (e.job_name == name) out.push_back(e.event);
    return out;
}

const std::vector<std::string> kOneJob{"job-completed"};

// The spooler runs on this machine: its clock is the agent's.
void expect_spooler_clock(std::optional<std::int64_t> t) {
    ASSERT_TRUE(t.has_value());
    EXPECT_NEAR(static_cast<double>(*t), static_cast<double>(unix_seconds(now_utc())), 60.0);
}

// Reads from the same mark until the job's completion is among the events (at most 20 s).
SpoolResult<SpoolEvents> read_until_completed(int subscription, const SpoolEventMark& after,
                                              const std::string& name) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    for (;;) {
        auto got = read_spool_events(subscription, after);
        if (!got || completion_of(*got, name) || std::chrono::steady_clock::now() > deadline)
            return got;
        std::this_thread::sleep_for(20ms);
    }
}

TEST_F(SpoolerEvents, WithoutHistoryTheJobIsForgottenButItsCompletionArrives) {
    test::OwnSpooler own({"PreserveJobHistory No"});
    ASSERT_TRUE(own.ok());
    test::ScopedEnv server("CUPS_SERVER", own.socket());
    on_fresh_thread([&] {
        test::CaptureQueue q("kp_events");
        ASSERT_TRUE(q.ok());
        auto sub = create_spool_subscription(24h);
        ASSERT_TRUE(sub) << sub.error().text;
        EXPECT_GT(sub->id, 0);
        EXPECT_EQ(sub->lease, std::optional<std::chrono::seconds>(24h));
        expect_spooler_clock(sub->spooler_time);

        const int job = submit(q.name(), "kp-ticket-1");
        ASSERT_GT(job, 0);
        EXPECT_EQ(q.wait_for_one(), "kp-ticket-1");
        auto got = read_until_completed(sub->id, {}, "kp-ticket-1");
        ASSERT_TRUE(got) << got.error().text;
        const SpoolEvent* done = completion_of(*got, "kp-ticket-1");
        ASSERT_NE(done, nullptr) << own.log();
        EXPECT_EQ(done->job_id, job);
        EXPECT_EQ(done->state, SpoolJobState::Completed);
        EXPECT_EQ(done->state_reasons, std::vector<std::string>{"job-completed-successfully"});
        EXPECT_GT(done->time, 0);
        EXPECT_EQ(events_named(*got, "kp-ticket-1"), kOneJob);
        EXPECT_FALSE(got->missed);
        EXPECT_FALSE(got->restarted);
        EXPECT_EQ(got->next, mark_of(got->events.back()));
        expect_spooler_clock(got->spooler_time);

        // Asked about by its id, the job is unknown: only the event tells it printed.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        SpoolJobState state = SpoolJobState::Completed;
        while (state != SpoolJobState::Gone && std::chrono::steady_clock::now() < deadline) {
            auto facts = spool_job_facts({job});
            ASSERT_TRUE(facts && (*facts)[0]);
            state = (*facts)[0]->state;
        }
        EXPECT_EQ(state, SpoolJobState::Gone);
    });
}

// A printer back with a backlog is asked about in one list: what the list tells of each job
// must be what asking that job alone tells, for every way a job can stand. The spooler's access
// log shows which way each was asked: the backlog in one list, with only the jobs that list
// cannot tell (those that ended, or never were) asked by themselves; a job alone, never by list.
TEST_F(SpoolerEvents, ABacklogAskedAboutAtOnceIsToldOfAsEachJobAlone) {
    test::OwnSpooler own({"AccessLogLevel all", "MaxLogSize 0"});
    ASSERT_TRUE(own.ok());
    test::ScopedEnv server("CUPS_SERVER", own.socket());
    // The requests of an operation the spooler has logged so far.
    auto logged = [log = own.root() / "log" / "access_log"](const std::string& operation) {
        std::size_t n = 0;
        std::istringstream lines(test::read_file(log));
        for (std::string line; std::getline(lines, line);)
            n += line.find(" " + operation + " ") != std::string::npos;
        return n;
    };
    // The requests of an operation the spooler has answered so far. It logs a request a moment
    // after answering it: a request of the test's own made after them (lpstat asks for the
    // default printer, which nothing else here does) is waited for in the log first.
    std::size_t fences = 0;
    auto asked = [&](const std::string& operation) {
        EXPECT_EQ(test::run_tool({"lpstat", "-d"}), 0);
        ++fences;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (logged("CUPS-Get-Default") < fences && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        EXPECT_EQ(logged("CUPS-Get-Default"), fences);
        return logged(operation);
    };
    on_fresh_thread([&] {
        test::CaptureQueue stopped("kp_backlog"), working("kp_working");
        ASSERT_TRUE(stopped.ok() && working.ok());
        ASSERT_EQ(test::run_tool({"cupsdisable", stopped.name()}), 0);

        std::vector<int> ids;
        std::vector<std::pair<SpoolJobState, std::string>> expected;
        for (int i = 0; i < 18; ++i) {
            const std::string name = "kp-backlog-" + std::to_string(i);
            ids.push_back(submit(stopped.name(), name));
            expected.emplace_back(SpoolJobState::Pending, name);
        }
        ASSERT_TRUE(cancel_spool_job(ids[3]));
        expected[3].first = SpoolJobState::Canceled;
        ASSERT_EQ(test::run_tool({"lp", "-i", std::to_string(ids[5]), "-H", "hold"}), 0);
        expected[5].first = SpoolJobState::Held;

        const int printed = submit(working.name(), "kp-printed");
        ASSERT_EQ(working.wait_for_one(), "kp-printed");
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (spool_job_state(printed) != SpoolJobState::Completed &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        ids.push_back(printed);
        expected.emplace_back(SpoolJobState::Completed, "kp-printed");
        ids.push_back(printed + 1000);  // never made
        expected.emplace_back(SpoolJobState::Gone, "");

        const std::size_t lists_before = asked("Get-Jobs");
        const std::size_t singles_before = asked("Get-Job-Attributes");
        auto together = spool_job_facts(ids);
        ASSERT_TRUE(together) << together.error().text;
        ASSERT_EQ(together->size(), ids.size());
        EXPECT_EQ(asked("Get-Jobs"), lists_before + 1);
        // The cancelled one, the printed one and the one never made.
        EXPECT_EQ(asked("Get-Job-Attributes"), singles_before + 3);
        for (std::size_t i = 0; i < ids.size(); ++i) {
            SCOPED_TRACE(expected[i].second.empty() ? "never made" : expected[i].second);
            const std::size_t lists = asked("Get-Jobs");
            auto alone = spool_job_facts({ids[i]});
            EXPECT_EQ(asked("Get-Jobs"), lists);
            ASSERT_TRUE(alone && (*alone)[0]);
            ASSERT_TRUE((*together)[i]) << (*together)[i].error().text;
            const SpoolJobFacts& t = *(*together)[i];
            const SpoolJobFacts& a = *(*alone)[0];
            EXPECT_EQ(t.state, expected[i].first);
            EXPECT_EQ(t.name, expected[i].second);
            EXPECT_EQ(t.processed, ids[i] == printed);
            EXPECT_EQ(std::tie(t.state, t.name, t.incomplete, t.unprintable, t.processed),
                      std::tie(a.state, a.name, a.incomplete, a.unprintable, a.processed));
        }
    });
}

TEST_F(SpoolerEvents, AReadGoesOnAfterItsMark) {
    test::OwnSpooler own;
    ASSERT_TRUE(own.ok());
    test::ScopedEnv server("CUPS_SERVER", own.socket());
    on_fresh_thread([&] {
        test::CaptureQueue q("kp_events");
        ASSERT_TRUE(q.ok());
        auto sub = create_spool_subscription(24h);
        ASSERT_TRUE(sub) << sub.error().text;
        ASSERT_GT(submit(q.name(), "kp-first"), 0);
        auto first = read_until_completed(sub->id, {}, "kp-first");
        ASSERT_TRUE(first && completion_of(*first, "kp-first")) << own.log();
        const SpoolEventMark mark = first->next;

        ASSERT_GT(submit(q.name(), "kp-second"), 0);
        auto second = read_until_completed(sub->id, mark, "kp-second");
        ASSERT_TRUE(second && completion_of(*second, "kp-second")) << own.log();
        EXPECT_FALSE(second->missed);
        EXPECT_EQ(events_named(*second, "kp-second"), kOneJob);
        EXPECT_EQ(second->events.size(), kOneJob.size());  // nothing of the first job again
        for (std::size_t i = 0; i < second->events.size(); ++i)
            EXPECT_EQ(second->events[i].sequence, mark.sequence + 1 + static_cast<int>(i));

        // Reading takes nothing away: the same mark gives the same events again.
        auto again = read_spool_events(sub->id, mark);
        ASSERT_TRUE(again);
        EXPECT_EQ(again->events.size(), second->events.size());
        EXPECT_EQ(again->next, second->next);
        auto none = read_spool_events(sub->id, second->next);
        ASSERT_TRUE(none);
        EXPECT_TRUE(none->events.empty());
        EXPECT_FALSE(none->missed);
        EXPECT_EQ(none->next, second->next);
    });
}

// A restart loses the events and, after a crash, may number new ones as old ones were: the
// read after it says so, and the events of a job printed since all come.
TEST_F(SpoolerEvents, ARestartIsToldAndTheEventsAfterItCome) {
    struct Row {
        const char* what;
        int signal;
        bool saved;  // the spooler wrote the subscription out before it ended
    };
    const Row rows[] = {
        {"stopped in order", SIGTERM, false},
        {"crashed after saving it", SIGKILL, true},
        {"crashed before saving it", SIGKILL, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // What changed reaches the files only this long after (the default, said here).
        test::OwnSpooler own({"PreserveJobHistory No", "DirtyCleanInterval 30"});
        ASSERT_TRUE(own.ok());
        test::ScopedEnv server("CUPS_SERVER", own.socket());
        on_fresh_thread([&] {
            test::CaptureQueue q("kp_restart");
            ASSERT_TRUE(q.ok());
            own.stop();  // in order: the queue is on disk
            own.start();
            auto sub = create_spool_subscription(24h);
            ASSERT_TRUE(sub) << sub.error().text;
            if (row.saved) {
                own.stop();
                own.start();
            }
            ASSERT_GT(submit(q.name(), "kp-before"), 0);
            auto before = read_until_completed(sub->id, {}, "kp-before");
            ASSERT_TRUE(before && completion_of(*before, "kp-before")) << own.log();
            SpoolEventMark mark = before->next;

            own.stop(row.signal);
            EXPECT_EQ(failure(read_spool_events(sub->id, mark)), SpoolErrorKind::Unreachable);
            own.start();
            ASSERT_TRUE(own.ok());

            const bool kept = row.signal == SIGTERM || row.saved;
            if (!kept) {
                EXPECT_EQ(failure(read_spool_events(sub->id, mark)),
                          SpoolErrorKind::NoSuchSubscription);
                EXPECT_EQ(failure(renew_spool_subscription(sub->id, 24h)),
                          SpoolErrorKind::NoSuchSubscription);
                sub = create_spool_subscription(24h);
                ASSERT_TRUE(sub) << sub.error().text;
                mark = {};
            }
            ASSERT_GT(submit(q.name(), "kp-after"), 0);
            auto after = read_until_completed(sub->id, mark, "kp-after");
            ASSERT_TRUE(after) << after.error().text;
            EXPECT_TRUE(completion_of(*after, "kp-after")) << own.log();
            // A stop in order goes on numbering right after the mark: nothing was lost. Only a
            // crash after the save numbers the events again from below the mark: then the read
            // must tell a restart, or the agent would take it for events it dropped.
            EXPECT_EQ(after->missed, row.saved);
            EXPECT_EQ(after->restarted, row.saved);
            EXPECT_EQ(events_named(*after, "kp-after"), kOneJob);
            EXPECT_TRUE(events_named(*after, "kp-before").empty());
        });
    }
}

TEST_F(SpoolerEvents, EventsBeyondTheSpoolersKeepAreToldMissing) {
    struct Row {
        int jobs;  // printed between two reads
        bool missed;
    };
    for (const Row row : {Row{3, false}, Row{4, false}, Row{5, true}}) {
        SCOPED_TRACE(row.jobs);
        // Three jobs' events and the mark's own fit; with four only the mark's own is dropped;
        // with five one after the mark is lost.
        test::OwnSpooler own({"MaxEvents 4"});
        ASSERT_TRUE(own.ok());
        test::ScopedEnv server("CUPS_SERVER", own.socket());
        on_fresh_thread([&] {
            test::CaptureQueue q("kp_overflow");
            ASSERT_TRUE(q.ok());
            auto sub = create_spool_subscription(24h);
            ASSERT_TRUE(sub) << sub.error().text;
            ASSERT_GT(submit(q.name(), "kp-seen"), 0);
            auto seen = read_until_completed(sub->id, {}, "kp-seen");
            ASSERT_TRUE(seen && completion_of(*seen, "kp-seen")) << own.log();
            const SpoolEventMark mark = seen->next;

            std::string last;
            for (int i = 0; i < row.jobs; ++i) {
                last = "kp-burst-" + std::to_string(i);
                ASSERT_GT(submit(q.name(), last), 0);
            }
            auto got = read_until_completed(sub->id, mark, last);
            ASSERT_TRUE(got && completion_of(*got, last)) << own.log();
            EXPECT_EQ(got->missed, row.missed);
            EXPECT_FALSE(got->restarted);
            ASSERT_FALSE(got->events.empty());
            if (row.missed) {
                EXPECT_GT(got->events.front().sequence, mark.sequence + 1);
                EXPECT_EQ(got->events.size(), 4u);
            } else {
                EXPECT_EQ(got->events.front().sequence, mark.sequence + 1);
            }
            EXPECT_EQ(got->events.back().sequence, mark.sequence + row.jobs);
        });
    }
}

TEST_F(SpoolerEvents, ALeaseIsAsGrantedAndASubscriptionPastItIsGone) {
    test::OwnSpooler own({"MaxLeaseDuration 3600"});
    ASSERT_TRUE(own.ok());
    test::ScopedEnv server("CUPS_SERVER", own.socket());
    on_fresh_thread([&] {
        // Granted less than asked: the lease is the spooler's word, not what was asked.
        auto sub = create_spool_subscription(24h);
        ASSERT_TRUE(sub) << sub.error().text;
        EXPECT_EQ(sub->lease, std::optional<std::chrono::seconds>(3600s));
        auto renewed = renew_spool_subscription(sub->id, 24h);
        ASSERT_TRUE(renewed) << renewed.error().text;
        EXPECT_EQ(renewed->lease, std::optional<std::chrono::seconds>(3600s));
        expect_spooler_clock(renewed->spooler_time);

        auto brief = create_spool_subscription(1s);
        ASSERT_TRUE(brief) << brief.error().text;
        EXPECT_EQ(brief->lease, std::optional<std::chrono::seconds>(1s));
        const auto deadline = std::chrono::steady_clock::now() + 15s;
        auto read = read_spool_events(brief->id, {});
        while (read && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(50ms);
            read = read_spool_events(brief->id, {});
        }
        EXPECT_EQ(failure(read), SpoolErrorKind::NoSuchSubscription);
        EXPECT_EQ(failure(renew_spool_subscription(brief->id, 1h)),
                  SpoolErrorKind::NoSuchSubscription);
        EXPECT_TRUE(read_spool_events(sub->id, {}));

        // A cancelled one is gone at once; cancelling it again is no error.
        EXPECT_TRUE(cancel_spool_subscription(sub->id));
        EXPECT_EQ(failure(read_spool_events(sub->id, {})), SpoolErrorKind::NoSuchSubscription);
        EXPECT_TRUE(cancel_spool_subscription(sub->id));
    });
}

// Someone clearing the queue cancels the agent's jobs: the notification says canceled, and the
// spooler's limit on subscriptions is a refusal at its limit.
TEST_F(SpoolerEvents, ACancelledJobEndsCanceledAndAFullSpoolerGivesNoSubscription) {
    test::OwnSpooler own({"PreserveJobHistory No", "MaxSubscriptions 1"});
    ASSERT_TRUE(own.ok());
    test::ScopedEnv server("CUPS_SERVER", own.socket());
    on_fresh_thread([&] {
        test::SwitchedOffPrinterQueue q("kp_cleared");
        ASSERT_TRUE(q.ok());
        auto sub = create_spool_subscription(24h);
        ASSERT_TRUE(sub) << sub.error().text;
        EXPECT_EQ(failure(create_spool_subscription(24h)), SpoolErrorKind::AtLimit);

        ASSERT_GT(submit(q.name(), "kp-cleared"), 0);
        EXPECT_TRUE(cancel_queue_jobs(q.name()));
        auto got = read_until_completed(sub->id, {}, "kp-cleared");
        ASSERT_TRUE(got) << got.error().text;
        const SpoolEvent* end = completion_of(*got, "kp-cleared");
        ASSERT_NE(end, nullptr) << own.log();
        EXPECT_EQ(end->state, SpoolJobState::Canceled);
        EXPECT_EQ(end->state_reasons, std::vector<std::string>{"job-canceled-by-user"});
    });
}

TEST(SpoolerSettings, TellWhetherEndedJobsAreKeptAndHowManyNotifications) {
    KP_REQUIRE_SPOOLER();
    struct Row {
        std::vector<std::string> conf;
        // libcups reads cupsd.conf itself where it can, and else asks the spooler for it.
        std::optional<bool> file_read, asked;
        std::optional<int> events_file_read, events_asked;
    };
    const Row rows[] = {
        {{}, true, true, 100, 100},
        {{"PreserveJobHistory No", "MaxEvents 20"}, false, false, 20, 20},
        // Sent only to an administrator the test is not, as CUPS does by default.
        {{"PreserveJobHistory 1h", "<Location /admin/conf>", "AuthType Default",
          "Require user kp-admin", "</Location>"},
         true,
         std::nullopt,
         100,
         std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.conf.empty() ? "default" : row.conf.front());
        test::OwnSpooler own(row.conf);
        ASSERT_TRUE(own.ok());
        test::TempDir elsewhere;
        test::ScopedEnv server("CUPS_SERVER", own.socket());
        for (bool readable : {true, false}) {
            test::ScopedEnv root("CUPS_SERVERROOT",
                                 readable ? own.root().string() : elsewhere.str());
            on_fresh_thread([&] {
                auto kept = spooler_settings();
                ASSERT_TRUE(kept) << kept.error().text;
                EXPECT_EQ(kept->keeps_job_history, readable ? row.file_read : row.asked)
                    << readable;
                EXPECT_EQ(kept->max_events, readable ? row.events_file_read : row.events_asked)
                    << readable;
            });
        }
    }

    test::TempDir nowhere;
    test::ScopedEnv server("CUPS_SERVER", (nowhere.path() / "no.sock").string());
    on_fresh_thread([&] { EXPECT_EQ(failure(spooler_settings()), SpoolErrorKind::Unreachable); });
}

// The settings are read on a thread of their own. One that cannot start (the process is out of
// address space for its stack, or of threads) makes a failed read, as a spooler that cannot be
// asked does, not an exception that ends the reader's thread and the program with it. Run in a
// fresh process, so that no stack of an earlier thread is there to be used again.
TEST(SpoolerSettings, AReadWhoseThreadCannotStartFails) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto read_without_room = [] {
        std::ifstream status("/proc/self/status");
        long long kib = 0;
        for (std::string line; std::getline(status, line);)
            if (line.starts_with("VmSize:")) kib = std::stoll(line.substr(7));
        // Room for small allocations, none for a thread's stack.
        const auto room = static_cast<rlim_t>(kib * 1024 + (1 << 20));
        const rlimit limit{room, room};
        if (kib == 0 || ::setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(4);
        // 2: the thread started after all; 3: another failure; 4: no limit to run under.
        auto read = spooler_settings();
        std::_Exit(read ? 2 : read.error().kind == SpoolErrorKind::Other ? 0 : 3);
    };
    EXPECT_EXIT(read_without_room(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kp::platform
