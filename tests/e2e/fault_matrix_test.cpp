// Faults of the settings file on the real program under Xvfb: config.json spoiled by hand, and
// the agent killed while it runs and started again. In each the page says what happened, what
// the file held is not lost, polling goes on and no job is reported "done" that no queue took.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "agent_process.hpp"
#include "recording_server.hpp"
#include "spooler_fixture.hpp"
#include "test_support.hpp"

namespace {

using kp::test::eventually;

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using kp::test::CannedResponse;
using kp::test::RecordedRequest;
using kp::test::RecordingServer;

// A complete configuration in the agent's home: the service's "Kitchen" printed on `queue`.
fs::path save_settings(const kp::test::TempDir& home, const std::string& domain,
                       const std::string& queue) {
    const fs::path settings = home.path() / "config" / "korvana-printer" / "config.json";
    fs::create_directories(settings.parent_path());
    std::ofstream(settings) << json{{"domainUrl", domain},
                                    {"key", "e2e-key-0001"},
                                    {"printerName", "POS80"},
                                    {"printerMappings", {{"Kitchen", queue}}},
                                    {"openDrawerAfterPrint", false},
                                    {"drawerPin", false}}
                                   .dump(2);
    return settings;
}

// Nothing pending until `give` is set, then `jobs` on every poll; other GETs get "[]" and
// reports an empty answer.
RecordingServer::Handler jobs_once_given(const std::atomic<bool>& give, std::string jobs) {
    return [&give, jobs = std::move(jobs)](const RecordedRequest& r) {
        CannedResponse out;
        if (r.method != "GET") return out;
        if (r.target != "/api/print-jobs/pull-multiple") {
            out.body = "[]";
        } else if (!give) {
            out.status = 204;
        } else {
            out.body = jobs;
        }
        return out;
    };
}

// Polls (GET) or status reports (PATCH, with that status) the service has seen.
int count(const RecordingServer& s, const std::string& method, const std::string& status = "") {
    int n = 0;
    for (const auto& r : s.requests())
        if (r.method == method &&
            (method != "GET" || r.target == "/api/print-jobs/pull-multiple") &&
            (status.empty() || json::parse(r.body, nullptr, false).value("status", "") == status))
            ++n;
    return n;
}

std::vector<fs::path> kept_beside(const fs::path& settings) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(settings.parent_path()))
        if (e.path().filename().string().starts_with("config.json.unreadable-"))
            out.push_back(e.path());
    return out;
}

struct HandEdit {
    const char* name;
    std::string (*spoil)(const std::string& good);
};

const HandEdit kHandEdits[] = {
    {"TruncatedByHand", [](const std::string& good) { return good.substr(0, good.size() / 2); }},
    {"BytesThatAreNotText", [](const std::string& good) { return "\xFF\xFE" + good.substr(1); }},
    {"AValueOfTheWrongKind",
     [](const std::string&) {
         return std::string(R"({"domainUrl": 42, "key": ["k"], "printerMappings": "x"})");
     }},
};

void PrintTo(const HandEdit& edit, std::ostream* os) {
    *os << edit.name;
}

class SpoiledSettings : public ::testing::TestWithParam<HandEdit> {};

