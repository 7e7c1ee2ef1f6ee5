// The agent doing its job by itself: the real program under Xvfb with a saved configuration,
// a job service on 127.0.0.1 and the private spooler. At start-up the page starts the print
// service, a kitchen ticket arrives byte for byte at its queue, the "done" report reaches the
// service and the page lists the job; stopping the service stops the polls.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent_process.hpp"
#include "local_server.hpp"
#include "render/kitchen_ticket.hpp"
#include "spooler_fixture.hpp"
#include "test_support.hpp"

namespace {

using kp::test::eventually;

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// The job service: one kitchen ticket on the first poll, nothing pending after that.
class JobService {
  public:
    explicit JobService(json job)
        : job_(std::move(job)), server_([this](httplib::Server& s) { routes(s); }) {}

    std::string base() const { return server_.url(""); }
    int polls() const { return polls_; }
    std::vector<std::pair<std::string, json>> reports() const {
        std::lock_guard lock(mutex_);
        return reports_;
    }

  private:
    void routes(httplib::Server& s) {
        s.Get("/api/printer-details", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(R"([{"name":"Kitchen","printing_choice":"directPrint"}])",
                            "application/json");
        });
        s.Get("/api/print-jobs/pull-multiple",
              [this](const httplib::Request& req, httplib::Response& res) {
                  if (req.get_header_value("X-KORVANA-KEY") != "e2e-key") {
                      res.status = 401;
                      return;
                  }
                  if (polls_++ == 0) {
                      res.set_content(json::array({job_}).dump(), "application/json");
                  } else {
                      res.status = 204;
                  }
              });
        s.Patch(R"(/api/print-jobs/([^/]+))", [this](const httplib::Request& req,
                                                     httplib::Response& res) {
            std::lock_guard lock(mutex_);
            reports_.emplace_back(req.matches[1].str(), json::parse(req.body, nullptr, false));
            res.set_content("{}", "application/json");
        });
    }

    json job_;
    std::atomic<int> polls_{0};
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, json>> reports_;
    kp::test::LocalServer server_;
};

TEST(AgentE2E, ASavedConfigurationPollsPrintsAndReportsByItself) {
    if (!kp::test::need_display()) GTEST_SKIP() << "no DISPLAY";
    KP_REQUIRE_SPOOLER();
    kp::test::CaptureQueue kitchen("kp_e2e_kitchen");
    ASSERT_TRUE(kitchen.ok());

    const json payload =
        json::parse(kp::test::read_file(std::string(KP_TEST_FIXTURES) + "/render/kot_full.json"));
    JobService service(json{{"id", 77},
                            {"payload_data", payload},
                            {"printer", {{"name", "Kitchen"}, {"print_format", "thermal80mm"}}}});

    kp::test::TempDir home;
    const fs::path settings = home.path() / "config" / "korvana-printer" / "config.json";
    fs::create_directories(settings.parent_path());
    std::ofstream(settings) << json{
        {"domainUrl", service.base()},
        {"key", "e2e-key"},
        {"printerName", "POS80"},
        {"printerMappings", {{"Kitchen", {{"printerName", kitchen.name()}, {"isThermal", true}}}}},
        {"openDrawerAfterPrint", false},
        {"drawerPin", false}}.dump(2);
    const fs::path page_text = home.path() / "page.txt";
    const fs::path page_script = home.path() / "page.js";
    kp::test::Agent agent(home, {"CUPS_SERVER=" + std::string(std::getenv("CUPS_SERVER")),
                                 "KP_TEST_PAGE_TEXT_FILE=" + page_text.string(),
                                 "KP_TEST_PAGE_SCRIPT_FILE=" + page_script.string()});
    ASSERT_TRUE(agent.started());

    // The ticket as the renderer lays it out for that queue, delivered unchanged.
    const std::string expected = kp::build_kot_document(kitchen.name(), payload, "thermal80mm");
    ASSERT_TRUE(eventually([&] { return !kitchen.captured().empty(); }, 40s))
        << "no job reached the queue; agent output:\n"
        << agent.output();
    EXPECT_EQ(kitchen.captured().front(), expected);

    ASSERT_TRUE(eventually([&] { return !service.reports().empty(); }, 20s));
    const auto [id, report] = service.reports().front();
    EXPECT_EQ(id, "77");
    EXPECT_EQ(report.value("status", ""), "done");
    EXPECT_EQ(report.value("printer", ""), kitchen.name());
    EXPECT_TRUE(report.contains("printed_at"));

    // The page lists the printed job among its recent jobs.
    const std::string text =
        kp::test::wait_for_page_text(page_text, {"Recent Print Jobs", kitchen.name(), "#1"});
    EXPECT_NE(text.find("Recent Print Jobs"), std::string::npos) << text;
    EXPECT_NE(text.find("#1"), std::string::npos) << text;

    // Polls go on every 3 s until the service is stopped, then they end.
    ASSERT_TRUE(eventually([&] { return service.polls() >= 3; }, 20s));
    std::ofstream(page_script) << R"(
      for (const b of document.querySelectorAll('button'))
        if (b.textContent.includes('Stop Service')) b.click();)";
    ASSERT_TRUE(eventually([&] { return !fs::exists(page_script); }, 10s));
    std::this_thread::sleep_for(4s);  // a poll already on its way may still land
    const int after_stop = service.polls();
    std::this_thread::sleep_for(7s);
    EXPECT_EQ(service.polls(), after_stop) << "polls went on after the service was stopped";
    EXPECT_EQ(kitchen.captured().size(), 1u);
}

}  // namespace
