// Proofs that the spooler started anew come from several threads at once: the notification
// reader's and each printer lane's that finds a new job's id at or below one the journal holds.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "journal/job_journal.hpp"
#include "printing/spool_notifications.hpp"
#include "printing/subscription_mark.hpp"
#include "test_support.hpp"

namespace kp {
namespace {

// Proofs of one restart arriving together, seen in the same generation, and a late one seen
// before the restart's generation began: one generation is begun, in the journal (as the next
// run finds it) and in what the lanes are told. A proof seen in the new generation begins the
// next one.
TEST(SpoolGeneration, ProofsOfOneRestartArrivingTogetherBeginOneGeneration) {
    test::TempDir tmp;
    constexpr int kProofs = 8;
    // Each round a race of its own: a fault that only some orders show has several chances.
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(fmt::format("round {}", round));
        const std::string file = (tmp.path() / fmt::format("journal-{}.sqlite3", round)).string();
        std::vector<std::string> notes;
        auto journal = JobJournal::open(file, notes);
        ASSERT_TRUE(journal);
        const SpoolGeneration seen = journal->spool_generation();
        {
            SpoolNotifications notifications(*journal, subscription_owner(journal->name()), {});
            ASSERT_EQ(notifications.generation(), seen);
            std::latch together(kProofs);
            std::vector<SpoolGeneration> told(kProofs, -1);
            std::vector<std::thread> provers;
            for (int i = 0; i < kProofs; ++i)
                provers.emplace_back([&, i] {
                    together.arrive_and_wait();
                    told[i] = notifications.restart_proved(seen);
                });
            for (auto& t : provers) t.join();
            EXPECT_EQ(told, std::vector<SpoolGeneration>(kProofs, seen + 1));
            EXPECT_EQ(notifications.generation(), seen + 1);
            EXPECT_EQ(journal->spool_generation(), seen + 1);

            EXPECT_EQ(notifications.restart_proved(seen), seen + 1);
            EXPECT_EQ(notifications.generation(), seen + 1);
            EXPECT_EQ(journal->spool_generation(), seen + 1);

            EXPECT_EQ(notifications.restart_proved(seen + 1), seen + 2);
            EXPECT_EQ(notifications.generation(), seen + 2);
        }
        journal.reset();
        EXPECT_EQ(JobJournal::open(file, notes)->spool_generation(), seen + 2);
    }
}

}  // namespace
}  // namespace kp
