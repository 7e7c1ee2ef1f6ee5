#include "service/report_sender.hpp"

#include <fmt/format.h>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "base/json_text.hpp"
#include "core/log.hpp"
#include "service/print_run.hpp"

namespace kp {

namespace {

// Each step holds the journal for a few milliseconds at most; a poll waits for one step only.
constexpr int kPruneStepJobs = 200;
constexpr std::chrono::hours kPruneEvery{1};

class Sender {
  public:
    // Never destroyed: journals closing during the process's end still find it.
    static Sender*& current() {
        static Sender* sender = new Sender;
        return sender;
    }
    static Sender& get() { return *current(); }

    // `replace`: the target is the poll's own; otherwise it only fills in for a journal the
    // sender does not know yet.
    void ask(JobJournal& journal, const ReportTarget& target, bool replace) {
        const std::uint64_t id = journal.instance();
        bool fresh = false;
        {
            std::lock_guard lock(mutex_);
            auto [it, added] = entries_.try_emplace(id);
            it->second.journal = &journal;
            if (added || replace) it->second.target = target;
            it->second.asked = true;
            fresh = added;
            if (!started_) {
                started_ = true;
                std::thread([this] { loop(); }).detach();
            }
        }
        if (fresh) journal.on_close([this, id] { forget(id); });
        wake_.notify_all();
    }

    bool settled(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return idle_.wait_for(lock, limit, [&] { return busy_ == 0 && !any_asked(); });
    }

  private:
    struct Entry {
        JobJournal* journal = nullptr;
        ReportTarget target;
        bool asked = false;
        std::optional<SteadyTime> next_prune;  // none: soon after the first poll
    };

    bool any_asked() const {
        for (const auto& [id, e] : entries_)
            if (e.asked) return true;
        return false;
    }

    void forget(std::uint64_t id) {
        std::unique_lock lock(mutex_);
        idle_.wait(lock, [&] { return busy_ != id; });
        entries_.erase(id);
        idle_.notify_all();
    }

    void loop() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return any_asked(); });
            for (auto& [id, e] : entries_) {
                if (!e.asked) continue;
                e.asked = false;
                busy_ = id;
                Entry work = e;
                lock.unlock();
                const bool prune = !work.next_prune || now_steady() >= *work.next_prune;
                send_due(*work.journal, work.target);
                if (prune) prune_finished(*work.journal, work.target);
                lock.lock();
                // The journal is still there: forget() waits while it is busy.
                if (prune) entries_[id].next_prune = now_steady() + kPruneEvery;
                busy_ = 0;
                idle_.notify_all();
                break;  // the map may have changed meanwhile
            }
        }
    }

    void send_due(JobJournal& journal, const ReportTarget& target) {
        // Only what a crash can no longer undo is told to the service.
        if (auto synced = journal.sync(); !synced)
            log_both(
                fmt::format("⚠️ Job journal could not be written to disk: {}", synced.error()));
        PrintRunSettings run;
        run.base_url = target.base_url;
        run.key = target.key;
        run.report_limit = target.report_limit;
        std::vector<std::int64_t> acknowledged;
        for (const OutboxReport& r : journal.due_reports(now_utc())) {
            if (now_utc() - r.created >= target.retry_for) {
                log_both(fmt::format(
                    "❌ Gave up sending the report of job {}: the job service did not take it for "
                    "{} hours",
                    compact_json_text(r.job_id),
                    std::chrono::duration_cast<std::chrono::hours>(target.retry_for).count()));
                journal.drop_report(r.id);
                continue;
            }
            // Acknowledged only on a 2xx: anything else, an answer that never came included,
            // leaves the report in the outbox.
            if (send_status_report(run, r.job_id, static_cast<ReportKind>(r.kind), r.update)) {
                acknowledged.push_back(r.id);
                continue;
            }
            const SystemTime next = next_report_try(now_utc(), r.attempts);
            journal.report_failed(r.id, next);
            add_log(fmt::format("The report of job {} will be sent again from {}",
                                compact_json_text(r.job_id), rfc3339_utc(next)));
        }
        if (auto r = journal.reports_acknowledged(acknowledged); !r)
            log_both(
                fmt::format("⚠️ Job journal could not record the reports the job service "
                            "took: {}",
                            r.error()));
    }

    void prune_finished(JobJournal& journal, const ReportTarget& target) {
        int removed = 0;
        for (;;) {
            auto step = journal.prune_step(now_utc() - target.keep_finished, kPruneStepJobs);
            if (!step) {
                log_both(
                    fmt::format("⚠️ Job journal could not remove old jobs: {}", step.error()));
                break;
            }
            if (*step == 0) break;
            removed += *step;
            // The poll gets the journal between two steps.
            std::this_thread::yield();
        }
        if (removed > 0) (void)journal.checkpoint();
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::map<std::uint64_t, Entry> entries_;
    std::uint64_t busy_ = 0;  // the journal a pass runs on
    bool started_ = false;
};

}  // namespace

SystemTime next_report_try(SystemTime now, int attempts) {
    // `attempts`: the tries that failed before this one, so the waits are 3 s, 6 s, 12 s...
    auto wait = std::chrono::seconds(3);
    for (int i = 0; i < attempts && wait < std::chrono::minutes(5); ++i) wait *= 2;
    return now + std::min<std::chrono::seconds>(wait, std::chrono::minutes(5));
}

void deliver_queued_report(const PrintRunSettings& run, std::int64_t, const nlohmann::json&,
                           ReportKind, const nlohmann::json&, int) {
    // The report is in the outbox already: it leaves beside the poll.
    if (!run.journal) return;
    ReportTarget target;
    target.base_url = run.base_url;
    target.key = run.key;
    target.report_limit = run.report_limit;
    Sender::get().ask(*run.journal, target, false);
}

void send_reports_beside(JobJournal& journal, const ReportTarget& target) {
    Sender::get().ask(journal, target, true);
}

void restart_report_sender_for_tests() {
    // The old one (a forked child's copy without its thread) is left alone, locks and all.
    Sender::current() = new Sender;
}

bool reports_settled_for_tests(std::chrono::milliseconds limit) {
    return Sender::get().settled(limit);
}

}  // namespace kp