TEST_P(SpoiledSettings, ThePageSaysSoTheFileIsKeptAndASaveStartsPolling) {
    if (!kp::test::need_display()) GTEST_SKIP() << "no DISPLAY";
    KP_REQUIRE_SPOOLER();
    // A job for a printer that nothing maps once the settings are lost: it must not print.
    RecordingServer service([](const RecordedRequest& r) {
        CannedResponse out;
        if (r.target == "/api/printer-details") out.body = "[]";
        if (r.target == "/api/print-jobs/pull-multiple")
            out.body = R"([{"id":5,"payload_data":"Table 4","printer":{"name":"Kitchen"}}])";
        return out;
    });

    kp::test::TempDir home;
    const fs::path settings = home.path() / "config" / "korvana-printer" / "config.json";
    fs::create_directories(settings.parent_path());
    const std::string good =
        json{{"domainUrl", service.url()},    {"key", "e2e-key-0001"},
             {"printerName", "POS80"},        {"printerMappings", {{"Kitchen", "kp_fault_gone"}}},
             {"openDrawerAfterPrint", false}, {"drawerPin", false}}
            .dump(2);
    const std::string spoiled = GetParam().spoil(good);
    std::ofstream(settings, std::ios::binary) << spoiled;

    const fs::path page_text = home.path() / "page.txt";
    const fs::path page_script = home.path() / "page.js";
    kp::test::Agent agent(home, {"CUPS_SERVER=" + std::string(std::getenv("CUPS_SERVER")),
                                 "KP_TEST_PAGE_TEXT_FILE=" + page_text.string(),
                                 "KP_TEST_PAGE_SCRIPT_FILE=" + page_script.string()});
    ASSERT_TRUE(agent.started());

    std::string text = kp::test::wait_for_page_text(page_text, {"❌ Error loading configuration"});
    ASSERT_NE(text.find("❌ Error loading configuration"), std::string::npos)
        << text << "\nagent output:\n"
        << agent.output();
    EXPECT_EQ(kp::test::read_file(settings), spoiled) << "start-up changed the file";
    EXPECT_EQ(count(service, "GET"), 0);

    // The user types the connection in again and starts the service.
    std::ofstream(page_script)
        << "const set = (id, v) => { const e = document.getElementById(id);"
           " e.value = v; e.dispatchEvent(new Event('input')); };\n"
           "set('domainUrl', '"
        << service.url()
        << "'); set('key', 'e2e-key-0001');\n"
           "for (const b of document.querySelectorAll('button'))\n"
           "  if (b.textContent.includes('Save & Start Printing')) b.click();";
    ASSERT_TRUE(eventually([&] { return count(service, "GET") >= 2; }, 30s))
        << "no polls after the save; agent output:\n"
        << agent.output();

    // What the spoiled file held is kept beside the new record, and the log says so.
    const auto kept = kept_beside(settings);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kp::test::read_file(kept.front()), spoiled);
    const json saved = json::parse(kp::test::read_file(settings), nullptr, false);
    EXPECT_EQ(saved.value("domainUrl", ""), service.url()) << saved.dump();
    text = kp::test::wait_for_page_text(page_text, {"could not be read"});
    EXPECT_NE(text.find("could not be read"), std::string::npos) << text;
    EXPECT_EQ(count(service, "PATCH", "done"), 0);
}

INSTANTIATE_TEST_SUITE_P(Rows, SpoiledSettings, ::testing::ValuesIn(kHandEdits),
                         [](const auto& info) { return std::string(info.param.name); });

