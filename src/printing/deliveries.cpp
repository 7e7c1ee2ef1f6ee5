#include "printing/deliveries.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <algorithm>
#include <memory>
#include <utility>

#include "base/clock.hpp"
#include "base/json_text.hpp"
#include "core/log.hpp"
#include "platform/printers.hpp"
#include "printer/print_transport.hpp"
#include "printer/spool_watch.hpp"

namespace kp {

namespace {

using platform::SpoolJobState;

constexpr std::string_view kGoneText = "The spooler no longer knew its print job";
constexpr std::string_view kEndedText = "The print job ended in the spooler without being printed";
constexpr std::string_view kIncompleteText = "Interrupted before it reached the spooler whole";
constexpr std::string_view kUnprintableText =
    "The print spooler kept its print job without the document after it stopped";

// A spooler that was just started answers for a while before it has loaded its jobs: an id
// it does not know counts as gone only once it has not known it for this long.
constexpr std::chrono::seconds kGoneAfter{10};

constexpr std::string_view kLostWhilePrintingText =
    "The print spooler lost track of the ticket after the printer began to take it; it may have "
    "printed";
constexpr std::string_view kLostText =
    "The print spooler lost track of the ticket and cannot say whether it printed; it may have "
    "printed";
constexpr std::string_view kCancelledText =
    "The ticket was cancelled in the print spooler; it is not printed again";

SpoolSeen seen_of(SpoolJobState state, SpoolSeen before) {
    switch (state) {
        case SpoolJobState::Pending:
        case SpoolJobState::Held:
            return before == SpoolSeen::Processing ? before : SpoolSeen::Queued;
        case SpoolJobState::Processing:
        case SpoolJobState::Stopped:
            return SpoolSeen::Processing;
        default:
            return before;
    }
}

std::string label_of(const JournalJob& job) {
    return job.has_id ? compact_json_text(job_id_of(job.job)) : job.key;
}

// The mark on the spooler subscriptions made for one journal file.
std::string subscription_owner(const std::string& file) {
    if (file.empty()) return {};
    std::uint64_t hash = 14695981039346656037ULL;  // FNV-1a
    for (unsigned char c : file) {
        hash ^= c;
        hash *= 1099511628211ULL;
    }
    return fmt::format("korvana-printer {:016x}", hash);
}

// The line that names tickets whose notifications were lost, with why.
std::string unplaced_line(SpoolNotifications::Loss loss, const std::vector<std::string>& tickets) {
    const std::string which = fmt::format("{}", fmt::join(tickets, ", "));
    switch (loss) {
        case SpoolNotifications::Loss::Reload:
            return fmt::format(
                "⚠️ The print spooler reloaded its settings, which drops the notifications it "
                "holds, before the agent could read those of these tickets, so it cannot place "
                "them: {}. Keep the spooler's job history (PreserveJobHistory) so that it can be "
                "asked",
                which);
        case SpoolNotifications::Loss::Restart:
            return fmt::format(
                "⚠️ The print spooler started anew and lost its notifications of these tickets "
                "before the agent could read them, so it cannot place them: {}. Keep the "
                "spooler's job history (PreserveJobHistory) so that it can be asked",
                which);
        case SpoolNotifications::Loss::MaxEvents:
            break;
    }
    return fmt::format(
        "⚠️ The print spooler's notifications of these tickets were lost before the agent "
        "could "
        "read them, so it cannot place them: {}. The spooler keeps at most MaxEvents "
        "notifications (cupsd.conf); raise it, or keep the spooler's job history",
        which);
}

SpoolJobKey key_of(const JournalDelivery& d) {
    return {*d.spool_job, delivery_job_name(d.id)};
}

PrintJobBatchItem item_of(const JournalDelivery& d) {
    PrintJobBatchItem item;
    item.job = d.job.job;
    item.delivery = d.id;
    item.delivery_reason = d.reason;
    return item;
}

std::string drawer_line(const DrawerDecision& d, const Config& settings) {
    return fmt::format("💰 Drawer decision - should_open: {}, pin: {}, config_value: {}", d.open,
                       pin_label(d.pin), optional_debug(settings.openDrawerAfterPrint));
}

void log_item_heading(const std::string& printer, const PrintJobBatchItem& item) {
    const std::string heading = fmt::format("🖨️ Processing job for printer: {}", printer);
    const std::string facts = fmt::format(
        "📋 Content type: '{}', Payload type: '{}', Print format: '{}', Payload length: {}",
        item.content_type, item.payload_type, item.print_format, item.payload.size());
    print_line(heading);
    print_line(facts);
    add_log(heading);
    add_log(facts);
}

void pulse_drawer(const PrintPaths& paths, const std::string& printer, bool pin) {
    log_both(fmt::format("💰 Opening cash drawer after successful print (pin: {})", pin_label(pin)));
    // Handed to the spooler; nothing waits for the drawer to open.
    auto watch =
        std::make_shared<SpoolWatch>(std::chrono::steady_clock::now() + std::chrono::hours(24));
    watch->defer_completion = true;
    ScopedSpoolWatch scope(watch);
    auto opened = paths.drawer(printer, pin);
    if (!opened)
        log_both(fmt::format("⚠️ Failed to open cash drawer: {}", opened.error()));
    else
        log_both("✅ Cash drawer opened successfully");
}

// The spooler has made the job and waits for its document: the job's id reaches the disk
// first, so that after a crash the spooler can be asked whether it printed. A file that refuses
// it has moved the journal into memory.
void commit_job_id_before_document(JobJournal& journal, std::int64_t delivery, int spool_job) {
    if (auto r = journal.set_printing(delivery, spool_job); !r)
        log_both(fmt::format("⚠️ Job journal could not record spooler job {}: {}", spool_job,
                             r.error()));
}

}  // namespace

DrawerDecision drawer_decision(const Config& settings) {
    return {settings.openDrawerAfterPrint.value_or(false), settings.drawerPin.value_or(false)};
}

std::string optional_debug(const std::optional<bool>& value) {
    if (!value) return "None";
    return *value ? "Some(true)" : "Some(false)";
}

Deliveries::Deliveries(JobJournal& journal, PrintPaths paths, std::function<void()> report_queued)
    : journal_(journal),
      paths_(std::move(paths)),
      report_queued_(std::move(report_queued)),
      notifications_(std::make_unique<SpoolNotifications>(journal_.spool_event_place(),
                                                          subscription_owner(journal_.file()),
                                                          [this] { changed_.notify_all(); })) {}

Deliveries::~Deliveries() {
    stop();
}

void Deliveries::stop() {
    std::map<std::string, std::thread> lanes;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        lanes = std::move(lanes_);
    }
    for (auto& [printer, lane] : lanes)
        if (lane.joinable()) lane.join();
    notifications_->stop();
}

