// Faults of the job service and of the spooler, one row each, through the real poll: a job
// service on 127.0.0.1, capture queues on the private spooler (or a spooler of the row's own
// that the row stops). After each fault a healthy poll must still print and report, config.json
// must be unchanged, the reply or the log must say what happened, and no job may be reported
// "done" that no queue took.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <thread>

#include "app/dispatcher.hpp"
#include "command_call.hpp"
#include "core/config_store.hpp"
#include "core/log.hpp"
#include "poll/print_agent.hpp"
#include "recording_server.hpp"
#include "spooler_fixture.hpp"
#include "test_support.hpp"

namespace kp {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using test::CannedResponse;
using test::CaptureQueue;
using test::RecordedRequest;
using test::RecordingServer;

enum class Get { OneJob, Refused, Silent, Html500, NotJson, Huge, NotUtf8, BrokenImage };
enum class Patch { Ok, Status500, Dropped, Silent };
enum class Target { Healthy, Missing, Refusing, Stopped, SpoolerStops };

struct FaultRow {
    const char* name;
    Get get = Get::OneJob;
    Patch patch = Patch::Ok;
    Target target = Target::Healthy;
    bool rejects = false;       // the poll rejects (the page shows the text)
    const char* says = "";      // in the rejection, the reply or the log
    int done_reports = 0;       // "done" reports of the faulty poll
    bool short_bounds = false;  // the row waits for a limit: use short ones
    int resumed = 0;            // faulty poll's jobs that print on the healthy poll after it
};

using test::OwnSpooler;

void PrintTo(const FaultRow& row, std::ostream* os) {
    *os << row.name;
}

int closed_port() {
    RecordingServer probe([](const RecordedRequest&) { return CannedResponse{}; });
    return probe.port();  // nobody listens there once the probe has gone
}

const FaultRow kRows[] = {
    {.name = "ServiceRefusesConnections", .get = Get::Refused, .rejects = true, .says = "connect"},
    {.name = "ServiceAnswersAfterEveryBound",
     .get = Get::Silent,
     .rejects = true,
     .says = "timed out",
     .short_bounds = true},
    {.name = "ServiceAnswers500WithHtml",
     .get = Get::Html500,
     .says = "Poll response status: 500, body length: 47"},
    {.name = "ServiceAnswersNoJson",
     .get = Get::NotJson,
     .rejects = true,
     .says = "Failed to parse response: "},
    // Never an empty success: the page shows why.
    {.name = "ServiceAnswersAHugeBody",
     .get = Get::Huge,
     .rejects = true,
     .says = "error reading response body (status 200): response body exceeds the limit of "
             "67108864 bytes"},
    {.name = "ServiceAnswersBytesThatAreNotUtf8", .get = Get::NotUtf8, .done_reports = 1},
    {.name = "ReportAnswered500",
     .patch = Patch::Status500,
     .says = "⚠️ Failed to update job status: 500 Internal Server Error",
     .done_reports = 1},
    {.name = "ReportConnectionDropped",
     .patch = Patch::Dropped,
     .says = "⚠️ Error updating job status: ",
     .done_reports = 1},
    // A "failed" report the service did not take is not logged as sent.
    {.name = "FailedReportAnswered500",
     .get = Get::BrokenImage,
     .patch = Patch::Status500,
     .says = "⚠️ Failed to send error to API: 500 Internal Server Error"},
    {.name = "ReportNeverAnswered",
     .patch = Patch::Silent,
     .says = "⚠️ Error updating job status: ",
     .done_reports = 1,
     .short_bounds = true},
    // Jobs for a printer that cannot take them now wait in the journal, unreported.
    {.name = "QueueMissing",
     .target = Target::Missing,
     .says = "Printer 'kp_fault_no_such_queue' is not available; the job waits"},
    {.name = "QueueRefusingJobs",
     .target = Target::Refusing,
     .says = "is not available; the job waits"},
    // A stopped queue would keep the job unprinted: it waits until the queue is started again.
    {.name = "QueueStopped",
     .target = Target::Stopped,
     .says = "is not available; the job waits",
     .resumed = 1},
    {.name = "SpoolerStopsDuringThePoll",
     .target = Target::SpoolerStops,
     .says = "The print spooler cannot be reached: Unable to connect to the print spooler",
     .resumed = 1},
};

class FaultMatrix : public ::testing::TestWithParam<FaultRow> {
  protected:
    void SetUp() override {
        KP_REQUIRE_SPOOLER();
        clear_log_for_tests();
    }

