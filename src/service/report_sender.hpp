#pragma once
// The journal's work beside the poll: status reports leave the outbox on a thread of their own,
// each under a short bound, so a job service that does not answer never holds printing; and
// finished jobs are pruned there in small steps, never inside a poll.
#include <chrono>
#include <string>

#include "base/clock.hpp"
#include "service/job_journal.hpp"

namespace kp {

// Where a journal's reports go, and for how long they are tried.
struct ReportTarget {
    std::string base_url;  // the job service, without trailing "/"
    std::string key;
    std::chrono::milliseconds report_limit{std::chrono::seconds(5)};  // each report's exchange
    std::chrono::milliseconds retry_for{std::chrono::hours(24)};      // then it is dropped
    std::chrono::milliseconds keep_finished{std::chrono::hours(24 * 7)};
};

// Sends the reports due in the journal and prunes it, beside the caller: returns at once. The
// journal may be closed at any time; its pass ends first.
void send_reports_beside(JobJournal& journal, const ReportTarget& target);

// Tests: waits (bounded) until every pass asked for so far has ended; false when the limit ran
// out first.
bool reports_settled_for_tests(std::chrono::milliseconds limit = std::chrono::seconds(60));
// Tests: a child process forked from a test that sent reports starts a sender of its own.
void restart_report_sender_for_tests();

}  // namespace kp
