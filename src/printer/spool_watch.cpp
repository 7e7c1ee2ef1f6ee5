/*
 * Hands a file to the spooler and waits until the job completes, fails or runs out of time. A
 * per-thread SpoolWatch, when installed, supplies the deadline, job hooks and job name, and
 * records why a print did not go through. ScopedSpoolWatch installs a watch for the current thread
 * and restores the previous one on destruction, so nested scopes stack. spool_and_await checks the
 * deadline, submits the file and, unless the watch defers completion, polls through
 * await_spool_job. Outcomes split into printed, NotPrinted (the job did not print, recorded on the
 * watch) and Failed (whether it printed is unknown).
 */
#include "printer/spool_watch.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <optional>
#include <thread>
#include <utility>

namespace kp {

namespace {

using platform::SpoolError;
using platform::SpoolErrorKind;
using platform::SpoolJobState;

// Each thread sees only the watch installed on it by ScopedSpoolWatch; it is empty when none is.
thread_local std::shared_ptr<SpoolWatch> t_watch;

// Kinds that mean the spooler or the queue cannot take the job now, rather than a bad job.
bool is_transient(SpoolErrorKind kind) {
    return kind == SpoolErrorKind::Unreachable || kind == SpoolErrorKind::NotAccepting ||
           kind == SpoolErrorKind::AtLimit;
}

// Records the reason on the watch, if there is one, before building the error.
platform::SpoolStatus not_printed(SpoolWatch* watch, SpoolErrorKind kind, std::string text) {
    if (watch) watch->not_handed_over(text);
    return std::unexpected(SpoolError{kind, std::move(text)});
}

}  // namespace

// A later call replaces the earlier reason; the flag stays set once raised.
void SpoolWatch::not_handed_over(std::string reason) {
    std::lock_guard lock(mutex_);
    reason_ = std::move(reason);
    not_handed_over_ = true;
}

std::string SpoolWatch::reason() const {
    std::lock_guard lock(mutex_);
    return reason_;
}

// Keeps only the most recent submit error kind.
void SpoolWatch::spool_failed(platform::SpoolErrorKind kind) {
    std::lock_guard lock(mutex_);
    spool_error_ = kind;
}

std::optional<platform::SpoolErrorKind> SpoolWatch::spool_error() const {
    std::lock_guard lock(mutex_);
    return spool_error_;
}

std::shared_ptr<SpoolWatch> current_spool_watch() {
    return t_watch;
}

// Swaps the new watch in and keeps the old one, which the destructor puts back.
ScopedSpoolWatch::ScopedSpoolWatch(std::shared_ptr<SpoolWatch> watch)
    : previous_(std::exchange(t_watch, std::move(watch))) {}

ScopedSpoolWatch::~ScopedSpoolWatch() {
    t_watch = std::move(previous_);
}

SpoolOutcome await_spool_job(std::string_view queue, int job,
                             std::chrono::steady_clock::time_point deadline) {
    // The kind defaults to Other; only the stopped-queue case passes NotAccepting.
    auto not_printed = [](std::string why, SpoolErrorKind kind = SpoolErrorKind::Other) {
        return SpoolOutcome{SpoolOutcome::NotPrinted, std::move(why), kind};
    };
    // The pause doubles each round up to 100 ms: 5, 10, 20, 40, 80, 100, 100 and so on.
    auto pause = std::chrono::milliseconds(5);
    for (;;) {
        auto state = platform::spool_job_state(job);
        if (!state) {
            // A spooler that cannot be asked may still print the job: asked again until the
            // deadline, and never taken for "not printed".
            if (std::chrono::steady_clock::now() >= deadline)
                return {SpoolOutcome::Failed,
                        fmt::format("The spooler could not be asked whether print job {} "
                                    "printed: {}",
                                    job, state.error().text),
                        state.error().kind};
            std::this_thread::sleep_until(
                std::min(deadline, std::chrono::steady_clock::now() + pause));
            pause = std::min(pause * 2, std::chrono::milliseconds(100));
            continue;
        }
        switch (*state) {
            case SpoolJobState::Completed:
                return {};
            case SpoolJobState::Canceled:
                // A cancelled job is NotPrinted, while an aborted one is reported as Failed,
                // leaving open whether it printed.
                return not_printed(fmt::format("Print job {} was cancelled in the spooler", job));
            case SpoolJobState::Aborted:
                return {SpoolOutcome::Failed,
                        fmt::format("Print job {} was aborted by the spooler", job),
                        SpoolErrorKind::Other};
            case SpoolJobState::Gone:
                // Without the spooler's job history nothing tells whether it printed; trying
                // again could print it twice.
                return {SpoolOutcome::Failed,
                        fmt::format("The spooler no longer knows print job {}, so whether it "
                                    "printed is unknown (is the spooler's job history off?)",
                                    job),
                        SpoolErrorKind::Other};
            default:
                break;
        }
        // A queue that stopped (its device failed) keeps the job until someone resumes it.
        if (*state != SpoolJobState::Processing) {
            auto info = platform::queue_info(queue);
            if (info && info->stopped) {
                platform::cancel_spool_job(job);
                std::string why = fmt::format("Printer '{}' stopped", queue);
                if (!info->state_message.empty()) why += ": " + info->state_message;
                return not_printed(std::move(why), SpoolErrorKind::NotAccepting);
            }
        }
        // At the deadline the job is cancelled and its state read once more. It counts as printed
        // if it completed meanwhile and as Failed if the cancel or the re-read failed; only a
        // confirmed cancel makes it NotPrinted.
        if (std::chrono::steady_clock::now() >= deadline) {
            auto cancelled = platform::cancel_spool_job(job);
            // The device may have taken it while the cancel was on its way.
            auto last = platform::spool_job_state(job);
            if (last && *last == SpoolJobState::Completed) return {};
            if (!cancelled || !last)
                return {SpoolOutcome::Failed,
                        fmt::format("Printer '{}' did not take print job {} in time, and the "
                                    "spooler could not confirm its cancel",
                                    queue, job),
                        SpoolErrorKind::Other};
            return not_printed(fmt::format(
                "Printer '{}' did not take print job {} in time; it was cancelled", queue, job));
        }
        // Never sleeps past the deadline, so the timeout branch runs on the next round at the
        // latest.
        std::this_thread::sleep_until(std::min(deadline, std::chrono::steady_clock::now() + pause));
        pause = std::min(pause * 2, std::chrono::milliseconds(100));
    }
}

platform::SpoolStatus spool_and_await(SpoolKind kind, std::string_view queue,
                                      const std::string& path, std::string_view title) {
    std::shared_ptr<SpoolWatch> watch = current_spool_watch();
    // Without a watch, the job gets kDefaultSpoolBound from now.
    const auto deadline =
        watch ? watch->deadline() : std::chrono::steady_clock::now() + kDefaultSpoolBound;
    // A print whose waiter already gave up must not reach the printer after its "failed".
    if (std::chrono::steady_clock::now() >= deadline)
        return not_printed(
            watch.get(), SpoolErrorKind::Other,
            "The print was not sent: its time ran out before it reached the spooler");

    // The watch's hooks are passed on, and its non-empty job name replaces the title derived from
    // the file.
    platform::SpoolJobHooks hooks;
    if (watch) {
        hooks.created = watch->job_created;
        hooks.cancelling = watch->job_cancelling;
        if (!watch->job_name.empty()) title = watch->job_name;
    }
    auto submitted = kind == SpoolKind::Raw ? platform::submit_raw_file(queue, path, title, hooks)
                                            : platform::submit_pdf_file(queue, path, title, hooks);
    // Every submit failure is recorded by kind, but only transient kinds mark the print as not
    // handed over.
    if (!submitted) {
        if (watch) watch->spool_failed(submitted.error().kind);
        if (watch && is_transient(submitted.error().kind))
            watch->not_handed_over(submitted.error().text);
        return std::unexpected(submitted.error());
    }
    if (*submitted == 0) return {};  // an empty document makes no job: nothing to wait for
    // With defer_completion the call returns once the job was created, without polling its state.
    if (watch && watch->defer_completion) return {};
    SpoolOutcome outcome = await_spool_job(queue, *submitted, deadline);
    switch (outcome.kind) {
        case SpoolOutcome::Printed:
            return {};
        case SpoolOutcome::NotPrinted:
            return not_printed(watch.get(), outcome.error, std::move(outcome.reason));
        // A Failed outcome returns its error without marking the watch, since the job may have
        // printed.
        case SpoolOutcome::Failed:
            break;
    }
    return std::unexpected(SpoolError{outcome.error, std::move(outcome.reason)});
}

}  // namespace kp
