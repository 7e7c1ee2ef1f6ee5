#include "printing/deliveries.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <algorithm>
#include <utility>

#include "base/clock.hpp"
#include "base/json_text.hpp"
#include "core/log.hpp"
#include "platform/printers.hpp"
#include "printer/print_transport.hpp"
#include "printing/subscription_mark.hpp"

namespace kp {

namespace {

using platform::SpoolJobState;

// A drawer pulse owed when the agent stopped goes out at its next start only this soon after
// its receipt ended: later, nobody may be at the till.
constexpr std::chrono::minutes kPulseStillBeside{2};

// What the job list (or a read of the notifications after it) said of one delivery's job.
struct ListWord {
    JobWord word = JobWord::None;
    bool processed = false;
    bool asked = false;  // the list answered for it
    std::string text;    // Unknowable: the spooler's error
    std::optional<SpoolJobKey> told;
    std::string unanswered;  // the spooler could not be asked: why
};

// Listed under the agent's name: the spooler still has the job.
bool listed_as_own(JobWord w) {
    return w != JobWord::None && w != JobWord::NotListed && w != JobWord::OtherName &&
           w != JobWord::Unknowable;
}

std::string label_of(const JournalJob& job) {
    return job.has_id ? compact_json_text(job_id_of(job.job)) : job.key;
}

// The line that names tickets whose notifications were lost, with why.
std::string unplaced_line(SpoolNotifications::Loss loss, const std::vector<std::string>& tickets) {
    std::string_view cause;
    switch (loss) {
        case SpoolNotifications::Loss::Reload:
            cause =
                "The print spooler reloaded its settings, which drops the notifications it "
                "holds, before the agent could read those of these tickets";
            break;
        case SpoolNotifications::Loss::Restart:
            cause =
                "The print spooler started anew and lost its notifications of these tickets "
                "before the agent could read them";
            break;
        case SpoolNotifications::Loss::Gone:
            cause =
                "The agent's subscription to the print spooler's notifications was gone "
                "(cancelled in the spooler, or its lease ran out) before the agent could "
                "read those of these tickets";
            break;
        case SpoolNotifications::Loss::MaxEvents:
            cause =
                "The print spooler's notifications of these tickets were lost before the "
                "agent could read them";
            break;
    }
    const std::string_view remedy =
        loss == SpoolNotifications::Loss::MaxEvents
            ? "The spooler keeps at most MaxEvents notifications (cupsd.conf); raise it, or keep "
              "the spooler's job history"
            : "Keep the spooler's job history (PreserveJobHistory) so that it can be asked";
    return fmt::format("⚠️ {}, so it cannot place them: {}. {}", cause,
                       fmt::join(tickets, ", "), remedy);
}

// Said once per cause when notifications were lost, whether or not a ticket's end went with
// them: where the job history is kept, the job list still tells.
std::string loss_line(SpoolNotifications::Loss loss) {
    std::string_view cause;
    switch (loss) {
        case SpoolNotifications::Loss::Reload:
            cause =
                "The print spooler reloaded its settings and dropped the notifications it "
                "held";
            break;
        case SpoolNotifications::Loss::Restart:
            cause = "The print spooler started anew and lost what it had not saved";
            break;
        case SpoolNotifications::Loss::Gone:
            cause = "The agent's subscription to the print spooler's notifications was gone";
            break;
        case SpoolNotifications::Loss::MaxEvents:
            cause =
                "The print spooler dropped notifications before the agent could read them "
                "(it keeps only so many)";
            break;
    }
    return fmt::format("ℹ️ {}; the agent's tickets are asked after in its job list", cause);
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

JobWord word_of_event(SpoolJobState state) {
    switch (state) {
        case SpoolJobState::Completed:
            return JobWord::Completed;
        case SpoolJobState::Canceled:
            return JobWord::Canceled;
        default:
            return JobWord::Aborted;
    }
}

JobWord word_of_facts(const platform::SpoolJobFacts& f) {
    switch (f.state) {
        case SpoolJobState::Completed:
            return JobWord::Completed;
        case SpoolJobState::Canceled:
            return JobWord::Canceled;
        case SpoolJobState::Aborted:
            return JobWord::Aborted;
        case SpoolJobState::Processing:
        case SpoolJobState::Stopped:
            return JobWord::Processing;
        case SpoolJobState::Gone:
            return JobWord::NotListed;
        default:
            if (f.incomplete) return JobWord::Incoming;
            if (f.unprintable) return JobWord::Unprintable;
            return JobWord::Queued;
    }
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
      report_queued_(std::move(report_queued)),
      notifications_(std::make_unique<SpoolNotifications>(
          journal_, subscription_owner(journal_.name()), [this] { lanes_.wake(); })),
      lanes_(journal_, std::move(paths),
             {[this] { notifications_->hurry(); }, [this] { return notifications_->generation(); },
              [this](SpoolGeneration seen) { return notifications_->restart_proved(seen); }}) {}

Deliveries::~Deliveries() {
    stop();
}

void Deliveries::stop() {
    lanes_.stop();
    notifications_->stop();
}

// Drawer pulses owed when the agent last stopped go out once, before anything else settles,
// and only while their receipt is fresh: a till that starts by itself the next morning must not
// open its drawer with nobody there.
void Deliveries::resume_pulses() {
    if (std::exchange(pulses_resumed_, true)) return;
    for (const auto& p : journal_.owed_pulses()) {
        std::string why;
        if (!p.age)
            why = "an earlier version of the agent did not record when its receipt printed";
        else if (*p.age < std::chrono::milliseconds::zero())
            why = "the clock was set back since its receipt printed, so how long ago is unknown";
        else if (*p.age > kPulseStillBeside)
            why = fmt::format("its receipt printed {} min before the agent started again",
                              std::chrono::duration_cast<std::chrono::minutes>(*p.age).count());
        if (why.empty()) {
            lanes_.owe_pulse(p.printer, p.delivery, p.pin);
            continue;
        }
        log_both(fmt::format(
            "💰 The cash drawer was not opened for job {} on '{}': {}; a drawer opens only beside "
            "its receipt (within {} minutes)",
            p.job, p.printer, why, kPulseStillBeside.count()));
        if (auto r = journal_.pulse_settled(p.delivery); !r)
            log_both(fmt::format("⚠️ Job journal could not record the drawer's pulse: {}",
                                 r.error()));
    }
    lanes_.send_owed_pulses();
}

// Made at the first poll, so that every job handed over from then on has its notification;
// kept alive on every poll, idle ones too, whether or not it is read. An idle poll commits the
// place itself.
void Deliveries::keep() {
    resume_pulses();
    notifications_->keep();
    // A subscription made or renewed on an idle poll is the journal's at once.
    if (auto place = notifications_->place_after({})) {
        JobJournal::Settlement kept;
        kept.place = place;
        if (journal_.settle(kept, now_utc())) notifications_->committed({}, place, 0);
    }
}

void Deliveries::settle(PrintRound& round) {
    resume_pulses();
    // The round commits the place with what it settled.
    notifications_->keep();
    settle_round(round, true);
}

void Deliveries::note_refusal(const std::string& printer, const std::string& why) {
    auto& last = refusals_[printer];
    if (last == why) return;
    last = why;
    log_both(fmt::format(
        "⏸️ Print on '{}' did not reach the printer, the tickets wait for the next poll: {}",
        printer, why));
}

void Deliveries::note_unanswered(const std::string& printer, const std::string& why) {
    auto& last = unanswered_[printer];
    if (last == why) return;
    last = why;
    if (!why.empty())
        log_both(fmt::format(
            "⏳ The spooler cannot say what became of the tickets printing on '{}' ({}); it is "
            "asked again on the next poll",
            printer, why));
}

// The spooler loads every job it kept before it answers anyone, so an id it does not know is
// gone, not yet to be loaded.
JobWord Deliveries::listed_word(const JournalDelivery& d, const platform::SpoolJobFacts& facts) {
    const JobWord word = word_of_facts(facts);
    // Listed under another name, or none (another user's job, whose name the spooler keeps
    // private): the id is not the agent's job any more.
    if (word != JobWord::NotListed && facts.name != delivery_job_name(d.id))
        return JobWord::OtherName;
    return word;
}

void Deliveries::cancel_own(const JournalDelivery& d, OwnCancel why) {
    // Journaled first: whatever happens next, a job that ends cancelled reads as the agent's.
    if (d.cancel != why) {
        if (auto r = journal_.set_own_cancel(d.id, why); !r) {
            log_both(fmt::format(
                "⚠️ Job journal could not record the cancel of spooler job {}: {}; it is not "
                "sent",
                *d.spool_job, r.error()));
            return;
        }
    }
    // A cancel that does not go through now is sent again next round, until the job has
    // ended; a job that had ended already is decided by its own end.
    (void)platform::cancel_spool_job(*d.spool_job);
}

// A delivery the spooler printed: reported done, and the drawer owed a pulse once the journal
// holds it.
void Deliveries::printed(PrintRound& r, Batch& b, const std::string& printer,
                         const PrintJobBatchItem& item) {
    log_both("✅ Print completed successfully!");
    const Config none;
    const Config& settings = r.settings ? *r.settings : none;
    const DrawerDecision drawer = drawer_decision(settings);
    log_both(drawer_line(drawer, settings));
    if (!drawer.open) log_both("💰 Cash drawer opening disabled in configuration");
    JobJournal::Settlement::End end{item.delivery, DeliveryState::Printed, "", std::nullopt,
                                    std::nullopt};
    if (job_has_id(item.job)) end.report.emplace().update = done_status_update(printer);
    if (drawer.open) end.pulse = drawer.pin;
    b.settlement.ends.push_back(std::move(end));
    b.endings.push_back({Ending::Printed, printer, item, ""});
}

void Deliveries::ended(Batch& b, DeliveryState state, const std::string& printer,
                       const PrintJobBatchItem& item, const std::string& error, Ending::Kind kind) {
    JobJournal::Settlement::End end{item.delivery, state, error, std::nullopt, std::nullopt};
    if (job_has_id(item.job)) end.report.emplace().update = failed_status_update(error);
    b.settlement.ends.push_back(std::move(end));
    b.endings.push_back({kind, printer, item, error});
}

void Deliveries::settle_round(PrintRound& r, bool first) {
    // 1. The spooler's word: its notifications first (every job they tell of had its id
    //    journaled before its document went out, so the snapshot after them has it), then the
    //    journal and the lanes at one moment.
    const SpoolNotifications::Word notes = notifications_->word(first);
    PrinterLanes::Snapshot snap = lanes_.snapshot();

    std::set<std::int64_t> open;
    std::set<SpoolJobKey> open_jobs;
    for (auto& d : snap.deliveries) {
        open.insert(d.id);
        if (d.spool_job) open_jobs.insert(key_of(d));
    }
    std::vector<std::int64_t> stale;
    for (const auto& [delivery, e] : snap.entries)
        if (!open.contains(delivery) && e.end != HandOverEnd::Running) stale.push_back(delivery);
    lanes_.forget(stale);

    Batch b;
    // Notifications of no open delivery: the agent's jobs of an earlier run, or another user's.
    for (const auto& [key, e] : notes.ended)
        if (!open_jobs.contains(key)) b.events_done.insert(key);
    if (notes.missed)
        for (const auto& d : snap.deliveries)
            if (d.spool_job) b.missed.insert(d.id);

    // Then the job list, for the jobs no notification told of: in the poll's first round, and
    // in every round when the spooler gives no notifications.
    const bool ask_list = first || !notes.witness;
    std::vector<int> ids;
    std::vector<std::size_t> of;
    for (std::size_t i = 0; i < snap.deliveries.size(); ++i) {
        const auto& d = snap.deliveries[i];
        if (!d.spool_job || !ask_list || d.heard != SpoolHeard::Nothing ||
            notes.ended.contains(key_of(d)))
            continue;
        if (auto e = snap.entries.find(d.id);
            e != snap.entries.end() && e->second.end == HandOverEnd::Running)
            continue;
        ids.push_back(*d.spool_job);
        of.push_back(i);
    }
    // Every job asked after was made before the list was asked: its id was journaled once the
    // spooler made it, and the journal was read before. The list is the restarted spooler's
    // own when a proof came before it, or when it gave one of the agent's ids to another job.
    SpoolGeneration listed_in = notifications_->generation();
    std::vector<ListWord> words(snap.deliveries.size());
    bool gone_unheard = false;
    if (!ids.empty()) {
        const auto asked = std::chrono::steady_clock::now();
        // A spooler that does not answer proves nothing: it may be reloading its settings.
        auto facts = platform::spool_job_facts(ids);
        for (std::size_t k = 0; k < of.size(); ++k) {
            ListWord& w = words[of[k]];
            const JournalDelivery& d = snap.deliveries[of[k]];
            if (!facts) {
                w.unanswered = facts.error().text;
                continue;
            }
            const auto& one = (*facts)[k];
            if (!one) {
                // Cut off on the way is no answer; an error of the spooler's for this one job
                // is its word that it cannot tell.
                if (one.error().kind == platform::SpoolErrorKind::Unreachable)
                    w.unanswered = one.error().text;
                else
                    w = ListWord{JobWord::Unknowable, false, true, one.error().text, {}, {}};
                continue;
            }
            w = ListWord{listed_word(d, *one), one->processed, true, {}, {}, {}};
            gone_unheard |= w.word == JobWord::NotListed || w.word == JobWord::OtherName;
            // Its id given to another job: the spooler numbered anew, a restart its own word
            // proves, once for the generation the job was made in; the list is the new one's.
            if (w.word == JobWord::OtherName && d.generation == listed_in)
                listed_in = notifications_->restart_proved(d.generation);
        }
        // A job the list no longer knows may have ended just before it was asked: a read of
        // the notifications begun after the list tells that end, unless it was lost. Until
        // such a read is answered, the job is asked after again.
        if (gone_unheard && notes.witness) {
            const SpoolNotifications::Word later = notifications_->word_since(asked);
            for (std::size_t k = 0; k < of.size(); ++k) {
                ListWord& w = words[of[k]];
                if (w.word != JobWord::NotListed && w.word != JobWord::OtherName) continue;
                const JournalDelivery& d = snap.deliveries[of[k]];
                if (auto n = later.ended.find(key_of(d)); n != later.ended.end())
                    w = ListWord{word_of_event(n->second.state), false, false, {}, n->first, {}};
                else if (!later.read_since)
                    w = ListWord{};
                else if (later.missed)
                    b.missed.insert(d.id);
            }
        }
    }
    // Every proof of the round is in before anything is decided from the generation.
    const SpoolGeneration generation = notifications_->generation();

    // 2. Each delivery by the table.
    std::set<std::string> answered;
    std::size_t with_spooler = 0;
    for (std::size_t i = 0; i < snap.deliveries.size(); ++i) {
        const JournalDelivery& d = snap.deliveries[i];
        auto e = snap.entries.find(d.id);
        const PrinterLanes::Entry* entry = e != snap.entries.end() ? &e->second : nullptr;

        DeliveryCase c;
        c.state = d.state;
        c.has_job = d.spool_job.has_value();
        c.cancel = d.cancel;
        c.seen = d.seen;
        c.heard = d.heard;
        c.overdue = r.overdue(d.job);
        c.hand_over = entry ? entry->end : HandOverEnd::None;
        std::optional<SpoolJobKey> told;  // the notification this round's word came from
        const ListWord& w = words[i];
        if (d.spool_job) {
            if (auto n = notes.ended.find(key_of(d)); n != notes.ended.end()) {
                c.word = word_of_event(n->second.state);
                told = n->first;
            } else if (!w.unanswered.empty()) {
                note_unanswered(d.printer, w.unanswered);
            } else {
                c.word = w.word;
                c.processed = w.processed;
                c.asked = w.asked;
                told = w.told;
                if (w.asked) answered.insert(d.printer);
            }
            // Listed as the agent's after a restart: the restarted spooler kept it.
            bool kept = false;
            if (w.asked && d.generation < listed_in && listed_as_own(c.word)) {
                b.settlement.kept.emplace_back(d.id, listed_in);
                kept = true;
            }
            c.earlier_generation = !kept && d.generation < generation;
        }

        std::string reason = d.reason;
        if (auto w2 = r.written.find(d.id); w2 != r.written.end()) reason = w2->second;
        DeliveryNames names{label_of(d.job),          d.printer, reason,
                            entry ? entry->text : "", w.text,    r.expiry_text};
        const Decision decision = decide_delivery(c, names);
        if (!decision.log.empty()) log_both(decision.log);
        // A notification is used up only with what it decided: one of a job whose lane is still
        // sending is kept for the round after the lane ends.
        if (told && decision.outcome != Outcome::AskAgain) b.events_done.insert(*told);
        if (decision.seen) {
            b.settlement.seen.emplace_back(d.id, *decision.seen);
        }
        if (entry && entry->stops_lane) {
            r.refused.insert(d.printer);
            if (entry->end == HandOverEnd::NotTaken || entry->end == HandOverEnd::Refused)
                note_refusal(d.printer, entry->text);
        }
        if (entry && entry->end == HandOverEnd::Whole) refusals_.erase(d.printer);

        PrintJobBatchItem item = entry ? entry->item : item_of(d);
        item.delivery_reason = reason;
        switch (decision.outcome) {
            case Outcome::AskAgain:
                if (d.spool_job || (entry && entry->end == HandOverEnd::Running)) ++with_spooler;
                break;
            case Outcome::CancelOwn:
                cancel_own(d, decision.cancel);
                ++with_spooler;
                break;
            case Outcome::HandOverAgain:
                // A reason that did not change is not written again: a printer that stays off
                // does not fill the journal.
                if (d.state != DeliveryState::Waiting || d.spool_job || decision.text != reason) {
                    b.settlement.waiting.emplace_back(d.id, decision.text);
                    r.written[d.id] = decision.text;
                }
                if (decision.text != reason)
                    r.tally.waiting(job_id_of(d.job.job), decision.text, d.printer);
                if (entry) b.settled.push_back(d.id);
                break;
            case Outcome::Printed:
                printed(r, b, d.printer, item);
                b.settled.push_back(d.id);
                break;
            case Outcome::Failed:
            case Outcome::Expired:
                ended(b,
                      decision.outcome == Outcome::Failed ? DeliveryState::Failed
                                                          : DeliveryState::Expired,
                      d.printer, item, decision.text,
                      !d.spool_job && !entry ? Ending::JobFailed : Ending::PrintFailed);
                b.settled.push_back(d.id);
                if (decision.lost_word && (missed_for_.contains(d.id) || b.missed.contains(d.id)))
                    b.unplaced.push_back(fmt::format("{} on '{}'", label_of(d.job), d.printer));
                break;
        }
    }
    for (const auto& printer : answered) note_unanswered(printer, "");

    // 3. One commit, then what follows it.
    commit(r, b, &notes);
    with_spooler_ = with_spooler;
    notifications_->watch(with_spooler);
}

// Commits what the round decided in one transaction (with the place in the spooler's
// notifications it was read up to), then does what follows each end the journal now holds. A
// commit that fails does none of it: the next round decides again from the same word.
void Deliveries::commit(PrintRound& r, Batch& b, const SpoolNotifications::Word* word) {
    if (word) b.settlement.place = notifications_->place_after(b.events_done);
    if (!b.settlement.empty()) {
        auto settled = journal_.settle(b.settlement, now_utc());
        if (!settled) {
            log_both(fmt::format(
                "⚠️ Job journal could not record what the spooler said: {}; it is settled "
                "again on the next round",
                settled.error()));
            return;
        }
        for (std::int64_t d : settled->refused)
            log_both(fmt::format("⚠️ Job journal refused to end delivery {} a second time", d));
        if (!settled->reports.empty() && report_queued_) report_queued_();
        const std::set<std::int64_t> done(settled->ended.begin(), settled->ended.end());
        for (std::size_t i = 0; i < b.endings.size(); ++i) {
            const Ending& e = b.endings[i];
            const auto& end = b.settlement.ends[i];
            if (!done.contains(end.delivery)) continue;
            missed_for_.erase(e.item.delivery);
            const nlohmann::json id = job_id_of(e.item.job);
            switch (e.kind) {
                case Ending::Printed:
                    if (end.pulse) lanes_.owe_pulse(e.printer, end.delivery, *end.pulse);
                    r.tally.done_print(id, e.printer, e.item.payload);
                    break;
                case Ending::PrintFailed:
                    r.tally.failed_print(id, e.error, e.printer, e.item.payload);
                    break;
                case Ending::JobFailed:
                    r.tally.failed_job(id, e.error, e.printer);
                    break;
            }
        }
    }
    lanes_.forget(b.settled);
    if (word) {
        notifications_->committed(b.events_done, b.settlement.place, word->proofs);
        if (word->missed) {
            loss_ = *word->missed;
            missed_for_.insert(b.missed.begin(), b.missed.end());
            const std::string line = loss_line(loss_);
            if (line != loss_noted_ && !b.missed.empty()) log_both(line);
            loss_noted_ = line;
        } else {
            loss_noted_.clear();
        }
    }
    if (!b.unplaced.empty()) log_both(unplaced_line(loss_, b.unplaced));
    // A drawer goes with its own receipt, as soon as the spooler confirmed the print.
    lanes_.send_owed_pulses();
}

void Deliveries::start_lanes(PrintRound& r, const BatchMap& open,
                             const AvailabilityCheck& available,
                             std::map<std::string, Result<bool>>& checked,
                             std::set<std::int64_t>& handed, std::set<std::string>& started) {
    // With the drawer opening after each ticket, a printer gets one ticket at a time, so each
    // pulse follows its own ticket; kitchen printers get all theirs at once.
    const bool one_at_a_time = r.settings && drawer_decision(*r.settings).open;
    const PrinterLanes::Snapshot snap = lanes_.snapshot();
    std::set<std::int64_t> waiting_ids;
    std::set<std::string> printing;
    // Printers with a ticket whose job the agent cancelled to print it again: it goes first,
    // once its job has ended.
    std::set<std::string> held;
    for (const auto& d : snap.deliveries) {
        // A delivery with any entry is a lane's, or the spooler's since the journal was read.
        if (d.state == DeliveryState::Waiting && !snap.entries.contains(d.id))
            waiting_ids.insert(d.id);
        else
            printing.insert(d.printer);
        if (d.state == DeliveryState::Printing &&
            (d.cancel == OwnCancel::PrintAgain || d.cancel == OwnCancel::DocumentLost))
            held.insert(d.printer);
    }
    Batch b;
    std::size_t handed_now = 0;  // to all printers: the reader reads for all of them
    for (const auto& [printer, items] : open.batches()) {
        if (lanes_.busy(printer) || r.refused.contains(printer) || held.contains(printer)) continue;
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
                    b.settlement.waiting.emplace_back(item.delivery, why);
                    r.written[item.delivery] = why;
                    r.tally.waiting(job_id_of(item.job), why, printer);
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
        const std::size_t count = lane.size();
        std::vector<std::int64_t> ids;
        for (const auto& item : lane) ids.push_back(item.delivery);
        if (count > 0)
            log_both(
                fmt::format("🖨️ Processing batch of {} jobs for printer: {}", count, printer));
        if (!lanes_.start(printer, std::move(lane))) continue;
        started.insert(printer);
        handed.insert(ids.begin(), ids.end());
        handed_now += count;
        if (count > 0) notifications_->watch(with_spooler_ + handed_now);
    }
    commit(r, b, nullptr);
}

// Whether what this poll handed over is still on its way to the spooler.
bool Deliveries::still_handing_over(const std::set<std::int64_t>& handed,
                                    const std::set<std::string>& started) {
    // A lane sending drawer pulses counts too.
    for (const auto& printer : started)
        if (lanes_.busy(printer)) return true;
    // Until the spooler has printed it, or its lane gave it back.
    const PrinterLanes::Snapshot snap = lanes_.snapshot();
    for (const auto& d : snap.deliveries) {
        if (!handed.contains(d.id)) continue;
        if (d.state == DeliveryState::Printing) return true;
        if (auto e = snap.entries.find(d.id); e != snap.entries.end()) return true;
    }
    return false;
}

void Deliveries::print_waiting(const BatchMap& open, const AvailabilityCheck& available,
                               PrintRound& round, std::chrono::milliseconds settle_wait) {
    std::map<std::string, Result<bool>> checked;
    std::set<std::int64_t> handed;  // this poll's hand-overs
    std::set<std::string> started;  // printers this poll gave a lane

    start_lanes(round, open, available, checked, handed, started);
    const auto until = std::chrono::steady_clock::now() + settle_wait;
    auto pause = std::chrono::milliseconds(5);
    while (!started.empty() && std::chrono::steady_clock::now() < until) {
        lanes_.wait_for_news(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(100));
        settle_round(round, false);
        start_lanes(round, open, available, checked, handed, started);
        if (!still_handing_over(handed, started)) break;
    }
    if (!started.empty()) settle_round(round, false);
}

}  // namespace kp