void Deliveries::wait_again(Round& r, std::int64_t delivery, const std::string& reason) {
    r.batch.settlement.waiting.emplace_back(delivery, reason);
    r.written[delivery] = reason;
}

// Commits what the round decided in one transaction (with the place in the spooler's
// notifications it was read up to), then does what follows each end the journal now holds. A
// commit that fails does none of it: the next round decides again from the same word.
void Deliveries::commit(Round& r, bool with_place) {
    Batch batch = std::exchange(r.batch, {});
    std::map<std::int64_t, HandOver> taken = std::exchange(r.taken, {});
    if (with_place) batch.settlement.place = notifications_->place_after(batch.events_done);
    if (batch.settlement.empty()) {
        if (with_place) notifications_->committed(batch.events_done, std::nullopt);
        return;
    }
    auto settled = journal_.settle(batch.settlement, now_utc());
    if (!settled) {
        log_both(fmt::format(
            "⚠️ Job journal could not record what the spooler said: {}; it is settled again "
            "on the next round",
            settled.error()));
        std::lock_guard lock(mutex_);
        for (auto& [delivery, e] : taken) hand_overs_.try_emplace(delivery, std::move(e));
        return;
    }
    if (with_place) notifications_->committed(batch.events_done, batch.settlement.place);
    for (std::int64_t d : settled->refused)
        log_both(fmt::format("⚠️ Job journal refused to end delivery {} a second time", d));
    if (!settled->reports.empty() && report_queued_) report_queued_();
    const std::set<std::int64_t> ended(settled->ended.begin(), settled->ended.end());
    {
        // Ended or waiting again: the spooler's job is no longer this delivery's.
        std::lock_guard lock(mutex_);
        for (const auto& e : batch.settlement.ends) hand_overs_.erase(e.delivery);
        for (const auto& [delivery, why] : batch.settlement.waiting)
            if (auto it = hand_overs_.find(delivery);
                it != hand_overs_.end() && it->second.kind == HandOver::InSpooler)
                hand_overs_.erase(it);
    }
    for (std::size_t i = 0; i < batch.endings.size(); ++i) {
        const Ending& e = batch.endings[i];
        if (!ended.contains(batch.settlement.ends[i].delivery)) continue;
        missed_for_.erase(e.item.delivery);
        const nlohmann::json id = job_id_of(e.item.job);
        switch (e.kind) {
            case Ending::Printed:
                if (e.pulse) {
                    std::lock_guard lock(mutex_);
                    pulses_[e.printer].push_back(*e.pulse);
                }
                r.poll.tally.done_print(id, e.printer, e.item.payload);
                break;
            case Ending::PrintFailed:
                r.poll.tally.failed_print(id, e.error, e.printer, e.item.payload);
                break;
            case Ending::JobFailed:
                r.poll.tally.failed_job(id, e.error, e.printer);
                break;
        }
    }
}

