#include "poll/print_agent.hpp"

#include <fmt/format.h>
#include <set>
#include <utility>

#include "base/clock.hpp"
#include "base/json_text.hpp"
#include "core/log.hpp"
#include "platform/folders.hpp"

namespace kp {

namespace {

// How long quitting waits for the reports already handed to the sender.
constexpr std::chrono::seconds kQuitReportWait{2};

nlohmann::json reply_with_message(int status, std::string_view message) {
    return {{"status", status}, {"message", message}, {"timestamp", rfc3339_utc(now_utc())}};
}

nlohmann::json reply_with_body(int status, std::string body) {
    return {{"status", status}, {"body", std::move(body)}, {"timestamp", rfc3339_utc(now_utc())}};
}

nlohmann::json summary_reply(std::size_t total, PollTally& tally) {
    return nlohmann::json{
        {"status", 200},
        {"message", fmt::format("Processed {} jobs: {} successful, {} failed, {} skipped", total,
                                tally.successful, tally.failed, tally.skipped)},
        {"total_jobs", total},
        {"successful_jobs", tally.successful},
        {"failed_jobs", tally.failed},
        {"skipped_jobs", tally.skipped},
        {"processed_jobs", std::move(tally.records)},
        {"timestamp", rfc3339_utc(now_utc())},
    };
}

std::string job_label(const JournalJob& job) {
    return job.has_id ? compact_json_text(job_id_of(job.job)) : job.key;
}

std::string expiry_text(std::chrono::milliseconds expiry, std::string_view reason) {
    const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(expiry).count();
    std::string out = minutes > 0 ? fmt::format("Not printed within {} minutes", minutes)
                                  : std::string("Not printed in time");
    if (!reason.empty()) out += fmt::format(": {}", reason);
    return out;
}

}  // namespace

PrintAgent::PrintAgent(AgentOptions options) : options_(std::move(options)) {}

PrintAgent::PrintAgent(std::unique_ptr<JobJournal> journal, AgentOptions options)
    : options_(std::move(options)), journal_(std::move(journal)) {}

PrintAgent::~PrintAgent() {
    stop();
}

void PrintAgent::stop() {
    std::lock_guard running(poll_mutex_);
    if (stopped_) return;
    stopped_ = true;
    if (deliveries_) deliveries_->stop();
    if (sender_) {
        (void)sender_->settled(kQuitReportWait);
        sender_->stop();
    }
    deliveries_.reset();
    sender_.reset();
    journal_.reset();
}

void PrintAgent::page_loaded() {
    page_reloaded_ = true;
}

bool PrintAgent::reports_settled(std::chrono::milliseconds limit) {
    std::unique_lock running(poll_mutex_);
    ReportSender* sender = sender_.get();
    running.unlock();
    return !sender || sender->settled(limit);
}

void PrintAgent::log_journal_notes() {
    for (const auto& note : journal_->take_notes()) log_both(fmt::format("⚠️ {}", note));
}

void PrintAgent::open_journal() {
    if (!journal_) {
        std::vector<std::string> notes;
        auto dir = platform::local_app_data_dir();
        if (!dir) {
            notes.push_back(fmt::format(
                "Job journal cannot be kept ({}): jobs are kept in memory only until the agent "
                "stops",
                dir.error()));
            journal_ = JobJournal::open_in_memory();
        } else {
            journal_ = JobJournal::open(*dir + "/journal.sqlite3", notes);
        }
        // Old jobs are pruned beside the poll, in small steps.
        for (const auto& note : notes) log_both(fmt::format("⚠️ {}", note));
    }
    if (!sender_) sender_ = std::make_unique<ReportSender>(*journal_, options_.reports);
    if (!deliveries_)
        deliveries_ = std::make_unique<Deliveries>(*journal_, options_.paths,
                                                   [this] { sender_->report_queued(); });
}

Result<nlohmann::json> PrintAgent::poll(const std::string& domain_url, const std::string& key) {
    const auto started = std::chrono::steady_clock::now();
    std::unique_lock running(poll_mutex_, std::try_to_lock);
    if (!running.owns_lock()) {
        log_both("⏳ The previous poll is still running; this poll neither pulls nor prints");
        return reply_with_message(200, "Previous poll still running: nothing pulled or printed");
    }
    if (stopped_)
        return reply_with_message(200, "The agent is stopping: nothing pulled or printed");
    const bool list_waiting = page_reloaded_.exchange(false);
    const JobServiceClient service(domain_url, key, options_.service);
    log_both(fmt::format("Polling print jobs from: {}", service.pull_url()));
    open_journal();

    auto pulled = service.pull();
    std::optional<nlohmann::json> jobs;
    std::optional<Result<nlohmann::json>> reply;  // what the page gets when nothing was pulled
    if (!pulled)
        reply = fail(pulled.error());
    else if (pulled->status == 204)
        reply = reply_with_message(204, "No jobs pending");
    else if (!pulled->jobs)
        reply = reply_with_body(pulled->status, std::move(pulled->body));
    else if (pulled->jobs->empty())
        reply = reply_with_message(200, "No jobs to process");
    else
        jobs = std::move(pulled->jobs);

    PollTally tally;
    // Committed before anything prints: from here on a crash loses nothing.
    if (jobs) admit(*jobs, tally);

    if (!jobs && !journal_->has_work(now_utc())) {
        // Nothing to print: the journal's work beside the poll (pruning) still gets its turn, and
        // the spooler's subscription is kept alive.
        deliveries_->keep();
        sender_->send_due(service);
        log_journal_notes();
        return std::move(*reply);
    }
    std::string unreadable;
    auto settings = settings_.read(&unreadable);
    if (!settings && jobs) return fail(settings.error());
    if (settings) run_journal(service, &*settings, unreadable, list_waiting, tally, started);
    log_journal_notes();

    if (reply && tally.records.empty()) return std::move(*reply);
    if (reply && !*reply) return std::move(*reply);
    return summary_reply(jobs ? jobs->size() : 0, tally);
}

void PrintAgent::admit(const nlohmann::json& jobs, PollTally& tally) {
    // A file that refuses the commit has already moved the journal into memory (and retried).
    auto admitted = journal_->admit(jobs, now_utc());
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
        journal_->resend_last_reports(a.seq, now_utc());
        tally.skipped_job(job_id_of(job), "Already printed");
    }
}

