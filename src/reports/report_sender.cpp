#include "reports/report_sender.hpp"

#include <fmt/format.h>
#include <vector>

#include "base/json_text.hpp"
#include "core/log.hpp"

namespace kp {

namespace {

// Each step holds the journal for a few milliseconds at most; a poll waits for one step only.
constexpr int kPruneStepJobs = 200;
constexpr std::chrono::hours kPruneEvery{1};

}  // namespace

SystemTime next_report_try(SystemTime now, int attempts) {
    // `attempts`: the tries that failed before this one, so the waits are 3 s, 6 s, 12 s...
    auto wait = std::chrono::seconds(3);
    for (int i = 0; i < attempts && wait < std::chrono::minutes(5); ++i) wait *= 2;
    return now + std::min<std::chrono::seconds>(wait, std::chrono::minutes(5));
}

ReportSender::ReportSender(JobJournal& journal, ReportPolicy policy)
    : journal_(journal), policy_(policy) {}

ReportSender::~ReportSender() {
    stop();
}

void ReportSender::send_due(const JobServiceClient& service) {
    ask(&service);
}

void ReportSender::report_queued() {
    ask(nullptr);
}

void ReportSender::ask(const JobServiceClient* service) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        if (service) service_ = *service;
        // Nothing is sent before a poll named its service.
        if (!service_) return;
        asked_ = true;
        if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
    }
    wake_.notify_all();
}

bool ReportSender::settled(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return idle_.wait_for(lock, limit, [&] { return !busy_ && !asked_; });
}

void ReportSender::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void ReportSender::loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return asked_ || stopping_; });
        if (stopping_) break;
        asked_ = false;
        busy_ = true;
        const JobServiceClient service = *service_;
        const bool prune_now = !next_prune_ || now_steady() >= *next_prune_;
        lock.unlock();
        send(service);
        if (prune_now) prune();
        lock.lock();
        if (prune_now) next_prune_ = now_steady() + kPruneEvery;
        busy_ = false;
        idle_.notify_all();
    }
    busy_ = false;
    asked_ = false;
    idle_.notify_all();
}

void ReportSender::send(const JobServiceClient& service) {
    // Only what a crash can no longer undo is told to the service.
    if (auto synced = journal_.sync(); !synced)
        log_both(
            fmt::format("⚠️ Job journal could not be written to disk: {}", synced.error()));
    std::vector<std::int64_t> acknowledged;
    for (const OutboxReport& r : journal_.due_reports(now_utc())) {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) break;
        }
        if (now_utc() - r.created >= policy_.retry_for) {
            log_both(fmt::format(
                "❌ Gave up sending the report of job {}: the job service did not take it for "
                "{} hours",
                compact_json_text(r.job_id),
                std::chrono::duration_cast<std::chrono::hours>(policy_.retry_for).count()));
            journal_.drop_report(r.id);
            continue;
        }
        // Acknowledged only on a 2xx: anything else, an answer that never came included,
        // leaves the report in the outbox.
        if (service.report(r.job_id, r.update)) {
            acknowledged.push_back(r.id);
            continue;
        }
        const SystemTime next = next_report_try(now_utc(), r.attempts);
        journal_.report_failed(r.id, next);
        add_log(fmt::format("The report of job {} will be sent again from {}",
                            compact_json_text(r.job_id), rfc3339_utc(next)));
    }
    if (auto r = journal_.reports_acknowledged(acknowledged); !r)
        log_both(fmt::format(
            "⚠️ Job journal could not record the reports the job service took: {}", r.error()));
}

void ReportSender::prune() {
    int removed = 0;
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) break;
        }
        auto step = journal_.prune_step(now_utc() - policy_.keep_finished, kPruneStepJobs);
        if (!step) {
            log_both(fmt::format("⚠️ Job journal could not remove old jobs: {}", step.error()));
            break;
        }
        if (*step == 0) break;
        removed += *step;
        // The poll gets the journal between two steps.
        std::this_thread::yield();
    }
    if (removed > 0) (void)journal_.checkpoint();
}

}  // namespace kp