// Killed while it runs, with a save cut off before its rename (the temporary file it leaves),
// then started again: the last good settings load, the service starts by itself and prints.
TEST(KilledAgent, RestartsWithTheLastGoodSettingsAndPrints) {
    if (!kp::test::need_display()) GTEST_SKIP() << "no DISPLAY";
    KP_REQUIRE_SPOOLER();
    kp::test::CaptureQueue kitchen("kp_fault_killed");
    ASSERT_TRUE(kitchen.ok());
    std::atomic<bool> give_job{false};
    RecordingServer service(jobs_once_given(
        give_job, R"([{"id":7,"payload_data":"Table 9: soup","printer":{"name":"Kitchen"}}])"));

    kp::test::TempDir home;
    const fs::path settings = save_settings(home, service.url(), kitchen.name());
    const fs::path page_text = home.path() / "page.txt";
    const std::vector<std::string> env{"CUPS_SERVER=" + std::string(std::getenv("CUPS_SERVER")),
                                       "KP_TEST_PAGE_TEXT_FILE=" + page_text.string()};
    std::string last_good;
    {
        kp::test::Agent first(home, env);
        ASSERT_TRUE(first.started());
        // The start-up save has been made once the first poll arrives.
        ASSERT_TRUE(eventually([&] { return count(service, "GET") >= 1; }, 40s)) << first.output();
        last_good = kp::test::read_file(settings);
        first.kill_now();
    }
    std::ofstream(settings.parent_path() / ".config.json.Xk3q9Z", std::ios::binary)
        << last_good.substr(0, last_good.size() / 3);

    give_job = true;
    fs::remove(page_text);
    kp::test::Agent second(home, env);
    ASSERT_TRUE(second.started());
    ASSERT_TRUE(eventually([&] { return !kitchen.captured().empty(); }, 40s)) << second.output();
    ASSERT_TRUE(eventually([&] { return count(service, "PATCH", "done") >= 1; }, 40s))
        << second.output();
    const std::string text = kp::test::wait_for_page_text(page_text, {"Recent Print Jobs"});
    EXPECT_NE(text.find("Recent Print Jobs"), std::string::npos) << text;
    // The restart's own save may write the record anew (the key is stored sealed): the
    // settings are what counts.
    const json before = json::parse(last_good), after = json::parse(kp::test::read_file(settings));
    for (const char* field : {"domainUrl", "printerMappings", "openDrawerAfterPrint", "drawerPin"})
        EXPECT_EQ(after.value(field, json()), before.value(field, json())) << field;
    EXPECT_FALSE(after.value("key", "").empty());
    // Each "done" report is one job the queue took.
    EXPECT_EQ(static_cast<std::size_t>(count(service, "PATCH", "done")), kitchen.captured().size());
}

// The agent killed in the middle of a batch (a crash, a power cut) and started again: every
// ticket of the answer prints exactly once, and each is reported "done", although the service
// never serves them again.
TEST(KilledAgent, MidBatchLosesNoTicketAndPrintsNoneTwice) {
    if (!kp::test::need_display()) GTEST_SKIP() << "no DISPLAY";
    KP_REQUIRE_SPOOLER();
    kp::test::CaptureQueue kitchen("kp_fault_midbatch");
    ASSERT_TRUE(kitchen.ok());
    constexpr int kJobs = 150;
    json jobs = json::array();
    for (int i = 0; i < kJobs; ++i)
        jobs.push_back({{"id", 100 + i},
                        {"payload_data", "Ticket " + std::to_string(100 + i)},
                        {"printer", {{"name", "Kitchen"}}}});
    std::atomic<bool> served{false};
    RecordingServer service([&](const RecordedRequest& r) {
        CannedResponse out;
        if (r.method != "GET") return out;
        if (r.target == "/api/print-jobs/pull-multiple" && !served.exchange(true))
            out.body = jobs.dump();
        else
            out.status = 204;
        return out;
    });

    kp::test::TempDir home;
    save_settings(home, service.url(), kitchen.name());
    const std::vector<std::string> env{"CUPS_SERVER=" + std::string(std::getenv("CUPS_SERVER"))};
    {
        kp::test::Agent first(home, env);
        ASSERT_TRUE(first.started());
        ASSERT_TRUE(eventually([&] { return kitchen.captured().size() >= 5; }, 40s))
            << first.output();
        first.kill_now();
    }
    const std::size_t before_restart = kitchen.captured().size();
    kp::test::Agent second(home, env);
    ASSERT_TRUE(second.started());
    // A report the first agent sent just before it was killed is sent again by the second, so
    // the wait counts tickets reported, not reports.
    const auto reported_done = [&] {
        std::set<std::string> targets;
        for (const auto& r : service.requests())
            if (r.method == "PATCH" &&
                json::parse(r.body, nullptr, false).value("status", "") == "done")
                targets.insert(r.target);
        return targets;
    };
    ASSERT_TRUE(eventually([&] { return reported_done().size() >= kJobs; }, 60s))
        << second.output();
    const auto printed = kitchen.wait_for_jobs(kJobs);
    EXPECT_LT(before_restart, static_cast<std::size_t>(kJobs)) << "killed after the batch";
    std::set<std::string> distinct(printed.begin(), printed.end());
    EXPECT_EQ(printed.size(), static_cast<std::size_t>(kJobs));
    EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kJobs));  // none twice
    std::set<std::string> reported;
    for (const auto& r : service.requests())
        if (r.method == "PATCH") reported.insert(r.target);
    EXPECT_EQ(reported.size(), static_cast<std::size_t>(kJobs));  // every one reported
}

