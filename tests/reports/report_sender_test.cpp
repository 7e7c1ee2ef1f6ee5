// The report sender beside the poll: a report the service did not take is sent again after a
// back-off, and reports the service never answers hold no poll.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "base/clock.hpp"
#include "journal/job_journal.hpp"
#include "journal_fixture.hpp"
#include "poll/print_agent.hpp"
#include "recording_server.hpp"
#include "test_support.hpp"

namespace kp {
namespace {

using json = nlohmann::json;
using test::CannedResponse;
using test::Journal;
using test::LongRun;
using test::RecordedRequest;
using test::RecordingServer;
using namespace std::chrono_literals;

TEST_F(Journal, AReportTheServiceDidNotTakeIsSentAgainWithBackOff) {
    write_settings(json{{"Kitchen", "K1"}});
    std::atomic<int> refusals{2};
    std::atomic<bool> served{false};
    RecordingServer service([&](const RecordedRequest& r) {
        CannedResponse out;
        if (r.method == "GET") {
            if (!served.exchange(true))
                out.body = R"([{"id":7,"payload_data":"x","printer":{"name":"Kitchen"}}])";
            else
                out.status = 204;
        } else if (refusals.fetch_sub(1) > 0) {
            out.status = 503;
        }
        return out;
    });
    PrintAgent agent(JobJournal::open_in_memory(), counting());
    test::StdoutCapture quiet;
    auto poll = [&] {
        ASSERT_TRUE(agent.poll(service.url(), "k"));
        ASSERT_TRUE(agent.reports_settled(std::chrono::seconds(60)));
    };
    poll();  // printed; its report refused
    poll();  // not due yet: nothing sent
    EXPECT_EQ(test::status_reports(agent, service).size(), 1u);
    now_ += std::chrono::seconds(3);
    poll();  // due after 3 s: refused again
    EXPECT_EQ(test::status_reports(agent, service).size(), 2u);
    now_ += std::chrono::seconds(3);
    poll();  // the next try waits 6 s
    EXPECT_EQ(test::status_reports(agent, service).size(), 2u);
    now_ += std::chrono::seconds(3);
    poll();  // taken
    EXPECT_EQ(test::status_reports(agent, service).size(), 3u);
    now_ += std::chrono::minutes(10);
    poll();  // and never sent again
    EXPECT_EQ(test::status_reports(agent, service).size(), 3u);
    EXPECT_EQ(printed_.size(), 1u);
}

// Ten reports the service takes and never answers: polls go on printing meanwhile, and the
// reports stay queued until the service takes them.
TEST_F(LongRun, ReportsTheServiceNeverAnswersHoldNoPoll) {
    test::write_mapped_settings(json{{"Kitchen", "K1"}});
    json ten = json::array();
    for (int id = 1; id <= 10; ++id) ten.push_back(ticket(id, "T" + std::to_string(id)));
    auto service =
        std::make_unique<RecordingServer>(serving({ten, json::array({ticket(11, "T11")})}, [] {
            CannedResponse silent;
            silent.no_answer = true;
            return silent;
        }));
    auto owned = JobJournal::open_in_memory();
    JobJournal* journal = owned.get();
    AgentOptions o = counting();
    o.service.report = 60s;  // longer than this test may take: only the poll's own pace counts
    PrintAgent agent(std::move(owned), o);
    test::StdoutCapture quiet;
    ASSERT_TRUE(agent.poll(service->url(), "k"));
    EXPECT_EQ(printed().size(), 10u);
    ASSERT_TRUE(agent.poll(service->url(), "k"));
    EXPECT_EQ(printed().size(), 11u);
    EXPECT_FALSE(agent.reports_settled(0ms));  // a report still waits for its answer

    service.reset();  // the service goes away: nothing was acknowledged
    ASSERT_TRUE(agent.reports_settled(60s));
    EXPECT_EQ(journal->due_reports(now_utc() + 1h).size(), 11u);
}

// A refused report is tried again after 3 s, then 6 s, on the monotonic clock.
TEST_F(LongRun, ARefusedReportBacksOffThreeThenSixSeconds) {
    test::write_mapped_settings(json{{"Kitchen", "K1"}});
    std::atomic<int> refusals{2};
    RecordingServer service(serving({json::array({ticket(7, "x")})}, [&] {
        CannedResponse out;
        if (refusals.fetch_sub(1) > 0) out.status = 503;
        return out;
    }));
    auto agent = agent_over(JobJournal::open_in_memory());
    test::StdoutCapture quiet;
    auto reports = [&] { return test::status_reports(*agent, service).size(); };
    ASSERT_TRUE(poll(service, *agent));  // printed; refused
    EXPECT_EQ(reports(), 1u);
    advance(2900ms);
    ASSERT_TRUE(poll(service, *agent));
    EXPECT_EQ(reports(), 1u);
    advance(100ms);
    ASSERT_TRUE(poll(service, *agent));  // 3 s: refused again
    EXPECT_EQ(reports(), 2u);
    advance(5900ms);
    ASSERT_TRUE(poll(service, *agent));
    EXPECT_EQ(reports(), 2u);
    advance(100ms);
    ASSERT_TRUE(poll(service, *agent));  // 6 s: taken
    EXPECT_EQ(reports(), 3u);
    advance(10min);
    ASSERT_TRUE(poll(service, *agent));
    EXPECT_EQ(reports(), 3u);
    EXPECT_EQ(printed().size(), 1u);
}

}  // namespace
}  // namespace kp
