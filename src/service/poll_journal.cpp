#include "service/poll_journal.hpp"

#include <fmt/format.h>
#include <map>
#include <set>
#include <utility>

#include "base/clock.hpp"
#include "base/json_text.hpp"
#include "core/log.hpp"
#include "platform/folders.hpp"
#include "platform/printers.hpp"
#include "printer/spool_watch.hpp"
#include "service/report_sender.hpp"

namespace kp {

namespace {

std::string job_label(const JournalJob& job) {
    return job.has_id ? compact_json_text(job_id_of(job.job)) : job.key;
}

// Items of the jobs this process has routed, so waiting jobs are not routed (and logged) again
// on every poll; after a restart they are routed once more from the journal.
std::map<std::int64_t, PrintJobBatchItem>& item_cache() {
    static std::map<std::int64_t, PrintJobBatchItem> cache;
    return cache;
}

std::optional<OutboxReport> failed_report(const JournalJob& job, const std::string& error) {
    if (!job.has_id) return std::nullopt;
    OutboxReport r;
    r.kind = static_cast<int>(ReportKind::PrintError);
    r.update = failed_status_update(error);
    return r;
}

void send_now(PrintRunSettings& run, Result<std::int64_t> outbox, const JournalJob& job,
              const std::optional<OutboxReport>& report) {
    if (!outbox) {
        log_both(fmt::format("⚠️ Job journal could not record job {}: {}", job_label(job),
                             outbox.error()));
        return;
    }
    if (report && *outbox)
        deliver_queued_report(run, *outbox, job_id_of(job.job),
                              static_cast<ReportKind>(report->kind), report->update, 0);
}

std::string expiry_text(const JournalRunLimits& limits, std::string_view reason) {
    const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(limits.expiry).count();
    std::string out = minutes > 0 ? fmt::format("Not printed within {} minutes", minutes)
                                  : std::string("Not printed in time");
    if (!reason.empty()) out += fmt::format(": {}", reason);
    return out;
}

bool overdue(const JournalJob& job, SystemTime now, const JournalRunLimits& limits) {
    return now - job.arrived >= limits.expiry;
}

void route_waiting_jobs(JobJournal& journal, const Config& settings, PollTally& tally) {
    auto& cache = item_cache();
    JobJournal::Routes routes;
    std::vector<std::pair<std::int64_t, PrintJobBatchItem>> routed;
    // New reasons are committed together, and each is logged once per poll.
    JobJournal::Reasons reasons;
    std::set<std::string> logged_reasons;
    for (const JournalJob& job : journal.unrouted_jobs()) {
        RouteDecision d = decide_route(job.job, settings);
        const nlohmann::json id = job_id_of(job.job);
        switch (d.kind) {
            case RouteDecision::Skip:
                journal.skip(job.seq, d.reason);
                tally.skipped_job(id, std::move(d.reason));
                break;
            case RouteDecision::Wait:
                if (job.routing_reason != d.reason) {
                    if (logged_reasons.insert(d.reason).second)
                        add_log(fmt::format("⏸️ Job {} waits for a printer mapping: {}",
                                            job_label(job), d.reason));
                    reasons.emplace_back(job.seq, d.reason);
                    waiting_record(tally, id, d.reason, d.service_name);
                }
                break;
            case RouteDecision::Print:
                routes.emplace_back(job.seq, std::move(d.printers));
                routed.emplace_back(job.seq, std::move(d.item));
                break;
        }
    }
    if (auto r = journal.set_routing_reasons(reasons); !r)
        log_both(fmt::format("⚠️ Job journal could not record why {} jobs wait: {}",
                             reasons.size(), r.error()));
    if (routes.empty()) return;
    if (auto r = journal.route_all(routes); !r) {
        log_both(fmt::format("⚠️ Job journal could not route {} jobs: {}", routes.size(),
                             r.error()));
        return;
    }
    for (auto& [seq, item] : routed) cache[seq] = std::move(item);
}

// The open deliveries as batches per printer; a job routed before this process started gets
// its item again from the journal (its printers are already in its deliveries).
BatchMap open_batches(const std::vector<JournalDelivery>& open) {
    auto& cache = item_cache();
    std::set<std::int64_t> live;
    BatchMap batches;
    for (const auto& d : open) {
        live.insert(d.job.seq);
        auto it = cache.find(d.job.seq);
        if (it == cache.end()) {
            // Routed jobs had a payload; without one, dispatch says there is nothing to print.
            auto chosen = choose_payload(d.job.job);
            PrintJobBatchItem item;
            if (chosen)
                item = batch_item(d.job.job, std::move(*chosen));
            else
                item.job = d.job.job;
            it = cache.emplace(d.job.seq, std::move(item)).first;
        }
        PrintJobBatchItem item = it->second;
        item.delivery = d.id;
        item.delivery_reason = d.reason;
        batches.add(d.printer, std::move(item));
    }
    for (auto it = cache.begin(); it != cache.end();)
        it = live.contains(it->first) ? std::next(it) : cache.erase(it);
    return batches;
}

void flush_outbox(JobJournal& journal, PrintRunSettings& run, const JournalRunLimits& limits) {
    ReportTarget target;
    target.base_url = run.base_url;
    target.key = run.key;
    target.report_limit = run.report_limit;
    target.retry_for = limits.report_retry_for;
    send_reports_beside(journal, target);
}

}  // namespace

JobJournal& agent_journal() {
    static std::unique_ptr<JobJournal> journal;
    static std::string opened_for;
    auto dir = platform::local_app_data_dir();
    const std::string path = dir ? *dir + "/journal.sqlite3" : std::string();
    if (journal && opened_for == path) return *journal;
    std::vector<std::string> notes;
    if (path.empty()) {
        notes.push_back(fmt::format(
            "Job journal cannot be kept ({}): jobs are kept in memory only until the agent stops",
            dir.error()));
        journal = JobJournal::open_in_memory();
    } else {
        journal = JobJournal::open(path, notes);
    }
    opened_for = path;
    // Old jobs are pruned beside the poll, in small steps.
    for (const auto& note : notes) log_both(fmt::format("⚠️ {}", note));
    return *journal;
}

void admit_answer(JobJournal& journal, const nlohmann::json& jobs, PollTally& tally) {
    // A file that refuses the commit has already moved the journal into memory (and retried).
    auto admitted = journal.admit(jobs, now_utc());
    if (!admitted) {
        log_both(fmt::format("❌ Job journal could not commit the {} jobs of this answer: {}",
                             jobs.size(), admitted.error()));
        return;
    }
    std::size_t i = 0;
    for (const auto& job : jobs) {
        const auto& a = (*admitted)[i++];
        if (a.admission == Admission::New) continue;
        const std::string label = compact_json_text(job_id_of(job));
        if (a.admission == Admission::AlreadyPending) {
            log_both(fmt::format("⏭️ Job {} is already being printed; it is not printed twice",
                                 label));
            continue;
        }
        log_both(
            fmt::format("⏭️ Job {} was already printed; its last report is sent again", label));
        journal.resend_last_reports(a.seq, now_utc());
        tally.skipped_job(job_id_of(job), "Already printed");
    }
}

void run_journal(JobJournal& journal, const Config* settings, const std::string& problem,
                 const AvailabilityCheck& available, PrintRunSettings& run, PollTally& tally,
                 const JournalRunLimits& limits) {
    // The items belong to the journal whose job numbers they are keyed by.
    static std::uint64_t cached_for = 0;
    if (cached_for != journal.instance()) {
        item_cache().clear();
        cached_for = journal.instance();
    }
    run.journal = &journal;
    // The reports finished from here on go to this poll's service, not to one an earlier poll
    // named (a report sent there first would wait out its back-off).
    flush_outbox(journal, run, limits);
    const SystemTime now = now_utc();
    JournalPrintHooks hooks;
    hooks.overdue = [&](const JournalJob& job) { return overdue(job, now, limits); };
    hooks.expiry_text = [&](std::string_view reason) { return expiry_text(limits, reason); };
    // What the spooler has is settled by its word first; what waited too long expires.
    settle_with_spooler(journal, run, tally, hooks);

    // Jobs that never got their printers expire with the reason they waited.
    for (const JournalJob& job : journal.unrouted_jobs()) {
        if (!overdue(job, now, limits)) continue;
        std::string reason = job.routing_reason;
        if (reason.empty()) reason = problem;
        const std::string error = expiry_text(limits, reason);
        log_both(fmt::format("❌ Job {} expired: {}", job_label(job), error));
        auto report = failed_report(job, error);
        send_now(run, journal.expire_unrouted(job.seq, error, report, now), job, report);
        const std::string* name = service_printer_name(job.job);
        tally.failed_job(job_id_of(job.job), error, name ? *name : std::string());
    }

    if (!settings) {
        // Nothing is routed or printed on settings that could not be read; all of it waits.
        const auto waiting = journal.unrouted_jobs();
        const auto deliveries = journal.open_deliveries();
        if (!waiting.empty() || !deliveries.empty())
            log_both(fmt::format("⏸️ {} jobs wait until the settings can be read: {}",
                                 waiting.size() + deliveries.size(), problem));
        JobJournal::Reasons reasons;
        for (const auto& job : waiting)
            if (job.routing_reason != problem) {
                reasons.emplace_back(job.seq, problem);
                waiting_record(tally, job_id_of(job.job), problem, "");
            }
        journal.set_routing_reasons(reasons);
    } else {
        route_waiting_jobs(journal, *settings, tally);
        BatchMap batches = open_batches(journal.open_deliveries());

        // Printers that cannot take jobs now keep theirs waiting; so does a spooler that
        // cannot be asked. No printer waits for another.
        print_waiting(journal, batches, available, run, tally, hooks);
    }
    flush_outbox(journal, run, limits);
}

}  // namespace kp