    test::TempDir tmp_;
    test::ScopedEnv config_home_{"XDG_CONFIG_HOME", (tmp_.path() / "cfg").string()};
    test::ScopedEnv data_home_{"XDG_DATA_HOME", (tmp_.path() / "data").string()};
    test::TempDir print_temp_;
    test::ScopedEnv tmpdir_{"TMPDIR", print_temp_.str()};
};

TEST_P(FaultMatrix, PollingGoesOnSettingsStayAndNothingIsReportedPrintedThatWasNot) {
    const FaultRow& row = GetParam();

    // Each row runs in a process of its own, so the row's spooler is the only one it sees.
    std::unique_ptr<OwnSpooler> own;
    std::unique_ptr<test::ScopedEnv> own_env;
    if (row.target == Target::SpoolerStops) {
        own = std::make_unique<OwnSpooler>();
        ASSERT_TRUE(own->ok());
        own_env = std::make_unique<test::ScopedEnv>("CUPS_SERVER", own->socket());
    }
    CaptureQueue kitchen("kp_fault_kitchen"), bar("kp_fault_bar");
    ASSERT_TRUE(kitchen.ok());
    ASSERT_TRUE(bar.ok());
    std::string kitchen_queue = kitchen.name();
    if (row.target == Target::Missing) kitchen_queue = "kp_fault_no_such_queue";
    if (row.target == Target::Refusing) {
        ASSERT_EQ(test::run_tool({"cupsreject", kitchen_queue}), 0);
    }
    if (row.target == Target::Stopped) {
        ASSERT_EQ(test::run_tool({"cupsdisable", kitchen_queue}), 0);
    }

    // The last good settings, byte for byte.
    Config settings;
    settings.domainUrl = "http://elsewhere.invalid";
    settings.key = "fault-key";
    settings.printerMappings = json{{"Kitchen", kitchen_queue}, {"Bar", bar.name()}};
    settings.openDrawerAfterPrint = false;
    settings.drawerPin = false;
    auto path = config_file_path();
    ASSERT_TRUE(path);
    ASSERT_TRUE(write_config_file(*path, settings));
    const std::string good_settings = test::read_file(*path);

    std::atomic<bool> healthy{false};
    // Just past the client's cap on an answer.
    const std::string huge =
        row.get == Get::Huge ? "[" + std::string((std::size_t{64} << 20) + 16, ' ') + "]" : "";
    RecordingServer service([&](const RecordedRequest& r) {
        CannedResponse out;
        if (r.method == "PATCH") {
            if (healthy || row.patch == Patch::Ok) return out;
            if (row.patch == Patch::Status500) out.status = 500;
            out.no_answer = row.patch == Patch::Silent;
            out.drop = row.patch == Patch::Dropped;
            return out;
        }
        if (healthy) {
            out.body = R"([{"id":900,"payload_data":"Bar: two waters","printer":{"name":"Bar"}}])";
            return out;
        }
        if (row.target == Target::SpoolerStops) own->stop();
        switch (row.get) {
            case Get::OneJob:
                out.body = R"([{"id":1,"payload_data":"Table 4","printer":{"name":"Kitchen"}}])";
                break;
            case Get::Silent:
                out.no_answer = true;
                break;
            case Get::Html500:
                out.status = 500;
                out.content_type = "text/html";
                out.body = "<html><body>Internal Server Error</body></html>";
                break;
            case Get::NotJson:
                out.content_type = "text/html";
                out.body = "<html>maintenance</html>";
                break;
            case Get::Huge:
                out.body = huge;
                break;
            case Get::NotUtf8:
                out.body =
                    "[{\"id\":1,\"payload_data\":\"Caf\xE9 \xFF\",\"printer\":{\"name\":"
                    "\"Kitchen\"}}]";
                break;
            case Get::BrokenImage:
                // Nobody listens on port 1: the image cannot be fetched, so the print fails.
                out.body =
                    R"([{"id":1,"image_path":"http://127.0.0.1:1/logo.png","printer":{"name":"Kitchen"}}])";
                break;
            case Get::Refused:
                break;
        }
        return out;
    });
    const std::string faulty_base = row.get == Get::Refused
                                        ? "http://127.0.0.1:" + std::to_string(closed_port())
                                        : service.url();

    // The row's agent, over the journal in its data folder; the page's calls reach it through
    // the command table.
    AgentOptions options;
    if (row.short_bounds) {
        options.service.pull = 1s;
        options.service.report = 1s;
    }
    PrintAgent agent(options);
    const Dispatcher table(agent);
    auto poll = [&](const std::string& base) -> Result<json> {
        if (!row.short_bounds) {
            auto r =
                test::call_command(table, "poll_print_jobs", {{"domainUrl", base}, {"key", "k"}});
            if (!r) return fail(r.error());
            return json::parse(r->text());
        }
        return agent.poll(base, "k");
    };

    auto faulty = poll(faulty_base);
    EXPECT_TRUE(agent.reports_settled(60s));  // what the reports beside the poll logged too
    EXPECT_EQ(!faulty, row.rejects) << (faulty ? faulty->dump() : faulty.error());
    std::string said = faulty ? faulty->dump() : faulty.error();
    for (const auto& line : test::logged_messages()) said += "\n" + line;
    EXPECT_NE(said.find(row.says), std::string::npos) << said;

    auto done_reports = [&](const std::string& id) {
        EXPECT_TRUE(agent.reports_settled(60s));
        int n = 0;
        for (const auto& r : service.requests())
            if (r.method == "PATCH" && r.target == "/api/print-jobs/" + id &&
                json::parse(r.body, nullptr, false).value("status", "") == "done")
                ++n;
        return n;
    };
    EXPECT_EQ(done_reports("1"), row.done_reports);
    if (row.target == Target::Stopped) {
        EXPECT_TRUE(kitchen.captured().empty()) << "a stopped queue printed";
        ASSERT_EQ(test::run_tool({"cupsenable", kitchen_queue}), 0);
    }
    // Every "done" is a job that a queue took; nothing else reached one.
    EXPECT_EQ(kitchen.wait_for_jobs(row.done_reports).size(),
              static_cast<std::size_t>(row.done_reports));
    if (row.get == Get::NotUtf8) {
        EXPECT_NE(kitchen.wait_for_one().find("Caf"), std::string::npos);
    }

    // The next poll against a healthy service prints and reports as ever.
    if (own) {
        own->start();
        ASSERT_TRUE(own->ok()) << "the row's spooler did not start again";
    }
    healthy = true;
    // A poll waits only so long for what it handed over; on a busy machine a ticket printed
    // after that is among the next poll's successes.
    int successful = 0;
    std::string replies;
    for (const auto until = std::chrono::steady_clock::now() + 60s;
         successful < 1 + row.resumed && std::chrono::steady_clock::now() < until;) {
        auto next = poll(service.url());
        ASSERT_TRUE(next) << next.error() << (own ? own->log() : "");
        successful += next->value("successful_jobs", 0);
        replies += next->dump() + "\n";
    }
    EXPECT_EQ(successful, 1 + row.resumed) << replies;
    EXPECT_EQ(bar.wait_for_jobs(1).size(), 1u);
    EXPECT_EQ(done_reports("900"), 1);
    EXPECT_EQ(done_reports("1"), row.done_reports + row.resumed);
    EXPECT_EQ(kitchen.wait_for_jobs(row.done_reports + row.resumed).size(),
              static_cast<std::size_t>(row.done_reports + row.resumed));

    EXPECT_EQ(test::read_file(*path), good_settings);
}

INSTANTIATE_TEST_SUITE_P(Rows, FaultMatrix, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

// The disk full during a save: this test's process may write no file longer than the old
// record (a full disk fails the same write; the signal that the limit sends by default is
// ignored, as the error is what a full disk gives).
TEST(FaultMatrixSave, DiskFullDuringASaveKeepsTheLastGoodSettings) {
    KP_REQUIRE_SPOOLER();
    clear_log_for_tests();
    test::TempDir tmp;
    test::ScopedEnv config_home("XDG_CONFIG_HOME", (tmp.path() / "cfg").string());
    test::ScopedEnv data_home("XDG_DATA_HOME", (tmp.path() / "data").string());
    test::ScopedEnv print_temp("TMPDIR", tmp.str());
    CaptureQueue bar("kp_fault_bar");
    ASSERT_TRUE(bar.ok());
    auto path = config_file_path();
    ASSERT_TRUE(path);
    Config good;
    good.domainUrl = "http://elsewhere.invalid";
    good.key = "k";
    good.printerMappings = json{{"Bar", bar.name()}};
    good.openDrawerAfterPrint = false;
    good.drawerPin = false;
    ASSERT_TRUE(write_config_file(*path, good));
    const std::string good_settings = test::read_file(*path);

    json bigger = json::parse(good_settings);
    bigger["printerMappings"]["Kitchen"] = std::string(4096, 'k');
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    rlimit small = old;
    small.rlim_cur = good_settings.size();
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto saved = test::call_command("save_config", {{"configPath", *path}, {"config", bigger}});
    ::setrlimit(RLIMIT_FSIZE, &old);
    ASSERT_FALSE(saved);
    EXPECT_NE(saved.error().find("too large"), std::string::npos) << saved.error();
    EXPECT_EQ(test::read_file(*path), good_settings);
    for (const auto& e : fs::directory_iterator(fs::path(*path).parent_path()))
        EXPECT_EQ(e.path().filename(), "config.json") << "left behind: " << e.path();

    // Polling goes on with the settings that were kept.
    RecordingServer service([](const RecordedRequest& r) {
        CannedResponse out;
        if (r.method == "GET")
            out.body = R"([{"id":900,"payload_data":"Bar: two waters","printer":{"name":"Bar"}}])";
        return out;
    });
    auto next = test::call_command("poll_print_jobs", {{"domainUrl", service.url()}, {"key", "k"}});
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(json::parse(next->text()).value("successful_jobs", -1), 1) << next->text();
    EXPECT_EQ(bar.wait_for_jobs(1).size(), 1u);
}

}  // namespace
}  // namespace kp
