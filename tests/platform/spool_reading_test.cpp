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
        {"nothing at all: restarted", mark, {}, {}, true, true},
        // After a crash the spooler numbered again from below and reached the mark's number.
        {"same number, another job",
         mark,
         {event(7, "job-completed", 12, "ticket-c", 1000)},
         {},
         true,
         true},
        {"same number, another time",
         mark,
         {event(7, "job-completed", 12, "ticket-a", 1004)},
         {},
         true,
         true},
        {"same number, another event",
         mark,
         {event(7, "job-created", 12, "ticket-a", 1000)},
         {},
         true,
         true},
    };
    for (const auto& c : cases) {
        EventFollowOn f = follow_on(c.after, c.got);
        EXPECT_EQ(numbers(f.events), c.events) << c.what;
        EXPECT_EQ(f.missed, c.missed) << c.what;
        EXPECT_EQ(f.read_all_again, c.read_all_again) << c.what;
    }
}

}  // namespace
}  // namespace kp::platform
