#pragma once
// What the tests of the journal and of the report sender share: settings as the page saves
// them (the given printer mappings, the drawer off unless asked for), written to the settings
// folder the environment names, the status reports a job service received, and agents over a
// journal on clocks of the test's own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sqlite3.h>
#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "core/config_store.hpp"
#include "core/log.hpp"
#include "journal/job_journal.hpp"
#include "poll/print_agent.hpp"
#include "recording_server.hpp"
#include "test_support.hpp"

namespace kp::test {

// A journal file as the release before journal names wrote it (schema 6), with the rows
// `rows` inserts: what a journal of an earlier release looks like when the agent opens it.
inline void write_schema6_journal(const std::filesystem::path& file, const std::string& rows = {}) {
    const std::string sql =
        read_file(std::string(KP_TEST_FIXTURES) + "/journal/schema6.sql") + rows;
    std::filesystem::create_directories(file.parent_path());
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
    const std::string why = error ? error : "";
    sqlite3_free(error);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << why;
}

inline void write_mapped_settings(nlohmann::json mappings, bool open_drawer = false,
                                  bool drawer_pin = false) {
    Config c;
    c.domainUrl = "http://elsewhere.invalid";
    c.key = "k";
    c.printerMappings = std::move(mappings);
    c.openDrawerAfterPrint = open_drawer;
    c.drawerPin = drawer_pin;
    auto path = config_file_path();
    ASSERT_TRUE(path) << path.error();
    ASSERT_TRUE(write_config_file(*path, c));
}

// Each PATCH as "<target> <body>", in the order they came, once the reports the agent's polls
// so far handed to the sender beside them have gone out.
inline std::vector<std::string> status_reports(PrintAgent& agent, const RecordingServer& service) {
    EXPECT_TRUE(agent.reports_settled(std::chrono::seconds(60)));
    std::vector<std::string> out;
    for (const auto& r : service.requests())
        if (r.method == "PATCH") out.push_back(r.target + " " + r.body);
    return out;
}

// A job service that serves each listed answer once, in order of the pulls; later pulls get
// 204. Reports are taken.
inline RecordingServer serving(std::vector<std::string> answers) {
    auto left = std::make_shared<std::vector<std::string>>(std::move(answers));
    auto mutex = std::make_shared<std::mutex>();
    return RecordingServer([left, mutex](const RecordedRequest& r) {
        CannedResponse out;
        if (r.method != "GET") return out;
        std::lock_guard lock(*mutex);
        if (left->empty()) {
            out.status = 204;
        } else {
            out.body = left->front();
            left->erase(left->begin());
        }
        return out;
    });
}

// Polls (each waiting briefly for what it handed over) until `done` holds, at most `limit`.
template <class Done>
bool poll_until(PrintAgent& agent, const std::string& url, Done done,
                std::chrono::seconds limit = std::chrono::seconds(45)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        (void)agent.poll(url, "k");
        if (done()) return true;
    }
    return done();
}

// How many of the reports sent so far carry that status.
inline std::size_t reports_with(PrintAgent& agent, const RecordingServer& service,
                                std::string_view status) {
    const std::string wanted = "\"status\":\"" + std::string(status) + "\"";
    std::size_t n = 0;
    for (const auto& r : status_reports(agent, service)) n += r.find(wanted) != std::string::npos;
    return n;
}

// A wall clock of the test's own.
class Journal : public ::testing::Test {
  protected:
    void SetUp() override {
        clear_log_for_tests();
        set_clock_for_tests([this] { return now_; });
    }
    void TearDown() override { set_clock_for_tests(nullptr); }

    void write_settings(nlohmann::json mappings) { write_mapped_settings(std::move(mappings)); }

    // Every printer is there; text prints are counted per printer.
    AgentOptions counting() {
        AgentOptions o;
        o.available = [](std::string_view) -> Result<bool> { return true; };
        o.paths.text = [this](const std::string& printer, std::string_view text) -> Status {
            printed_.push_back(printer + ":" + std::string(text));
            return {};
        };
        o.paths.drawer = [](const std::string&, bool) -> Status { return {}; };
        return o;
    }