// A delivery the spooler printed: reported done, and the drawer owed a pulse once the journal
// holds it.
void Deliveries::printed(Round& r, const std::string& printer, const PrintJobBatchItem& item) {
    log_both("✅ Print completed successfully!");
    const Config none;
    const Config& settings = r.poll.settings ? *r.poll.settings : none;
    const DrawerDecision drawer = drawer_decision(settings);
    log_both(drawer_line(drawer, settings));
    if (!drawer.open) log_both("💰 Cash drawer opening disabled in configuration");
    JobJournal::Settlement::End end{item.delivery, DeliveryState::Printed, "", std::nullopt};
    if (job_has_id(item.job)) end.report.emplace().update = done_status_update(printer);
    r.batch.settlement.ends.push_back(std::move(end));
    r.batch.endings.push_back({Ending::Printed, printer, item, "", std::nullopt});
    if (drawer.open) r.batch.endings.back().pulse = drawer.pin;
}

void Deliveries::failed(Round& r, DeliveryState state, const std::string& printer,
                        const PrintJobBatchItem& item, const std::string& error,
                        Ending::Kind kind) {
    JobJournal::Settlement::End end{item.delivery, state, error, std::nullopt};
    if (job_has_id(item.job)) end.report.emplace().update = failed_status_update(error);
    r.batch.settlement.ends.push_back(std::move(end));
    r.batch.endings.push_back({kind, printer, item, error, std::nullopt});
}

// Ends of hand-overs the lanes have returned, taken over by the poll.
void Deliveries::take_finished_hand_overs(Round& r) {
    std::vector<HandOver> done;
    {
        std::lock_guard lock(mutex_);
        for (auto it = hand_overs_.begin(); it != hand_overs_.end();) {
            HandOver& e = it->second;
            if (e.kind == HandOver::InSpooler && e.stopped_lane) {
                // Its document was refused: the agent cancels the job itself, and the ticket
                // waits, with the printer's later ones, until the spooler takes documents.
                r.refused.insert(e.printer);
                done.push_back(e);
                e.stopped_lane = false;
            }
            if (e.kind == HandOver::Running || e.kind == HandOver::InSpooler) {
                ++it;
                continue;
            }
            done.push_back(e);
            r.taken.emplace(it->first, std::move(e));
            it = hand_overs_.erase(it);
        }
    }
    for (auto& e : done) {
        switch (e.kind) {
            case HandOver::Printed:
                printed(r, e.printer, e.item);
                break;
            case HandOver::Failed:
                log_both(fmt::format("❌ Print failed: {}", e.text));
                failed(r, DeliveryState::Failed, e.printer, e.item, e.text);
                break;
            case HandOver::InSpooler:
                note_refusal(e.printer, e.text);
                break;
            case HandOver::Waiting:
                if (e.stopped_lane) {
                    r.refused.insert(e.printer);
                    note_refusal(e.printer, e.text);
                }
                // Recorded once per change: a spooler that keeps refusing does not fill the log.
                if (e.text != e.item.delivery_reason) {
                    wait_again(r, e.item.delivery, e.text);
                    r.poll.tally.waiting(job_id_of(e.item.job), e.text, e.printer);
                }
                break;
            default:
                break;
        }
    }
}

void Deliveries::note_refusal(const std::string& printer, const std::string& why) {
    std::lock_guard lock(mutex_);
    auto& last = refusals_[printer];
    if (last == why) return;
    last = why;
    log_both(fmt::format(
        "⏸️ Print on '{}' did not reach the printer, the tickets wait for the next poll: {}",
        printer, why));
}

bool Deliveries::cancel_own(const JournalDelivery& d, OwnCancel why) {
    // Journaled first: whatever happens next, a job that ends cancelled reads as the agent's.
    if (d.cancel != why) {
        if (auto r = journal_.set_own_cancel(d.id, why); !r) {
            log_both(
                fmt::format("⚠️ Job journal could not record the cancel of spooler job {}: {}",
                            *d.spool_job, r.error()));
            return false;
        }
    }
    return platform::cancel_spool_job(*d.spool_job).has_value();
}

// Logged once per printer while its spooler cannot be asked, and once when it answers again.
void Deliveries::note_unanswered(const std::string& printer, const std::string& why) {
    std::lock_guard lock(mutex_);
    auto& last = unanswered_[printer];
    if (last == why) return;
    last = why;
    if (!why.empty())
        log_both(fmt::format(
            "⏳ The spooler cannot say what became of the tickets printing on '{}' ({}); it is "
            "asked again on the next poll",
            printer, why));
}