void PrintAgent::route_waiting_jobs(const Config& settings, PollTally& tally) {
    JobJournal::Routes routes;
    std::vector<std::pair<std::int64_t, PrintJobBatchItem>> routed;
    // New reasons are committed together, and each is logged once per poll.
    JobJournal::Reasons reasons;
    std::set<std::string> logged_reasons;
    for (const JournalJob& job : journal_->unrouted_jobs()) {
        RouteDecision d = decide_route(job.job, settings);
        const nlohmann::json id = job_id_of(job.job);
        switch (d.kind) {
            case RouteDecision::Skip:
                journal_->skip(job.seq, d.reason);
                tally.skipped_job(id, std::move(d.reason));
                break;
            case RouteDecision::Wait:
                if (job.routing_reason != d.reason) {
                    if (logged_reasons.insert(d.reason).second)
                        add_log(fmt::format("⏸️ Job {} waits for a printer mapping: {}",
                                            job_label(job), d.reason));
                    reasons.emplace_back(job.seq, d.reason);
                    tally.waiting(id, d.reason, d.service_name);
                }
                break;
            case RouteDecision::Print:
                routes.emplace_back(job.seq, std::move(d.printers));
                routed.emplace_back(job.seq, std::move(d.item));
                break;
        }
    }
    if (auto r = journal_->set_routing_reasons(reasons); !r)
        log_both(fmt::format("⚠️ Job journal could not record why {} jobs wait: {}",
                             reasons.size(), r.error()));
    if (routes.empty()) return;
    if (auto r = journal_->route_all(routes); !r) {
        log_both(fmt::format("⚠️ Job journal could not route {} jobs: {}", routes.size(),
                             r.error()));
        return;
    }
    for (auto& [seq, item] : routed) items_[seq] = std::move(item);
}

// The open deliveries as batches per printer; a job routed before this agent started gets its
// item again from the journal (its printers are already in its deliveries).
BatchMap PrintAgent::open_batches(const std::vector<JournalDelivery>& open) {
    std::set<std::int64_t> live;
    BatchMap batches;
    for (const auto& d : open) {
        live.insert(d.job.seq);
        auto it = items_.find(d.job.seq);
        if (it == items_.end()) {
            // Routed jobs had a payload; without one, dispatch says there is nothing to print.
            auto chosen = choose_payload(d.job.job);
            PrintJobBatchItem item;
            if (chosen)
                item = batch_item(d.job.job, std::move(*chosen));
            else
                item.job = d.job.job;
            it = items_.emplace(d.job.seq, std::move(item)).first;
        }
        PrintJobBatchItem item = it->second;
        item.delivery = d.id;
        item.delivery_reason = d.reason;
        batches.add(d.printer, std::move(item));
    }
    for (auto it = items_.begin(); it != items_.end();)
        it = live.contains(it->first) ? std::next(it) : items_.erase(it);
    return batches;
}

