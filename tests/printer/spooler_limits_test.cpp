// A spooler at one of its job limits refuses a new job. CUPS 2.4 answers such a Create-Job (or
// Print-Job) with client-error-not-possible, "Too many active jobs." beyond MaxJobs and
// "Quota limit reached." beyond MaxJobsPerPrinter or MaxJobsPerUser (in the client's language).
// At MaxJobs it first forgets its oldest ended jobs to make room; only active ones count then.
#include <gtest/gtest.h>

#include <cups/cups.h>

#include <thread>

#include "platform/printers.hpp"
#include "printer/print_transport.hpp"
#include "printer/spool_watch.hpp"
#include "spooler_fixture.hpp"
#include "test_support.hpp"

namespace kp {
namespace {

std::size_t active_jobs(const std::string& queue) {
    cups_job_t* jobs = nullptr;
    int n = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, queue.c_str(), 0, CUPS_WHICHJOBS_ACTIVE);
    cupsFreeJobs(n, jobs);
    return n < 0 ? 0 : static_cast<std::size_t>(n);
}

TEST(SpoolerLimits, AJobBeyondALimitIsNotHandedOverSoItsTicketWaits) {
    KP_REQUIRE_SPOOLER();
    struct Row {
        const char* limit;
        std::size_t on_first, on_second;  // jobs already waiting in each of two stopped queues
        const char* says;
    };
    const Row rows[] = {
        {"MaxJobs 3", 2, 1, "Too many active jobs."},
        {"MaxJobsPerPrinter 2", 2, 0, "Quota limit reached."},
        {"MaxJobsPerUser 2", 1, 1, "Quota limit reached."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.limit);
        test::OwnSpooler own({row.limit});
        ASSERT_TRUE(own.ok());
        test::ScopedEnv server("CUPS_SERVER", own.socket());
        test::TempDir temp;
        test::ScopedEnv tmpdir("TMPDIR", temp.str());
        const auto document = temp.path() / "ticket.bin";
        test::write_file(document, "Table 9");
        // libcups keeps its server per thread, so ask from a fresh one.
        std::thread([&] {
            test::CaptureQueue first("kp_limit"), second("kp_limit");
            ASSERT_TRUE(first.ok() && second.ok());
            for (const auto* q : {&first, &second}) {
                // Stopped, the queue keeps its jobs active.
                ASSERT_EQ(test::run_tool({"cupsdisable", q->name()}), 0);
                const std::size_t fill = q == &first ? row.on_first : row.on_second;
                for (std::size_t i = 0; i < fill; ++i) {
                    auto job = platform::submit_raw_file(q->name(), document.string(), "kp-fill");
                    ASSERT_TRUE(job) << job.error().text;
                }
            }

            bool created = false;
            auto refused = platform::submit_raw_file(first.name(), document.string(), "kp-over",
                                                     {[&](int) { return created = true; }, {}});
            ASSERT_FALSE(refused);
            EXPECT_EQ(refused.error().kind, platform::SpoolErrorKind::AtLimit);
            EXPECT_EQ(refused.error().text, row.says);
            EXPECT_FALSE(created);

            auto watch = std::make_shared<SpoolWatch>(std::chrono::steady_clock::now() +
                                                      std::chrono::seconds(5));
            int recorded = 0;
            watch->job_created = [&](int) { return ++recorded > 0; };
            Status sent;
            {
                ScopedSpoolWatch scope(watch);
                sent = print_raw(first.name(), "Table 9");
            }
            EXPECT_EQ(sent, Status(fail(std::string("Print failed: ") + row.says)));
            EXPECT_TRUE(watch->was_not_handed_over());
            EXPECT_EQ(watch->reason(), row.says);
            EXPECT_EQ(recorded, 0);
            EXPECT_EQ(active_jobs(first.name()), row.on_first);
            EXPECT_EQ(active_jobs(second.name()), row.on_second);
        }).join();
    }
}

}  // namespace
}  // namespace kp