bool Deliveries::gone_for_good(std::int64_t delivery) {
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    auto [it, added] = unknown_since_.try_emplace(delivery, now);
    if (now - it->second < kGoneAfter) return false;
    unknown_since_.erase(it);
    return true;
}

void Deliveries::not_gone(std::int64_t delivery) {
    std::lock_guard lock(mutex_);
    unknown_since_.erase(delivery);
}

// Made at the first poll, so that every job handed over from then on has its notification;
// kept alive on every poll, idle ones too, whether or not it is read. An idle poll commits the
// place itself.
void Deliveries::keep() {
    notifications_->keep();
    // A subscription made or renewed on an idle poll is the journal's at once.
    if (auto place = notifications_->place_after({})) {
        JobJournal::Settlement kept;
        kept.place = place;
        if (journal_.settle(kept, now_utc())) notifications_->committed({}, place);
    }
}

void Deliveries::settle(PrintRound& round) {
    // The round commits the place with what it settled.
    notifications_->keep();
    Round r{round, {}, {}, {}, {}, {}};
    settle_round(r, true);
}

void Deliveries::settle_round(Round& r, bool first) {
    take_finished_hand_overs(r);

    // 1. The spooler's word on what it has, gathered before any delivery is decided.
    SpoolerWord word = gather_word(r, first);

    // 2. Per delivery, what that word means.
    std::set<std::string> answered;
    for (std::size_t i = 0; i < word.asked.size(); ++i) decide(r, word, i, answered);
    for (const auto& printer : answered) note_unanswered(printer, "");

    // 3. All of it in one commit, with the place in the notifications it was read up to; what
    //    follows an end once the journal holds it.
    for (const auto& e : r.batch.settlement.ends) word.with_spooler.erase(e.delivery);
    for (const auto& [delivery, why] : r.batch.settlement.waiting)
        word.with_spooler.erase(delivery);
    commit(r, true);
    if (!r.unplaced.empty()) {
        log_both(unplaced_line(loss_, r.unplaced));
        r.unplaced.clear();
    }
    // A drawer goes with its own receipt, as soon as the spooler confirmed the print.
    send_owed_pulses();
    std::lock_guard lock(mutex_);
    notifications_->watch(!word.with_spooler.empty() || !hand_overs_.empty());
}

Deliveries::SpoolerWord Deliveries::gather_word(Round& r, bool first) {
    SpoolerWord w;
    // Its notifications come first: every job they tell of had its id committed before its
    // document went out, so the journal read after them has it.
    w.notes = notifications_->word(first);
    auto deliveries = journal_.open_deliveries();
    // The lanes after the journal: a lane that committed its job id meanwhile shows here.
    std::set<std::int64_t> running;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [delivery, e] : hand_overs_) {
            if (e.kind == HandOver::InSpooler)
                w.in_spooler.emplace(delivery, e);
            else if (e.kind == HandOver::Running)
                running.insert(delivery);
        }
    }
    std::set<SpoolJobKey> open_jobs;  // the asked ones and those a lane is still handing over
    for (auto& d : deliveries) {
        auto known = w.in_spooler.find(d.id);
        if (!d.spool_job && known != w.in_spooler.end()) d.spool_job = known->second.spool_job;
        if (d.spool_job) {
            open_jobs.emplace(*d.spool_job, delivery_job_name(d.id));
            w.with_spooler.insert(d.id);
        }
        if (running.contains(d.id)) continue;  // a lane's: it reaches the spooler, or returns
        if (d.state == DeliveryState::Waiting && !d.spool_job) {
            if (!r.poll.overdue(d.job)) continue;
            const std::string error = r.poll.expiry_text(d.reason);
            log_both(
                fmt::format("❌ Job {} expired on '{}': {}", label_of(d.job), d.printer, error));
            failed(r, DeliveryState::Expired, d.printer, item_of(d), error, Ending::JobFailed);
            continue;
        }
        if (!d.spool_job) {
            // Its document never went out (the id is recorded first): printing again is safe.
            wait_again(r, d.id, "Interrupted before it reached the spooler");
            continue;
        }
        w.asked.push_back(std::move(d));
    }
    // Notifications of no open delivery: the agent's jobs of an earlier run, or another user's.
    for (const auto& [key, e] : w.notes.ended)
        if (!open_jobs.contains(key)) r.batch.events_done.insert(key);

    // Then its job list, for the jobs whose end no notification told: in the poll's first
    // round, and in every round when the spooler gives no notifications.
    w.listed.resize(w.asked.size());
    const bool ask_list = first || !w.notes.witness;
    std::vector<int> ids;
    std::vector<std::size_t> of;  // which asked delivery each id is
    for (std::size_t i = 0; i < w.asked.size(); ++i) {
        if (!ask_list || w.notes.ended.contains(key_of(w.asked[i]))) continue;
        ids.push_back(*w.asked[i].spool_job);
        of.push_back(i);
    }
    if (!ids.empty()) {
        // A spooler that does not answer proves nothing: it may be reloading its settings.
        auto facts = platform::spool_job_facts(ids);
        for (std::size_t k = 0; k < of.size(); ++k)
            w.listed[of[k]] = facts ? (*facts)[k] : std::unexpected(facts.error());
    }

    // Whether it said it started anew and lost what it had not saved.
    w.restarted = w.notes.restarted;
    if (w.notes.missed) {
        loss_ = *w.notes.missed;
        for (const auto& d : w.asked) missed_for_.insert(d.id);
    }
    if (w.restarted)
        for (auto& d : w.asked)
            if (d.seen == SpoolSeen::Nothing || d.seen == SpoolSeen::Queued)
                see(r, d, SpoolSeen::QueuedThenRestart);
    return w;
}

