#pragma once
// The local print spooler: queues named like the printers, raw and PDF jobs, queue facts.
// On Linux this is CUPS (whatever server libcups picks, CUPS_SERVER included).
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
    // user's quota), is busy or out of service for a while. Nothing of the job was taken.
    AtLimit,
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

// Called with the spooler's job id once the job exists and before its document is sent, so
// the caller can record it where a crash cannot lose it.
using SpoolJobCreated = std::function<void(int job_id)>;

// Submits the file unchanged to the queue. Success means the spooler has accepted the whole
// document as the job whose id it returns (0: an empty document, which makes no job).
SpoolResult<int> submit_raw_file(std::string_view queue, const std::string& path,
                                 std::string_view title, const SpoolJobCreated& created = {});
// Submits a PDF file; the queue's own filters turn it into what the printer speaks.
SpoolResult<int> submit_pdf_file(std::string_view queue, const std::string& path,
                                 std::string_view title, const SpoolJobCreated& created = {});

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
};
// Asks about several jobs over one connection, one answer per id in order. Fails as a whole
// only when the spooler cannot be reached; a job it cannot tell about is that job's error.
SpoolResult<std::vector<SpoolResult<SpoolJobFacts>>> spool_job_facts(const std::vector<int>& ids);
// Cancels one job; a job that has already ended counts as cancelled.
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

}  // namespace kp::platform