// Everything after the answer: settle, expire, route, print, send queued reports. `problem` is
// set when config.json could not be read: then nothing is routed, and `settings` are the empty
// ones (no drawer).
void PrintAgent::run_journal(const JobServiceClient& service, const Config* settings,
                             const std::string& problem, bool list_waiting, PollTally& tally,
                             std::chrono::steady_clock::time_point started) {
    // The reports finished from here on go to this poll's service, not to one an earlier poll
    // named (a report sent there first would wait out its back-off).
    sender_->send_due(service);
    const SystemTime now = now_utc();
    auto overdue = [&](const JournalJob& job) { return now - job.arrived >= options_.expiry; };
    PrintRound round{service, settings, tally, overdue,
                     [&](std::string_view reason) { return expiry_text(options_.expiry, reason); }};
    // What the spooler has is settled by its word first; what waited too long expires.
    deliveries_->settle(round);

    // Jobs that never got their printers expire with the reason they waited.
    for (const JournalJob& job : journal_->unrouted_jobs()) {
        if (!overdue(job)) continue;
        std::string reason = job.routing_reason;
        if (reason.empty()) reason = problem;
        const std::string error = expiry_text(options_.expiry, reason);
        log_both(fmt::format("❌ Job {} expired: {}", job_label(job), error));
        std::optional<OutboxReport> report;
        if (job.has_id) {
            report.emplace();
            report->update = failed_status_update(error);
        }
        auto expired = journal_->expire_unrouted(job.seq, error, report, now);
        if (!expired)
            log_both(fmt::format("⚠️ Job journal could not record job {}: {}", job_label(job),
                                 expired.error()));
        else if (report && *expired)
            sender_->report_queued();
        const std::string* name = service_printer_name(job.job);
        tally.failed_job(job_id_of(job.job), error, name ? *name : std::string());
    }

    if (!problem.empty()) {
        // Nothing is routed or printed on settings that could not be read; all of it waits.
        const auto waiting = journal_->unrouted_jobs();
        const auto deliveries = journal_->open_deliveries();
        if (!waiting.empty() || !deliveries.empty())
            log_both(fmt::format("⏸️ {} jobs wait until the settings can be read: {}",
                                 waiting.size() + deliveries.size(), problem));
        JobJournal::Reasons reasons;
        for (const auto& job : waiting)
            if (job.routing_reason != problem) {
                reasons.emplace_back(job.seq, problem);
                tally.waiting(job_id_of(job.job), problem, "");
            }
        journal_->set_routing_reasons(reasons);
    } else {
        route_waiting_jobs(*settings, tally);
        BatchMap batches = open_batches(journal_->open_deliveries());
        // Printers that cannot take jobs now keep theirs waiting; so does a spooler that
        // cannot be asked. No printer waits for another.
        // What the settling took comes off the wait, so that a large round does not cost the
        // pull its beat.
        const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - started);
        deliveries_->print_waiting(
            batches, options_.available, round,
            std::max(options_.settle_wait - spent, std::chrono::milliseconds(0)));
    }
    if (list_waiting) list_all_waiting(tally);
    sender_->send_due(service);
}

// Every waiting ticket's record, but for those this poll's reply has already.
void PrintAgent::list_all_waiting(PollTally& tally) {
    std::set<std::string> jobs_listed;                     // job ids
    std::set<std::pair<std::string, std::string>> listed;  // job id, printer
    for (const auto& r : tally.records)
        if (r.value("waiting", false)) {
            jobs_listed.insert(compact_json_text(r["job_id"]));
            listed.emplace(compact_json_text(r["job_id"]), r.value("printer_name", ""));
        }
    // A job without its printers yet has one record, whatever printer name it went under.
    for (const JournalJob& job : journal_->unrouted_jobs()) {
        const nlohmann::json id = job_id_of(job.job);
        if (job.routing_reason.empty() || jobs_listed.contains(compact_json_text(id))) continue;
        const std::string* name = service_printer_name(job.job);
        tally.waiting(id, job.routing_reason, name ? *name : std::string());
    }
    for (const JournalDelivery& d : journal_->open_deliveries()) {
        const nlohmann::json id = job_id_of(d.job.job);
        if (d.state != DeliveryState::Waiting || d.reason.empty() ||
            !listed.emplace(compact_json_text(id), d.printer).second)
            continue;
        tally.waiting(id, d.reason, d.printer);
    }
}

}  // namespace kp