void Deliveries::see(Round& r, JournalDelivery& d, SpoolSeen now) {
    if (now == d.seen) return;
    d.seen = now;
    r.batch.settlement.seen.emplace_back(d.id, now);
}

std::optional<Deliveries::Heard> Deliveries::hear(Round& r, SpoolerWord& w, std::size_t i,
                                                  std::set<std::string>& answered) {
    JournalDelivery& d = w.asked[i];
    const SpoolJobKey key = key_of(d);
    if (auto e = w.notes.ended.find(key); e != w.notes.ended.end()) {
        r.batch.events_done.insert(key);
        not_gone(d.id);
        return Heard{e->second.state, false, false, false};
    }
    if (!w.listed[i]) return std::nullopt;  // not asked in this round
    const auto& fact = *w.listed[i];
    if (!fact) {
        note_unanswered(d.printer, fact.error().text);
        return std::nullopt;
    }
    answered.insert(d.printer);
    SpoolJobState state = fact->state;
    // A spooler that did not say the name (it may still be loading its jobs) is asked again.
    if (state != SpoolJobState::Gone && fact->name.empty()) {
        note_unanswered(d.printer, "the spooler did not name the print job");
        return std::nullopt;
    }
    if (state != SpoolJobState::Gone && fact->name != key.second) {
        // The spooler gave the agent's id to another job: it lost its jobs, so it started anew.
        if (d.seen == SpoolSeen::Nothing || d.seen == SpoolSeen::Queued)
            see(r, d, SpoolSeen::QueuedThenRestart);
        return Heard{SpoolJobState::Gone, false, false, false};
    }
    if (state == SpoolJobState::Gone) {
        if (!gone_for_good(d.id)) return std::nullopt;  // a spooler just started may be loading
    } else {
        not_gone(d.id);
        see(r, d, seen_of(state, d.seen));
    }
    return Heard{state, fact->incomplete, fact->unprintable, fact->processed};
}

