#pragma once
// The journal's work beside the poll: status reports leave the outbox on a thread of their own,
// each under the client's short bound, so a job service that does not answer never holds
// printing; and finished jobs are pruned there in small steps, never inside a poll.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "base/clock.hpp"
#include "job_service/job_service_client.hpp"
#include "journal/job_journal.hpp"

namespace kp {

// When a report that did not go through is tried again: 3 s, doubling, at most 5 minutes.
SystemTime next_report_try(SystemTime now, int attempts);

struct ReportPolicy {
    std::chrono::milliseconds retry_for{std::chrono::hours(24)};  // then a report is dropped
    std::chrono::milliseconds keep_finished{std::chrono::hours(24 * 7)};
};

class ReportSender {
  public:
    ReportSender(JobJournal& journal, ReportPolicy policy = {});
    ~ReportSender();
    ReportSender(const ReportSender&) = delete;
    ReportSender& operator=(const ReportSender&) = delete;

    // A poll names its service: the due reports go there from now on, beside the caller.
    void send_due(const JobServiceClient& service);
    // A report entered the outbox: it goes to the service last named, beside the caller.
    void report_queued();

    // Waits until every pass asked for so far has ended, at most `limit`; false when the limit
    // ran out first.
    bool settled(std::chrono::milliseconds limit);

    // Ends the pass under way after the report it is sending, and joins the thread.
    void stop();

  private:
    void ask(const JobServiceClient* service);
    void loop();
    void send(const JobServiceClient& service);
    void prune();

    JobJournal& journal_;
    const ReportPolicy policy_;

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::optional<JobServiceClient> service_;
    bool asked_ = false;
    bool busy_ = false;
    bool stopping_ = false;
    std::optional<SteadyTime> next_prune_;  // none: soon after the first poll
    std::thread thread_;
};

}  // namespace kp
