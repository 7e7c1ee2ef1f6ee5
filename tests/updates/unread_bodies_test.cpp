// Answers whose head arrives and whose body never does. Where the body is not used, the call
// ends with the head instead of holding on until its time limit (10 s for a status report,
// 300 s for an installer whose download was refused).
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "core/log.hpp"
#include "discovery/connection_test.hpp"
#include "job_service/job_service_client.hpp"
#include "recording_server.hpp"
#include "test_support.hpp"
#include "test_tls.hpp"
#include "updates/installer_download.hpp"
#include "updates/update_check.hpp"

namespace kp {
namespace {

using json = nlohmann::json;
using test::CannedResponse;
using test::RecordedRequest;
using test::RecordingServer;

RecordingServer stalling(int status) {
    return RecordingServer([status](const RecordedRequest&) {
        CannedResponse r;
        r.status = status;
        r.body = std::string(100, 'x');
        r.stall_body = true;
        return r;
    });
}

// Runs `call` on a thread of its own and waits for its result, at most `limit`: a call still
// waiting for the body by then is the fault. The thread ends when the server goes away.
template <class F>
auto within(std::chrono::seconds limit, F call) {
    using R = decltype(call());
    auto promise = std::make_shared<std::promise<R>>();
    auto done = promise->get_future();
    std::thread([promise, call] { promise->set_value(call()); }).detach();
    EXPECT_EQ(done.wait_for(limit), std::future_status::ready) << "still waiting for the body";
    return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready ? done.get() : R{};
}

class UnreadBodies : public ::testing::Test {
  protected:
    void SetUp() override { clear_log_for_tests(); }
    test::StdoutCapture quiet_;
    test::TempDir tmp_;
    test::ScopedEnv downloads_{"XDG_DOWNLOAD_DIR", (tmp_.path() / "dl").string()};
};

TEST_F(UnreadBodies, AStatusReportCountsByItsHead) {
    auto service = stalling(200);
    JobServiceLimits limits;
    limits.report = std::chrono::minutes(5);
    const JobServiceClient client(service.url(), "k", limits);
    within(std::chrono::seconds(60), [&] {
        (void)client.report(7, done_status_update("K"));
        return true;
    });
    const auto lines = latest_log_lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.back().ends_with("] ✅ Job status updated to 'done'")) << lines.back();
}

TEST_F(UnreadBodies, ARefusedInstallerDownloadEndsWithItsHead) {
    auto host = stalling(503);
    auto reply = within(std::chrono::seconds(60),
                        [&] { return download_update(host.url("/setup.exe"), "setup.exe"); });
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ((*reply)["success"], false);
    EXPECT_EQ((*reply)["error"], "HTTP 503 Service Unavailable: Service Unavailable");
}

// These two have limits of their own (15 s and 10 s): here they must answer as the head says.
TEST_F(UnreadBodies, ConnectionTestAndRefusedUpdateCheckEndWithTheirHead) {
    // A successful test sends the usage report: to a loopback server, never the real one.
    std::atomic<int> reports{0};
    test::TrustTestAuthority trust;
    test::LocalTlsServer usage([&reports](httplib::Server& s) {
        s.Post("/usage", [&reports](const httplib::Request&, httplib::Response& res) {
            ++reports;
            res.set_content("{}", "application/json");
        });
    });
    test::ScopedEnv usage_url("DRAVIK_USAGE_API_URL", usage.url("/usage"));
    auto service = stalling(200);
    auto tested = within(std::chrono::seconds(60), [&] {
        return test_connection(service.url(), "k", (tmp_.path() / "config.json").string());
    });
    ASSERT_TRUE(tested) << tested.error();
    EXPECT_EQ(*tested, (json{{"status", 200}, {"success", true}}));
    EXPECT_EQ(reports, 1);

    auto updates = stalling(404);
    auto checked = within(std::chrono::seconds(60),
                          [&] { return check_for_updates("someone", updates.url()); });
    ASSERT_TRUE(checked) << checked.error();
    EXPECT_EQ((*checked)["success"], false);
    EXPECT_EQ((*checked)["error"], "HTTP 404 Not Found: Not Found");
}

}  // namespace
}  // namespace kp
