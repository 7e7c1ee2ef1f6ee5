// A job's status report as the job service client makes it: the address it goes to and the
// lines it leaves.
#include <gtest/gtest.h>

#include <string>

#include "core/log.hpp"
#include "job_service/job_service_client.hpp"
#include "local_server.hpp"
#include "recording_server.hpp"
#include "test_support.hpp"

namespace kp {
namespace {

using json = nlohmann::json;
using test::CannedResponse;
using test::RecordedRequest;
using test::RecordingServer;

// Each JSON id becomes one path segment: its compact JSON text, percent-encoded, so strings keep
// their quotes as %22 and characters such as slash, question mark, hash or space cannot split the
// path.
TEST(JobStatusTarget, IdIsOneEncodedSegment) {
    struct Case {
        json id;
        std::string segment;
    } cases[] = {
        {nullptr, "null"},
        {42, "42"},
        {-7, "-7"},
        {1.5, "1.5"},
        {"A7", "%22A7%22"},
        {"a/b?c#d", "%22a%2Fb%3Fc%23d%22"},
        {"..", "%22..%22"},
        {"é", "%22%C3%A9%22"},
        {"a b%", "%22a%20b%25%22"},
        {{{"k", 1}}, "%7B%22k%22%3A1%7D"},
        {true, "true"},
    };
    for (const auto& c : cases) EXPECT_EQ(job_id_segment(c.id), c.segment) << c.id.dump();
    // The base keeps its own path, and the job route is added after it.
    EXPECT_EQ(job_status_url("http://h:1/x", 42), "http://h:1/x/api/print-jobs/42");
}

// The client's lines follow the report's status: "done", or anything else for an error.
TEST(StatusReport, OutcomeLines) {
    // An empty canned response counts as acceptance; the refusing server's 500 becomes the status
    // text in the failure lines.
    RecordingServer accepting([](const RecordedRequest&) { return CannedResponse{}; });
    RecordingServer refusing([](const RecordedRequest&) {
        CannedResponse r;
        r.status = 500;
        return r;
    });
    // A port with nothing listening, so the request fails before any HTTP status arrives and an
    // error message follows the colon.
    const std::string nobody = "http://127.0.0.1:" + std::to_string(test::closed_local_port());
    struct Case {
        bool done;
        std::string base;
        std::string line;  // the whole line, or its beginning when it ends with ": "
    } cases[] = {
        {true, accepting.url(), "✅ Job status updated to 'done'"},
        {true, refusing.url(), "⚠️ Failed to update job status: 500 Internal Server Error"},
        {true, nobody, "⚠️ Error updating job status: "},
        {false, accepting.url(), "✅ Successfully sent error to API"},
        {false, refusing.url(), "⚠️ Failed to send error to API: 500 Internal Server Error"},
        {false, nobody, "⚠️ Failed to send error to API: "},
    };
    for (const auto& c : cases) {
        // Clearing the log per case leaves only this report's two lines for latest_log_lines.
        clear_log_for_tests();
        test::StdoutCapture out;
        const bool taken =
            JobServiceClient(c.base, "k")
                .report(9, c.done ? done_status_update("P") : failed_status_update("x"));
        // report returns true only when the server accepts; both a 500 and a failed connection
        // give false.
        EXPECT_EQ(taken, c.base == accepting.url()) << c.line;
        auto lines = out.lines();
        ASSERT_EQ(lines.size(), 2u) << c.line;
        EXPECT_EQ(lines[0], std::string("Updating job status to '") + (c.done ? "done" : "failed") +
                                "' at: " + c.base + "/api/print-jobs/9");
        // Error text after ': ' varies, so only the prefix and that something follows it are
        // checked.
        if (c.line.ends_with(": ")) {
            EXPECT_TRUE(lines[1].starts_with(c.line) && lines[1].size() > c.line.size())
                << lines[1];
        } else {
            EXPECT_EQ(lines[1], c.line);
        }
        auto logged = latest_log_lines();
        ASSERT_EQ(logged.size(), 2u);
        // The log keeps the same outcome line after a closing bracket.
        EXPECT_TRUE(logged[1].ends_with("] " + lines[1]));
    }
}

}  // namespace
}  // namespace kp
