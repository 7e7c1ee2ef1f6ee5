#pragma once
// The local print spooler: queues named like the printers, raw and PDF jobs, queue facts.
// On Linux this is CUPS (whatever server libcups picks, CUPS_SERVER included).
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace kp::platform {

enum class SpoolErrorKind {
    Unreachable,   // the spooler could not be reached at all
    NoSuchQueue,   // no queue of that name
    NotAccepting,  // the queue refuses jobs
    Forbidden,     // the spooler denied access
    BadName,       // the name cannot name a queue
    // The spooler cannot take a job now: it holds as many as it may (MaxJobs, a queue's or a
    // user's quota), is busy or out of service for a while. Nothing of the job was taken. For a
    // subscription: the spooler holds as many as it may (MaxSubscriptions).
    AtLimit,
    // The spooler does not know the subscription (its lease ran out or the spooler lost it).
    NoSuchSubscription,
    // A job was made and its document sent, but the spooler never answered for it (it went
    // away meanwhile): the job may hold the whole document.
    Unanswered,
    // The spooler refused the job's document and the job was found cancelled: someone had
    // cancelled it meanwhile.
    JobCanceled,
    Other,
};

struct SpoolError {
    SpoolErrorKind kind = SpoolErrorKind::Other;
    std::string text;  // the spooler's own wording
};

template <class T>
using SpoolResult = std::expected<T, SpoolError>;
using SpoolStatus = std::expected<void, SpoolError>;

// Whether the spooler can use the text as a queue name at all.
bool is_usable_queue_name(std::string_view name);

// What the caller learns of the job while it is submitted, so it can record it where a crash
// cannot lose it.
struct SpoolJobHooks {
    // The spooler's job id, once the job exists and before its document is sent; false: the
    // caller could not record it, so the job is cancelled at once and nothing is sent.
    std::function<bool(int job_id)> created;
    // The document did not reach the spooler whole: the job is about to be cancelled by the
    // submitter itself (called before the cancel goes out; false holds the cancel back).
    std::function<bool(int job_id)> cancelling;
};

// Submits the file unchanged to the queue. Success means the spooler has accepted the whole
// document as the job whose id it returns (0: an empty document, which makes no job). A
// document the spooler refuses for its limits (its spool disk full, LimitRequestBody, busy) is
// AtLimit, like a job it refuses for them; one it refuses for anything else is Other, with the
// spooler's text (its queue is there: the job was made in it); one whose job is found cancelled
// after the refusal, whatever the refusal, is JobCanceled; one it took no answer for is
// Unanswered, and its job is left for the caller to ask after. The job keeps no time limit of
// the spooler's own: only the caller ends it.
SpoolResult<int> submit_raw_file(std::string_view queue, const std::string& path,
                                 std::string_view title, const SpoolJobHooks& hooks = {});
// Submits a PDF file; the queue's own filters turn it into what the printer speaks.
SpoolResult<int> submit_pdf_file(std::string_view queue, const std::string& path,
                                 std::string_view title, const SpoolJobHooks& hooks = {});

// Where a submitted job stands. Completed means the spooler handed it to the device; Gone means
// the spooler no longer knows the id.
enum class SpoolJobState { Pending, Held, Processing, Stopped, Canceled, Aborted, Completed, Gone };

SpoolResult<SpoolJobState> spool_job_state(int job_id);

// A job's state with the name it was submitted under (empty when it is Gone).
struct SpoolJobFacts {
    SpoolJobState state = SpoolJobState::Gone;
    std::string name;
    // The spooler still waits for the job's document: it cannot print until that arrives.
    bool incomplete = false;
    // The spooler holds the job without any document and waits for none (as after its own
    // crash): it can never print it.
    bool unprintable = false;
    // The spooler began to process it once: the device may have taken some of it.
    bool processed = false;
};
// Asks about several jobs over one connection, one answer per id in order (a long list in as
// few requests as the spooler allows). Fails as a whole only when the spooler cannot be
// reached; a job it cannot tell about is that job's error.
SpoolResult<std::vector<SpoolResult<SpoolJobFacts>>> spool_job_facts(const std::vector<int>& ids);
// Cancels one job. A job that has already ended is not cancelled, and says nothing of how it
// ended: that counts as done too.
SpoolStatus cancel_spool_job(int job_id);

struct QueueInfo {
    std::string name;  // as the spooler spells it
    bool accepting_jobs = false;
    std::optional<bool> shared;  // none when the spooler did not say
    // The spooler stopped the queue (often by itself, when its device failed).
    bool stopped = false;
    std::string state_message;
};

// The names of all queues, in the spooler's order. Fails only when it cannot be asked.
Result<std::vector<std::string>> list_queue_names();
SpoolResult<QueueInfo> queue_info(std::string_view queue);
// Cancels every job of the queue that has not completed (pending, held, printing, stopped).
SpoolStatus cancel_queue_jobs(std::string_view queue);

// What the spooler's settings say of what it keeps, read at once. Each is none when the spooler
// shows its settings only to administrators (the settings file is not readable here and the
// spooler refuses to send it), or the setting is not one this can read.
struct SpoolerSettings {
    // Whether it keeps a job once it has ended (its PreserveJobHistory), so that a job can still
    // be asked about after it printed.
    std::optional<bool> keeps_job_history;
    // How many notifications it keeps of each subscription (its MaxEvents).
    std::optional<int> max_events;
};
SpoolResult<SpoolerSettings> spooler_settings();

// A subscription to the spooler's job events, read by asking (the spooler keeps the latest
// events of each subscription, MaxEvents of them, in memory only).
struct SpoolSubscription {
    int id = 0;
    // How long it lasts unless renewed, as the spooler granted it (0: until cancelled); none
    // when the spooler did not say.
    std::optional<std::chrono::seconds> lease;
    // The spooler's clock (seconds since 1970) once it had granted the lease: the spooler ends
    // a lease by its own clock, which need not be the agent's. None when it did not say.
    std::optional<std::int64_t> spooler_time;
};

// Subscribes, as the agent's user, to the completion of every job on every queue of the
// spooler (one event per job, with the state it ended in: completed, canceled, aborted) and to
// the spooler's own starts and reloads. `owner` marks it as made for one journal, so that a
// later start can find what it left behind. Lease 0 asks for no end.
SpoolResult<SpoolSubscription> create_spool_subscription(std::chrono::seconds lease,
                                                         std::string_view owner = {});
// The ids of this user's subscriptions marked with `owner`.
SpoolResult<std::vector<int>> owned_spool_subscriptions(std::string_view owner);
// This user's subscriptions, whoever made them, with the mark each carries (empty: none).
struct MarkedSpoolSubscription {
    int id = 0;
    std::string mark;
};
SpoolResult<std::vector<MarkedSpoolSubscription>> my_spool_subscriptions();
// Starts the subscription's lease again: the lease the spooler granted and its clock then.
SpoolResult<SpoolSubscription> renew_spool_subscription(int subscription_id,
                                                        std::chrono::seconds lease);
// Ends a subscription; one the spooler no longer has counts as ended.
SpoolStatus cancel_spool_subscription(int subscription_id);

struct SpoolEvent {
    int sequence = 0;   // numbered by the spooler, one up per event of the subscription
    std::string event;  // "job-completed", "server-started", "server-restarted"
    int job_id = 0;
    std::string job_name;
    SpoolJobState state = SpoolJobState::Gone;
    std::vector<std::string> state_reasons;  // "job-completed-successfully", ...
    std::int64_t time = 0;                   // when it happened, in seconds since 1970
    std::string user_data;                   // the mark its subscription was made with
};

// What a reader keeps of the last event it took, so that the next read goes on after it.
// The default mark takes whatever events the spooler still has. A mark with a sequence and no
// event is one whose event the spooler no longer has (it reloaded or started anew): the next
// events must be numbered above it, or the spooler numbers anew.
struct SpoolEventMark {
    int sequence = 0;   // 0: no event taken
    std::string event;  // empty: the event itself is gone
    int job_id = 0;
    std::string job_name;
    std::int64_t time = 0;
    bool operator==(const SpoolEventMark&) const = default;
};
SpoolEventMark mark_of(const SpoolEvent& event);

struct SpoolEvents {
    std::vector<SpoolEvent> events;  // those after the mark, oldest first
    // Events after the mark are lost: the spooler dropped its oldest ones to keep no more than
    // MaxEvents, or it reloaded or restarted, which drops them all. What became of the jobs
    // must be asked of the jobs.
    bool missed = false;
    // The spooler numbers its events again from below the mark: it started anew after a crash,
    // and lost what it had not saved (jobs among it).
    bool restarted = false;
    SpoolEventMark next;  // where the following read goes on from
    // The spooler's clock when it answered (seconds since 1970); none when it did not say.
    std::optional<std::int64_t> spooler_time;
};

// The subscription's events after the mark, over one connection. NoSuchSubscription means the
// spooler no longer has it (subscribe again); any other error that it could not be asked now.
SpoolResult<SpoolEvents> read_spool_events(int subscription_id, const SpoolEventMark& after);

}  // namespace kp::platform
