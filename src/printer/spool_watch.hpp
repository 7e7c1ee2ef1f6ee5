#pragma once
// A print counts as printed only once the spooler has handed its job to the device. The watch
// carries what the print running on a thread needs for that: its bound, where to record the
// spooler's job id, and whether a failure left the job unprinted (so it may be tried again).
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "platform/printers.hpp"

namespace kp {

// The bound of a print that runs without a watch (commands, test prints).
inline constexpr std::chrono::seconds kDefaultSpoolBound{30};

class SpoolWatch {
  public:
    explicit SpoolWatch(std::chrono::steady_clock::time_point deadline) : deadline_(deadline) {}

    std::chrono::steady_clock::time_point deadline() const { return deadline_; }

    // Called on the printing thread with each job the spooler creates for this print (false:
    // it could not be recorded, so the job is cancelled before its document goes out), and
    // before the print cancels a job whose document did not reach the spooler whole (false:
    // the cancel is held back).
    std::function<bool(int job_id)> job_created;
    std::function<bool(int job_id)> job_cancelling;
    // When set, the spooler job's name: the journal tells the agent's jobs by it.
    std::string job_name;

    // Set before the print: the transport returns once the spooler has the whole document, and
    // the caller follows the job (from job_created) itself, so several jobs can be in the queue.
    bool defer_completion = false;

    // The print failed without the device receiving the job: the printer is off, the queue
    // stopped, the spooler unreachable or at a limit of its jobs, or the bound ran out and the
    // job was cancelled.
    void not_handed_over(std::string reason);
    bool was_not_handed_over() const { return not_handed_over_.load(); }
    std::string reason() const;
    // What kind of failure the spooler gave the submission, when it gave one.
    void spool_failed(platform::SpoolErrorKind kind);
    std::optional<platform::SpoolErrorKind> spool_error() const;

  private:
    std::chrono::steady_clock::time_point deadline_;
    std::atomic<bool> not_handed_over_{false};
    mutable std::mutex mutex_;
    std::string reason_;
    std::optional<platform::SpoolErrorKind> spool_error_;
};

// The watch of the print running on this thread; none outside a watched print.
std::shared_ptr<SpoolWatch> current_spool_watch();

// Installs a watch for the scope (on the thread that prints).
class ScopedSpoolWatch {
  public:
    explicit ScopedSpoolWatch(std::shared_ptr<SpoolWatch> watch);
    ~ScopedSpoolWatch();
    ScopedSpoolWatch(const ScopedSpoolWatch&) = delete;
    ScopedSpoolWatch& operator=(const ScopedSpoolWatch&) = delete;

  private:
    std::shared_ptr<SpoolWatch> previous_;
};

// Where a job that is already in the spooler ended up.
struct SpoolOutcome {
    enum Kind { Printed, NotPrinted, Failed } kind = Printed;
    std::string reason;  // for NotPrinted and Failed
    platform::SpoolErrorKind error = platform::SpoolErrorKind::Other;
};

// Waits until the spooler reports the job completed, cancelling it when the queue stops or the
// deadline passes first (NotPrinted: the device never took it). Failed: the spooler aborted it,
// or could not be asked until the deadline (whether it printed is unknown then).
SpoolOutcome await_spool_job(std::string_view queue, int job_id,
                             std::chrono::steady_clock::time_point deadline);

enum class SpoolKind { Raw, Pdf };

// Submits the file and waits until the spooler reports its job completed, within the watch's
// bound (or the default one). A job still waiting when the bound runs out, or sitting in a
// queue that stopped, is cancelled so it cannot print later. The error is the spooler's text.
platform::SpoolStatus spool_and_await(SpoolKind kind, std::string_view queue,
                                      const std::string& path, std::string_view title);

}  // namespace kp