void Deliveries::decide(Round& r, SpoolerWord& w, std::size_t i, std::set<std::string>& answered) {
    auto heard = hear(r, w, i, answered);
    if (!heard) return;
    JournalDelivery& d = w.asked[i];
    auto known = w.in_spooler.find(d.id);
    PrintJobBatchItem item = known != w.in_spooler.end() ? known->second.item : item_of(d);
    item.delivery_reason = d.reason;
    const SpoolJobState state = heard->state;
    const bool overdue = r.poll.overdue(d.job);
    const bool expiring = d.cancel == OwnCancel::Expire || d.cancel == OwnCancel::ExpireTaken;
    // Whether the device may have had some of it: "did not take" only when the agent knows.
    const bool taken = d.cancel == OwnCancel::ExpireTaken || d.seen == SpoolSeen::Processing ||
                       heard->processed || state == SpoolJobState::Processing ||
                       state == SpoolJobState::Stopped;
    auto expire = [&](std::string why) {
        const std::string error = r.poll.expiry_text(why);
        log_both(fmt::format("❌ Job {} expired on '{}': {}", label_of(d.job), d.printer, error));
        failed(r, DeliveryState::Expired, d.printer, item, error);
    };
    // Waiting again; the service hears of a reason that changed.
    auto wait = [&](const std::string& why) {
        wait_again(r, d.id, why);
        if (why != d.reason) r.poll.tally.waiting(job_id_of(d.job.job), why, d.printer);
    };
    auto print_again = [&](std::string_view why) {
        log_both(fmt::format("🔁 Job {} did not print on '{}' ({}); it prints again",
                             label_of(d.job), d.printer, why));
        wait(std::string(why));
    };
    switch (state) {
        case SpoolJobState::Completed:
            printed(r, d.printer, item);
            return;
        case SpoolJobState::Gone:
        case SpoolJobState::Canceled:
        case SpoolJobState::Aborted:
            break;
        default:
            // Still the spooler's: it may print it yet. Only the expiry cancels it.
            if (overdue) {
                if (!expiring)
                    log_both(fmt::format(
                        "⏹️ Job {} is cancelled on '{}': it was not printed in time",
                        label_of(d.job), d.printer));
                // Sent again each round until the job has ended.
                cancel_own(d, taken ? OwnCancel::ExpireTaken : OwnCancel::Expire);
                return;
            }
            // A job that can never print: its document stopped arriving (the agent ended while
            // sending it), or the spooler kept the job without it after its own crash. Once the
            // agent has cancelled it, it prints again.
            if (heard->incomplete || heard->unprintable) {
                const std::string_view why = heard->incomplete ? kIncompleteText : kUnprintableText;
                if (d.cancel != OwnCancel::PrintAgain)
                    log_both(fmt::format(
                        "🔁 Job {} on '{}': {}; its print job is cancelled and it prints "
                        "again{}",
                        label_of(d.job), d.printer, why,
                        heard->unprintable && taken
                            ? " (the printer may have printed part of it already)"
                            : ""));
                if (cancel_own(d, OwnCancel::PrintAgain)) wait(std::string(why));
            }
            return;
    }
    // Ended, or gone from the spooler. A cancel of the agent's own follows its purpose.
    if (expiring) {
        expire(taken ? fmt::format("Printer '{}' did not finish the ticket; it was cancelled in "
                                   "the spooler and may have printed in part",
                                   d.printer)
                     : fmt::format("Printer '{}' did not take the ticket; it was cancelled in the "
                                   "spooler",
                                   d.printer));
        return;
    }
    if (d.cancel == OwnCancel::PrintAgain) {
        if (overdue) {
            expire(fmt::format("Printer '{}' did not get the ticket whole{}", d.printer,
                               taken ? "; it may have printed in part" : ""));
            return;
        }
        // A refused document was logged once for its printer, not for each ticket.
        if (known != w.in_spooler.end() && !known->second.text.empty())
            wait(known->second.text);
        else
            print_again(kIncompleteText);
        return;
    }
    // Someone cleared it from the queue: it must not come back.
    if (state == SpoolJobState::Canceled) {
        const std::string error(kCancelledText);
        log_both(fmt::format("❌ Job {} on '{}': {}", label_of(d.job), d.printer, error));
        failed(r, DeliveryState::Failed, d.printer, item, error);
        return;
    }
    if (state == SpoolJobState::Aborted) {
        if (overdue)
            expire(taken ? fmt::format("Printer '{}' did not finish the ticket; the spooler "
                                       "aborted it and it may have printed in part",
                                       d.printer)
                         : fmt::format("Printer '{}' did not take the ticket; the spooler "
                                       "aborted it",
                                       d.printer));
        else
            print_again(kEndedText);
        return;
    }
    // Forgotten with no word on how it ended: printed again only when it never left the queue
    // and the spooler proved it started anew since (which is when a spooler loses a waiting
    // job); else it may have printed.
    if (d.seen != SpoolSeen::QueuedThenRestart) {
        const std::string error(d.seen == SpoolSeen::Processing ? kLostWhilePrintingText
                                                                : kLostText);
        log_both(fmt::format("❌ Job {} on '{}': {}", label_of(d.job), d.printer, error));
        if (missed_for_.contains(d.id))
            r.unplaced.push_back(fmt::format("{} on '{}'", label_of(d.job), d.printer));
        failed(r, overdue ? DeliveryState::Expired : DeliveryState::Failed, d.printer, item,
               overdue ? r.poll.expiry_text(error) : error);
        return;
    }
    if (overdue) {
        expire("The print spooler lost the ticket in a restart while it waited in the queue");
        return;
    }
    print_again(kGoneText);
}

