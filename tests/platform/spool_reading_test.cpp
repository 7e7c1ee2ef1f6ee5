// The spooler's history setting as its settings file writes it, and how a read of a
// subscription's events goes on from the reader's mark.
#include <gtest/gtest.h>

#include "platform/spool_reading.hpp"

namespace kp::platform {
namespace {

TEST(JobHistorySetting, ReadsTheWordsAndTimesTheSpoolerTakes) {
    struct Case {
        std::optional<std::string_view> value;
        std::optional<bool> kept;
    };
    const Case cases[] = {
        {std::nullopt, true},  // not set: the spooler's default keeps them
        {"Yes", true},        {"on", true},          {"TRUE", true},     {"enabled", true},
        {"No", false},        {"off", false},        {"False", false},   {"disabled", false},
        {" No ", false},      {"0", false},  // kept for no time at all
        {"3600", true},       {"30m", true},         {"1.5h", true},     {"2 w", true},
        {"1d", true},         {"10x", std::nullopt}, {"", std::nullopt}, {"maybe", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(keeps_job_history(c.value), c.kept) << (c.value ? *c.value : "<none>");
}

SpoolEvent event(int sequence, std::string name, int job, std::string job_name, std::int64_t time) {
    SpoolEvent e;
    e.sequence = sequence;
    e.event = std::move(name);
    e.job_id = job;
    e.job_name = std::move(job_name);
    e.time = time;
    return e;
}

std::vector<int> numbers(const std::vector<SpoolEvent>& events) {
    std::vector<int> out;
    for (const auto& e : events) out.push_back(e.sequence);
    return out;
}

TEST(EventFollowOn, TellsWhetherEventsAfterTheMarkWereLost) {
    const SpoolEvent seen = event(7, "job-completed", 12, "ticket-a", 1000);
    const SpoolEventMark mark = mark_of(seen);
    struct Case {
        const char* what;
        SpoolEventMark after;
        std::vector<SpoolEvent> got;
        std::vector<int> events;
        bool missed;
        bool read_all_again;
    };
    const Case cases[] = {
        {"first read takes all", {}, {event(3, "job-created", 1, "a", 5)}, {3}, false, false},
        {"first read, nothing yet", {}, {}, {}, false, false},
        {"mark leads, new after it",
         mark,
         {seen, event(8, "job-created", 13, "ticket-b", 1001)},
         {8},
         false,
         false},
        {"mark leads, nothing new", mark, {seen}, {}, false, false},
        {"mark dropped for newer ones",
         mark,
         {event(9, "job-state-changed", 13, "ticket-b", 1001)},
         {9},
         true,
         false},
        // Numbered one up per event: the very next one kept means none after the mark is gone.
        {"mark dropped, the next one kept",
         mark,
         {event(8, "job-completed", 13, "ticket-b", 1001)},
         {8},
         false,
         false},
        // A reload or a restart drops every event: what comes next tells which.
        {"nothing at all", mark, {}, {}, false, true},
        // After a crash the spooler numbered again from below and reached the mark's number: all
        // it has is read to tell.
        {"same number, another job",
         mark,
         {event(7, "job-completed", 12, "ticket-c", 1000)},
         {},
         false,
         true},
        {"same number, another time",
         mark,
         {event(7, "job-completed", 12, "ticket-a", 1004)},
         {},
         false,
         true},
        {"same number, another event",
         mark,
         {event(7, "job-created", 12, "ticket-a", 1000)},
         {},
         false,
         true},
    };
    for (const auto& c : cases) {
        EventFollowOn f = follow_on(c.after, c.got);
        EXPECT_EQ(numbers(f.events), c.events) << c.what;
        EXPECT_EQ(f.missed, c.missed) << c.what;
        EXPECT_EQ(f.read_all_again, c.read_all_again) << c.what;
        EXPECT_FALSE(f.restarted) << c.what;
    }
    // A mark whose event is gone reads all the spooler has.
    SpoolEventMark gone = mark;
    gone.event.clear();
    EXPECT_TRUE(follow_on(gone, {event(8, "job-completed", 13, "ticket-b", 1001)}).read_all_again);
}

// All the spooler has, once the mark's own event is gone: only numbers at or below the mark
// prove that it started anew (a crash loses what it had not saved); a reload keeps numbering on.
TEST(EventFollowOn, OnlyNumbersBelowTheMarkProveARestart) {
    const SpoolEventMark mark = mark_of(event(7, "job-completed", 12, "ticket-a", 1000));
    struct Case {
        const char* what;
        std::vector<SpoolEvent> all;
        std::vector<int> events;
        bool missed;
        bool restarted;
        int next;  // the next mark's number
        bool anchored;
    };
    const Case cases[] = {
        {"nothing yet: judged at the next read", {}, {}, false, false, 7, false},
        {"a reload, nothing lost",
         {event(8, "server-restarted", 0, "", 1001)},
         {8},
         false,
         false,
         8,
         true},
        {"a reload that dropped one",
         {event(9, "server-restarted", 0, "", 1002)},
         {9},
         true,
         false,
         9,
         true},
        {"numbered anew after a crash",
         {event(5, "server-started", 0, "", 1003), event(6, "job-completed", 14, "c", 1004)},
         {5, 6},
         true,
         true,
         6,
         true},
        {"numbered anew up to the mark",
         {event(7, "server-started", 0, "", 1003)},
         {7},
         true,
         true,
         7,
         true},
    };
    for (const auto& c : cases) {
        EventFollowOn f = follow_on_all(mark, c.all);
        EXPECT_EQ(numbers(f.events), c.events) << c.what;
        EXPECT_EQ(f.missed, c.missed) << c.what;
        EXPECT_EQ(f.restarted, c.restarted) << c.what;
        EXPECT_EQ(f.next.sequence, c.next) << c.what;
        EXPECT_EQ(!f.next.event.empty(), c.anchored) << c.what;
    }
}

}  // namespace
}  // namespace kp::platform