// The disk full during a save: the agent's settings folder is a small file system of its own
// (a mount in a namespace of the agent's), filled up while the service runs; a change on the
// page then cannot be saved. The log says so, config.json keeps the last good record and the
// polls go on printing.
TEST(DiskFull, ASaveThatCannotBeWrittenIsLoggedAndPollingGoesOn) {
    if (!kp::test::need_display()) GTEST_SKIP() << "no DISPLAY";
    KP_REQUIRE_SPOOLER();
    if (kp::test::run_tool({"unshare", "-m", "true"}) != 0)
        KP_SKIP_OR_FAIL("no mount namespace for a small file system (unshare -m)");
    kp::test::CaptureQueue kitchen("kp_fault_full");
    ASSERT_TRUE(kitchen.ok());
    std::atomic<bool> give_job{false};
    RecordingServer service(jobs_once_given(
        give_job, R"([{"id":8,"payload_data":"Table 2: tea","printer":{"name":"Kitchen"}}])"));

    kp::test::TempDir home;
    const fs::path config_home = home.path() / "config";
    fs::create_directories(config_home);
    const fs::path seed = home.path() / "seed.json";
    std::ofstream(seed) << json{{"domainUrl", service.url()},
                                {"key", "e2e-key-0001"},
                                {"printerName", "POS80"},
                                {"printerMappings", {{"Kitchen", kitchen.name()}}},
                                {"openDrawerAfterPrint", false},
                                {"drawerPin", false}}
                               .dump(2);
    const fs::path page_text = home.path() / "page.txt";
    const fs::path page_script = home.path() / "page.js";
    kp::test::Agent agent(
        home,
        {"CUPS_SERVER=" + std::string(std::getenv("CUPS_SERVER")),
         "KP_TEST_PAGE_TEXT_FILE=" + page_text.string(),
         "KP_TEST_PAGE_SCRIPT_FILE=" + page_script.string()},
        {}, true,
        {"/usr/bin/unshare", "-m", "/bin/sh", "-c",
         "mount -t tmpfs -o size=64k kp-settings \"$0\" && mkdir \"$0/korvana-printer\" && "
         "cp \"$1\" \"$0/korvana-printer/config.json\" && shift && exec \"$@\"",
         config_home.string(), seed.string()});
    ASSERT_TRUE(agent.started());
    // The agent's view of its settings folder.
    const fs::path folder = fs::path("/proc") / std::to_string(agent.pid()) / "root" /
                            config_home.relative_path() / "korvana-printer";
    const fs::path settings = folder / "config.json";

    ASSERT_TRUE(eventually([&] { return count(service, "GET") >= 1; }, 40s)) << agent.output();
    const std::string last_good = kp::test::read_file(settings);
    ASSERT_FALSE(last_good.empty());
    {
        std::ofstream filler(folder / "filler.bin", std::ios::binary);
        const std::string block(4096, 'x');
        while (filler.write(block.data(), block.size()) && filler.flush()) {
        }
    }
    std::ofstream(page_script) << "document.querySelector('[data-role=drawer-toggle]').click();";
    const std::string text =
        kp::test::wait_for_page_text(page_text, {"Could not save the settings"});
    EXPECT_NE(text.find("Could not save the settings"), std::string::npos)
        << text << "\nagent output:\n"
        << agent.output();
    EXPECT_EQ(kp::test::read_file(settings), last_good);
    for (const auto& e : fs::directory_iterator(folder))
        EXPECT_TRUE(e.path().filename() == "config.json" || e.path().filename() == "filler.bin")
            << "left behind: " << e.path();

    give_job = true;
    ASSERT_TRUE(eventually([&] { return !kitchen.captured().empty(); }, 40s)) << agent.output();
    ASSERT_TRUE(eventually([&] { return count(service, "PATCH", "done") >= 1; }, 20s));
    EXPECT_EQ(static_cast<std::size_t>(count(service, "PATCH", "done")), kitchen.captured().size());
    EXPECT_EQ(kp::test::read_file(settings), last_good);
}