Deliveries::HandOver Deliveries::hand_over(const std::string& printer,
                                           const PrintJobBatchItem& item) {
    HandOver out;
    out.printer = printer;
    out.item = item;
    log_item_heading(printer, item);
    auto watch =
        std::make_shared<SpoolWatch>(std::chrono::steady_clock::now() + std::chrono::hours(24));
    watch->defer_completion = true;
    watch->job_name = delivery_job_name(item.delivery);
    std::optional<int> created;
    watch->job_created = [this, delivery = item.delivery, &created](int spool_job) {
        created = spool_job;
        commit_job_id_before_document(journal_, delivery, spool_job);
        notifications_->hurry();
    };
    // The document did not reach the spooler whole: the job it cancels is its own, to print
    // again.
    watch->job_cancelling = [this, delivery = item.delivery](int spool_job) {
        if (auto r = journal_.set_own_cancel(delivery, OwnCancel::PrintAgain); !r)
            log_both(
                fmt::format("⚠️ Job journal could not record the cancel of spooler job {}: {}",
                            spool_job, r.error()));
    };
    Status status = fail("");
    {
        ScopedSpoolWatch scope(watch);
        status = dispatch_print_content(item, printer, paths_);
    }
    if (created) {
        // The spooler has a job for it: only its word ends the delivery now.
        out.kind = HandOver::InSpooler;
        out.spool_job = created;
        if (!status && watch->was_not_handed_over()) {
            // Its document was refused for the spooler's limits, or the spooler went away while
            // it was sent: the printer's later tickets wait behind it.
            out.stopped_lane = true;
            out.text = watch->reason();
        } else if (status) {
            std::lock_guard lock(mutex_);
            refusals_.erase(printer);
        }
    } else if (status) {
        out.kind = HandOver::Printed;
    } else if (watch->was_not_handed_over()) {
        out.kind = HandOver::Waiting;
        out.text = watch->reason();
        out.stopped_lane = true;
    } else {
        out.kind = HandOver::Failed;
        out.text = status.error();
    }
    return out;
}

void Deliveries::run_lane(const std::string& printer, std::vector<bool> pulses,
                          std::vector<PrintJobBatchItem> items) {
    for (bool pin : pulses) pulse_drawer(paths_, printer, pin);
    // Pulses owed while the lane runs go out between its tickets, and before it ends.
    auto owed = [&] {
        std::vector<bool> out;
        if (auto p = pulses_.find(printer); p != pulses_.end()) {
            out = std::move(p->second);
            pulses_.erase(p);
        }
        return out;
    };
    std::optional<std::string> stopped;
    for (const auto& item : items) {
        bool quit = false;
        std::vector<bool> now;
        {
            std::lock_guard lock(mutex_);
            quit = stopping_;
            // The agent stops: the rest stays waiting in the journal for the next start.
            if (quit) hand_overs_.erase(item.delivery);
            if (!quit) now = owed();
        }
        if (quit) continue;
        for (bool pin : now) pulse_drawer(paths_, printer, pin);
        HandOver out;
        if (stopped) {
            out.printer = printer;
            out.item = item;
            out.kind = HandOver::Waiting;
            out.text = *stopped;
        } else {
            out = hand_over(printer, item);
            if (out.stopped_lane) stopped = out.text;
        }
        {
            std::lock_guard lock(mutex_);
            hand_overs_[item.delivery] = std::move(out);
        }
        changed_.notify_all();
    }
    for (;;) {
        std::vector<bool> now;
        {
            std::lock_guard lock(mutex_);
            if (!stopping_) now = owed();
            if (now.empty()) {
                busy_.erase(printer);
                break;
            }
        }
        for (bool pin : now) pulse_drawer(paths_, printer, pin);
    }
    changed_.notify_all();
}

void Deliveries::start_lane_locked(const std::string& printer, std::vector<bool> pulses,
                                   std::vector<PrintJobBatchItem> items, std::thread& finished) {
    busy_.insert(printer);
    for (const auto& item : items) {
        HandOver& e = hand_overs_[item.delivery];
        e.kind = HandOver::Running;
        e.printer = printer;
        e.item = item;
    }
    if (!items.empty()) notifications_->watch(true);
    // The printer's previous lane has ended (it is no longer busy): joined by the caller.
    auto& slot = lanes_[printer];
    finished = std::move(slot);
    slot = std::thread(
        [this, printer, pulses = std::move(pulses), items = std::move(items)]() mutable {
            run_lane(printer, std::move(pulses), std::move(items));
        });
}

// Pulses owed after confirmed prints go to printers whose lane is free now; a busy lane sends
// them after the ticket it is sending.
void Deliveries::send_owed_pulses() {
    std::vector<std::thread> finished;
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        for (auto it = pulses_.begin(); it != pulses_.end();) {
            if (busy_.contains(it->first)) {
                ++it;
                continue;
            }
            start_lane_locked(it->first, std::move(it->second), {}, finished.emplace_back());
            it = pulses_.erase(it);
        }
    }
    for (auto& t : finished)
        if (t.joinable()) t.join();
}

