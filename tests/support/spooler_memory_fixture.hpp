#pragma once
// Spoolers of a row's own, a job service that serves tickets for printer "Bar", and an agent over
// a journal file of the row's, for the tests of how the agent reads the spooler's word.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/log.hpp"
#include "journal/job_journal.hpp"
#include "journal_fixture.hpp"
#include "poll/print_agent.hpp"
#include "printer/print_transport.hpp"
#include "recording_server.hpp"
#include "spooler_fixture.hpp"
#include "test_support.hpp"

namespace kp::memory {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Tickets first..first+count-1 for "Bar"; `pad` bytes more each make a larger document.
inline std::string tickets(int first, int count, std::size_t pad = 0) {
    json jobs = json::array();
    for (int i = first; i < first + count; ++i)
        jobs.push_back({{"id", i},
                        {"payload_data", "ticket " + std::to_string(i) + std::string(pad, '.')},
                        {"printer", {{"name", "Bar"}}}});
    return jobs.dump();
}

inline std::vector<std::string> documents(int first, int count, std::size_t pad = 0) {
    std::vector<std::string> out;
    for (int i = first; i < first + count; ++i)
        out.push_back(text_print_document("ticket " + std::to_string(i) + std::string(pad, '.')));
    return out;
}

inline std::string said(const test::StdoutCapture& out) {
    std::string text;
    for (const auto& line : out.lines()) text += line + "\n";
    return text;
}

// What reached the device: one connection per job, `count` of them (each within a minute).
inline std::vector<std::string> received(test::TcpPrinter& printer, std::size_t count) {
    std::vector<std::string> got;
    while (got.size() < count) {
        auto doc = printer.receive(60s);
        if (doc == "<no connection>") break;
        got.push_back(std::move(doc));
    }
    return got;
}

class SpoolerMemory : public ::testing::Test {
  protected:
    void SetUp() override {
        KP_REQUIRE_SPOOLER();
        clear_log_for_tests();
    }
    // A spooler with these settings, which the test's clients and agents use.
    void own_spooler(std::vector<std::string> conf, std::filesystem::path clock_file = {}) {
        spooler_.emplace(std::move(conf), std::move(clock_file));
        ASSERT_TRUE(spooler_->ok());
        cups_server_.emplace("CUPS_SERVER", spooler_->socket());
        cups_root_.emplace("CUPS_SERVERROOT", spooler_->root().string());
    }
    // The agent has ended every delivery and the spooler holds no job that has not ended:
    // nothing can print any more, so a copy not at the device yet never comes.
    bool all_ended() const {
        return journal_ && journal_->open_deliveries().empty() && test::spooler_jobs() == 0;
    }
    // Any copy beyond those received, once all_ended() holds (the connections already made).
    std::string more(test::TcpPrinter& printer) const {
        EXPECT_TRUE(all_ended());
        return printer.receive(0s);
    }
    // With the printer switched on, the agent polls until the tickets first..first+count-1 are
    // reported done: each reaches the printer once, in order, none is reported failed, and
    // once all has ended nothing more comes.
    void expect_each_printed_once(PrintAgent& a, const test::RecordingServer& service,
                                  test::TcpPrinter& printer, int first, int count,
                                  const test::StdoutCapture& out,
                                  std::chrono::seconds limit = 45s) {
        std::atomic<bool> reported{false};
        auto polls = std::async(std::launch::async, [&] {
            reported = test::poll_until(
                a, service.url(),
                [&] { return test::reports_with(a, service, "done") == std::size_t(count); },
                limit);
        });
        const auto got = received(printer, static_cast<std::size_t>(count));
        polls.get();
        EXPECT_TRUE(reported) << said(out);
        EXPECT_EQ(got, documents(first, count));
        EXPECT_EQ(test::reports_with(a, service, "failed"), 0u);
        EXPECT_TRUE(test::poll_until(a, service.url(), [&] { return all_ended(); }));
        EXPECT_EQ(more(printer), "<no connection>");
    }
    // The agent polls until it has seen ticket 1 processing and ticket 2 queued; then the
    // spooler is killed and comes back without its jobs (its state unsaved).
    void crash_once_both_are_seen(PrintAgent& a, const std::string& url,
                                  const test::StdoutCapture& out) {
        ASSERT_TRUE(test::poll_until(a, url, [&] {
            auto open = journal_->open_deliveries();
            return open.size() == 2 && open[0].seen == SpoolSeen::Processing &&
                   open[1].seen == SpoolSeen::Queued;
        })) << said(out);
        spooler_->stop(SIGKILL);
        spooler_->remove_jobs();
        spooler_->start();
        ASSERT_TRUE(spooler_->ok());
    }
    // How many requests of this operation the spooler has logged (with AccessLogLevel all).
    std::size_t logged(std::string_view operation) const {
        std::size_t n = 0;
        std::istringstream lines(test::read_file(spooler_->root() / "log" / "access_log"));
        for (std::string line; std::getline(lines, line);)
            n += line.find(operation) != std::string::npos;
        return n;
    }
    static AgentOptions options() {
        AgentOptions options;
        options.settle_wait = 500ms;
        return options;
    }
    std::unique_ptr<PrintAgent> agent(AgentOptions options = SpoolerMemory::options()) {
        std::vector<std::string> notes;
        auto journal = JobJournal::open(journal_file_.string(), notes);
        journal_ = journal.get();
        return std::make_unique<PrintAgent>(std::move(journal), options);
    }

    test::TempDir tmp_;
    test::ScopedEnv config_home_{"XDG_CONFIG_HOME", (tmp_.path() / "cfg").string()};
    test::ScopedEnv data_home_{"XDG_DATA_HOME", (tmp_.path() / "data").string()};
    test::TempDir print_temp_;
    test::ScopedEnv tmpdir_{"TMPDIR", print_temp_.str()};
    std::filesystem::path journal_file_ = tmp_.path() / "journal.sqlite3";
    JobJournal* journal_ = nullptr;  // the agent's, while it lives
    std::optional<test::OwnSpooler> spooler_;
    std::optional<test::ScopedEnv> cups_server_;
    std::optional<test::ScopedEnv> cups_root_;
};

inline std::size_t lines_with(const test::StdoutCapture& out, std::string_view text) {
    std::size_t n = 0;
    for (const auto& line : out.lines()) n += line.find(text) != std::string::npos;
    return n;
}

}  // namespace kp::memory