// Job-service faults as the running page shows them, one after another in one agent: each
// fault's text appears in the service's status line, the polls go on, and a job sent after
// them prints and is reported.
struct ServiceFault {
    const char* name;
    CannedResponse answer;
    const char* page_says;
};

TEST(RunningPage, ShowsEachJobServiceFaultAndGoesOnPolling) {
    if (!kp::test::need_display()) GTEST_SKIP() << "no DISPLAY";
    KP_REQUIRE_SPOOLER();
    const std::vector<ServiceFault> faults = {
        {"500 with HTML",
         {.status = 500, .body = "<html><body>down</body></html>", .content_type = "text/html"},
         "❌ Poll error (500) - Last check: "},
        {"no JSON",
         {.status = 200, .body = "<html>maintenance</html>", .content_type = "text/html"},
         "❌ Polling error: \"Failed to parse response: "},
        {"connection dropped",
         {.status = 200, .body = "", .content_type = "", .no_answer = false, .drop = true},
         "❌ Polling error: \"Empty reply from server\""},
    };
    kp::test::CaptureQueue kitchen("kp_fault_page");
    ASSERT_TRUE(kitchen.ok());
    std::mutex mutex;
    std::optional<CannedResponse> fault;
    RecordingServer service([&](const RecordedRequest& r) {
        CannedResponse out;
        if (r.method != "GET") return out;
        if (r.target != "/api/print-jobs/pull-multiple") {
            out.body = "[]";
            return out;
        }
        std::lock_guard lock(mutex);
        if (fault) return *fault;
        out.body = R"([{"id":3,"payload_data":"Table 1: bread","printer":{"name":"Kitchen"}}])";
        return out;
    });
    fault = faults.front().answer;

    kp::test::TempDir home;
    const fs::path settings = save_settings(home, service.url(), kitchen.name());
    const fs::path page_text = home.path() / "page.txt";
    kp::test::Agent agent(home, {"CUPS_SERVER=" + std::string(std::getenv("CUPS_SERVER")),
                                 "KP_TEST_PAGE_TEXT_FILE=" + page_text.string()});
    ASSERT_TRUE(agent.started());

    for (const auto& f : faults) {
        {
            std::lock_guard lock(mutex);
            fault = f.answer;
        }
        const int before = count(service, "GET");
        // The first poll after the switch may have left before it: wait for a later one.
        ASSERT_TRUE(eventually([&] { return count(service, "GET") >= before + 2; }, 40s))
            << f.name << ": polling stopped\n"
            << agent.output();
        const std::string text = kp::test::wait_for_page_text(page_text, {f.page_says});
        EXPECT_NE(text.find(f.page_says), std::string::npos) << f.name << "\n" << text;
        EXPECT_TRUE(kitchen.captured().empty()) << f.name;
        EXPECT_EQ(count(service, "PATCH"), 0) << f.name;
    }
    const std::string good = kp::test::read_file(settings);
    {
        std::lock_guard lock(mutex);
        fault.reset();
    }
    ASSERT_TRUE(eventually([&] { return !kitchen.captured().empty(); }, 40s)) << agent.output();
    ASSERT_TRUE(eventually([&] { return count(service, "PATCH", "done") >= 1; }, 20s));
    EXPECT_NE(kp::test::wait_for_page_text(page_text, {"✅ Print completed! "})
                  .find("✅ Print completed! "),
              std::string::npos);
    EXPECT_EQ(kp::test::read_file(settings), good);
}

}  // namespace