void Deliveries::start_lanes(Round& r, const BatchMap& open, const AvailabilityCheck& available,
                             std::map<std::string, Result<bool>>& checked,
                             std::set<std::int64_t>& handed, std::set<std::string>& started) {
    // With the drawer opening after each ticket, a printer gets one ticket at a time, so each
    // pulse follows its own ticket; kitchen printers get all theirs at once.
    const bool one_at_a_time = r.poll.settings && drawer_decision(*r.poll.settings).open;
    std::set<std::int64_t> waiting_ids;
    std::set<std::string> printing;
    // Printers with a ticket whose job the agent cancelled to print it again: it goes first, once
    // its job has ended.
    std::set<std::string> held;
    {
        const auto deliveries = journal_.open_deliveries();
        std::lock_guard lock(mutex_);
        for (const auto& d : deliveries) {
            // A delivery with any entry is a lane's, or the spooler's since the journal was read.
            if (d.state == DeliveryState::Waiting && !hand_overs_.contains(d.id))
                waiting_ids.insert(d.id);
            else
                printing.insert(d.printer);
            if (d.state == DeliveryState::Printing && d.cancel == OwnCancel::PrintAgain)
                held.insert(d.printer);
        }
    }
    for (const auto& [printer, items] : open.batches()) {
        {
            std::lock_guard lock(mutex_);
            if (stopping_ || busy_.contains(printer) || r.refused.contains(printer) ||
                held.contains(printer))
                continue;
        }
        std::vector<PrintJobBatchItem> lane;
        for (const auto& item : items) {
            if (!waiting_ids.contains(item.delivery)) continue;
            if (one_at_a_time && (printing.contains(printer) || !lane.empty())) break;
            lane.push_back(item);
            if (auto w = r.written.find(item.delivery); w != r.written.end())
                lane.back().delivery_reason = w->second;
        }
        if (!lane.empty()) {
            auto there = checked.find(printer);
            if (there == checked.end()) there = checked.emplace(printer, available(printer)).first;
            std::string why;
            if (!there->second)
                why = fmt::format("The print spooler cannot be reached: {}", there->second.error());
            else if (!*there->second)
                why = fmt::format("Printer '{}' is not available", printer);
            if (!why.empty()) {
                std::size_t changed = 0;
                for (const auto& item : lane) {
                    if (item.delivery_reason == why) continue;
                    wait_again(r, item.delivery, why);
                    r.poll.tally.waiting(job_id_of(item.job), why, printer);
                    ++changed;
                }
                if (changed == 1)
                    log_both(fmt::format(
                        "⚠️ {}; the job waits and is tried again on every poll", why));
                else if (changed > 1)
                    log_both(fmt::format(
                        "⚠️ {}; {} jobs wait and are tried again on every poll", why, changed));
                lane.clear();
            }
        }
        std::thread finished;
        {
            std::lock_guard lock(mutex_);
            std::vector<bool> pulses;
            if (auto p = pulses_.find(printer); p != pulses_.end()) {
                pulses = std::move(p->second);
                pulses_.erase(p);
            }
            if (lane.empty() && pulses.empty()) continue;
            if (!lane.empty())
                log_both(fmt::format("🖨️ Processing batch of {} jobs for printer: {}",
                                     lane.size(), printer));
            started.insert(printer);
            for (const auto& item : lane) handed.insert(item.delivery);
            start_lane_locked(printer, std::move(pulses), std::move(lane), finished);
        }
        if (finished.joinable()) finished.join();
    }
    commit(r, false);
}

// Whether what this poll handed over is still on its way to the spooler.
bool Deliveries::still_handing_over(const std::set<std::int64_t>& handed,
                                    const std::set<std::string>& started) {
    std::set<std::int64_t> still;
    for (const auto& d : journal_.open_deliveries())
        if (handed.contains(d.id) && d.state == DeliveryState::Printing) still.insert(d.id);
    std::lock_guard lock(mutex_);
    for (const auto& [delivery, e] : hand_overs_)
        if (handed.contains(delivery) && e.kind != HandOver::InSpooler) still.insert(delivery);
    // A lane sending drawer pulses counts too.
    for (const auto& printer : started)
        if (busy_.contains(printer)) return true;
    return !still.empty();
}

void Deliveries::print_waiting(const BatchMap& open, const AvailabilityCheck& available,
                               PrintRound& round, std::chrono::milliseconds settle_wait) {
    Round r{round, {}, {}, {}, {}, {}};
    std::map<std::string, Result<bool>> checked;
    std::set<std::int64_t> handed;  // this poll's hand-overs
    std::set<std::string> started;  // printers this poll gave a lane

    start_lanes(r, open, available, checked, handed, started);
    const auto until = std::chrono::steady_clock::now() + settle_wait;
    auto pause = std::chrono::milliseconds(5);
    while (!started.empty() && std::chrono::steady_clock::now() < until) {
        {
            std::unique_lock lock(mutex_);
            changed_.wait_for(lock, pause);
        }
        pause = std::min(pause * 2, std::chrono::milliseconds(100));
        settle_round(r, false);
        start_lanes(r, open, available, checked, handed, started);
        if (!still_handing_over(handed, started)) break;
    }
    if (!started.empty()) settle_round(r, false);
}

}  // namespace kp
