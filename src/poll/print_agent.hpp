#pragma once
// The print agent: built once at start-up, it owns everything the polls share across polls (the
// job journal, the report sender, the printers' lanes, the items of routed jobs, the poll lock,
// the settings last shown), and runs each poll of the job service: pull the pending jobs,
// commit them to the journal before anything prints, route them, hand them to the printers,
// report each print beside the poll and answer with a summary.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "job_service/job_service_client.hpp"
#include "journal/job_journal.hpp"
#include "poll/poll_settings.hpp"
#include "printer/printer_queries.hpp"
#include "printing/content_dispatch.hpp"
#include "printing/deliveries.hpp"
#include "printing/poll_tally.hpp"
#include "reports/report_sender.hpp"
#include "routing/job_routing.hpp"

namespace kp {

// What the agent uses of the outside world; the defaults are the real ones and the real limits.
struct AgentOptions {
    JobServiceLimits service;
    // How long a poll waits at most for the tickets it handed to the spooler, counted from its
    // start.
    std::chrono::milliseconds settle_wait{std::chrono::seconds(2)};
    AvailabilityCheck available = [](std::string_view p) { return check_printer_availability(p); };
    PrintPaths paths = PrintPaths::standard();
    // A delivery still unprinted this long after its job arrived expires.
    std::chrono::milliseconds expiry{std::chrono::minutes(15)};
    ReportPolicy reports;
};

class PrintAgent {
  public:
    // The journal is the one in the agent's data folder, opened at the first poll (the start
    // takes the one-agent-per-user lock before that); problems with the file are logged and
    // leave a journal in memory.
    explicit PrintAgent(AgentOptions options = {});
    // Over a journal of the caller's.
    PrintAgent(std::unique_ptr<JobJournal> journal, AgentOptions options = {});
    ~PrintAgent();
    PrintAgent(const PrintAgent&) = delete;
    PrintAgent& operator=(const PrintAgent&) = delete;

    // One poll. Resolves with the reply object, or rejects with a plain text (no answer, an
    // answer that is not a job array, no settings folder). A call while another poll runs
    // neither pulls nor prints, and says so.
    Result<nlohmann::json> poll(const std::string& domain_url, const std::string& key);

    // The page was loaded again and lists nothing: the next poll's reply lists every ticket
    // that waits, not only those whose reason changed.
    void page_loaded();

    // Waits until the reports handed to the sender so far have gone out or been put off, at most
    // `limit`; false when the limit ran out first. Quitting waits for this a short while.
    bool reports_settled(std::chrono::milliseconds limit);

    // At quit, in this order: waits for a running poll, ends the printers' lanes once they have
    // handed over the ticket they are sending, gives the reports a short while, stops the
    // sender and closes the journal. No poll runs after it.
    void stop();

  private:
    void open_journal();
    void admit(const nlohmann::json& jobs, PollTally& tally);
    void run_journal(const JobServiceClient& service, const Config* settings,
                     const std::string& problem, bool list_waiting, PollTally& tally,
                     std::chrono::steady_clock::time_point started);
    void list_all_waiting(PollTally& tally);
    void route_waiting_jobs(const Config& settings, PollTally& tally);
    BatchMap open_batches(const std::vector<JournalDelivery>& open);
    void log_journal_notes();

    const AgentOptions options_;
    std::mutex poll_mutex_;  // one poll at a time: a second would pull and print the same jobs
    bool stopped_ = false;
    std::atomic<bool> page_reloaded_{false};
    PollSettings settings_;
    // Items of the jobs this agent has routed, so waiting jobs are not routed (and logged) again
    // on every poll; after a restart they are routed once more from the journal.
    std::map<std::int64_t, PrintJobBatchItem> items_;
    // Stopped in the reverse order of their making: lanes, sender, journal.
    std::unique_ptr<JobJournal> journal_;
    std::unique_ptr<ReportSender> sender_;
    std::unique_ptr<Deliveries> deliveries_;
};

}  // namespace kp
