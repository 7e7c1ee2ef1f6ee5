// How often the agent reads the spooler's notifications between polls.
#include <gtest/gtest.h>

#include "printing/spool_notifications.hpp"

namespace kp {
namespace {

using std::chrono::milliseconds;

TEST(ReaderPause, SoonWhileNotificationsComeOrCouldOutrunTheSpoolersKeep) {
    struct Row {
        const char* why;
        milliseconds before;
        bool news;
        std::size_t jobs;
        int max_events;
        milliseconds pause;
    };
    const Row rows[] = {
        {"notifications came: read again soon", milliseconds(250), true, 1, 100, milliseconds(20)},
        {"none came, few jobs: twice as long", milliseconds(20), false, 3, 100, milliseconds(40)},
        {"none came for long: at most a quarter second", milliseconds(250), false, 3, 100,
         milliseconds(250)},
        // A printer back after being off flushes its queue at once: with as many jobs as half
        // of what the spooler keeps, a slow read could lose the first ones' notifications.
        {"60 jobs queued, the spooler keeps 20: soon, however long it was quiet", milliseconds(250),
         false, 60, 20, milliseconds(20)},
        {"50 jobs, the spooler keeps 100 (its default): soon", milliseconds(250), false, 50, 100,
         milliseconds(20)},
        {"49 jobs, the spooler keeps 100: may wait", milliseconds(160), false, 49, 100,
         milliseconds(250)},
        {"a spooler that keeps none: always soon", milliseconds(250), false, 1, 0,
         milliseconds(20)},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.why);
        EXPECT_EQ(reader_pause(r.before, r.news, r.jobs, r.max_events), r.pause);
    }
}

}  // namespace
}  // namespace kp