    SystemTime now_ = SystemTime(std::chrono::milliseconds(1767323045120));
    std::vector<std::string> printed_;
    TempDir tmp_;
    ScopedEnv config_home_{"XDG_CONFIG_HOME", (tmp_.path() / "cfg").string()};
    ScopedEnv data_home_{"XDG_DATA_HOME", (tmp_.path() / "data").string()};
};

// A wall clock and a monotonic clock of the test's own, moved together or apart.
class LongRun : public ::testing::Test {
  protected:
    void SetUp() override {
        clear_log_for_tests();
        set_clock_for_tests([this] {
            std::lock_guard lock(clock_mutex_);
            return wall_;
        });
        set_steady_clock_for_tests([this] {
            std::lock_guard lock(clock_mutex_);
            return steady_;
        });
    }
    void TearDown() override {
        set_steady_clock_for_tests(nullptr);
        set_clock_for_tests(nullptr);
    }
    void advance(std::chrono::milliseconds by) {
        std::lock_guard lock(clock_mutex_);
        wall_ += by;
        steady_ += by;
    }
    void jump_wall(std::chrono::milliseconds by) {
        std::lock_guard lock(clock_mutex_);
        wall_ += by;
    }

    // Members, not free functions: the free serving() above takes answers of another kind.
    static nlohmann::json ticket(int id, const std::string& text,
                                 const std::string& kitchen = "Kitchen") {
        return nlohmann::json{{"id", id}, {"payload_data", text}, {"printer", {{"name", kitchen}}}};
    }
    // Serves each answer once, in order of the pulls; later pulls get 204. Reports get `report`.
    static RecordingServer::Handler serving(std::vector<nlohmann::json> answers,
                                            std::function<CannedResponse()> report = {}) {
        auto pulls = std::make_shared<std::atomic<std::size_t>>(0);
        return [answers = std::move(answers), pulls, report](const RecordedRequest& r) {
            CannedResponse out;
            if (r.method != "GET") return report ? report() : out;
            const std::size_t n = (*pulls)++;
            if (n < answers.size())
                out.body = answers[n].dump();
            else
                out.status = 204;
            return out;
        };
    }

    // Every printer is there unless `off`; text prints are counted per printer.
    AgentOptions counting() {
        AgentOptions o;
        o.available = [this](std::string_view) -> Result<bool> { return !off_; };
        o.paths.text = [this](const std::string& printer, std::string_view text) -> Status {
            std::lock_guard lock(printed_mutex_);
            printed_.push_back(printer + ":" + std::string(text));
            return {};
        };
        o.paths.drawer = [](const std::string&, bool) -> Status { return {}; };
        return o;
    }
    // One poll, and the reports it handed on sent.
    Result<nlohmann::json> poll(const RecordingServer& service, PrintAgent& agent) {
        auto reply = agent.poll(service.url(), "k");
        EXPECT_TRUE(agent.reports_settled(std::chrono::seconds(60)));
        return reply;
    }
    // An agent over the journal, with the test's own options.
    std::unique_ptr<PrintAgent> agent_over(std::unique_ptr<JobJournal> journal) {
        return std::make_unique<PrintAgent>(std::move(journal), counting());
    }
    std::vector<std::string> printed() {
        std::lock_guard lock(printed_mutex_);
        return printed_;
    }

    std::mutex clock_mutex_;
    SystemTime wall_ = SystemTime(std::chrono::milliseconds(1767323045120));
    SteadyTime steady_ = SteadyTime(std::chrono::hours(1000));
    std::atomic<bool> off_{false};
    std::mutex printed_mutex_;
    std::vector<std::string> printed_;
    TempDir tmp_;
    ScopedEnv config_home_{"XDG_CONFIG_HOME", (tmp_.path() / "cfg").string()};
    ScopedEnv data_home_{"XDG_DATA_HOME", (tmp_.path() / "data").string()};
    std::filesystem::path file_ = tmp_.path() / "data" / "korvana-printer" / "journal.sqlite3";
};

}  // namespace kp::test
