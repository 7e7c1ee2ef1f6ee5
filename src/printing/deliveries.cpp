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
// notifications it was read up to), then does what follows each end the journal now holds.
void Deliveries::commit(Round& r, bool with_place) {
    Batch batch = std::exchange(r.batch, {});
    if (with_place) batch.settlement.place = notifications_->settled(batch.events_done);
    if (batch.settlement.empty()) return;
    auto settled = journal_.settle(batch.settlement, now_utc());
    std::set<std::int64_t> ended;
    if (!settled) {
        log_both(fmt::format("⚠️ Job journal could not record what the spooler said: {}",
                             settled.error()));
        // The prints happened all the same: their reports go out directly.
        for (std::size_t i = 0; i < batch.settlement.ends.size(); ++i) {
            const auto& e = batch.settlement.ends[i];
            ended.insert(e.delivery);
            if (e.report)
                r.poll.service.report(job_id_of(batch.endings[i].item.job), e.report->update);
        }
    } else {
        ended.insert(settled->ended.begin(), settled->ended.end());
        for (std::int64_t d : settled->refused)
            log_both(fmt::format("⚠️ Job journal refused to end delivery {} a second time", d));
        if (batch.settlement.place) notifications_->committed(*batch.settlement.place);
        if (!settled->reports.empty() && report_queued_) report_queued_();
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
void Deliveries::take_finished_hand_overs(Round& r, std::map<std::int64_t, HandOver>& in_spooler) {
    std::vector<HandOver> done;
    {
        std::lock_guard lock(mutex_);
        for (auto it = hand_overs_.begin(); it != hand_overs_.end();) {
            if (it->second.kind == HandOver::InSpooler) in_spooler[it->first] = it->second;
            if (it->second.kind == HandOver::Running || it->second.kind == HandOver::InSpooler) {
                ++it;
                continue;
            }
            done.push_back(std::move(it->second));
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
            case HandOver::Waiting:
                if (e.stopped_lane) r.refused.insert(e.printer);
                // Logged once per change: a spooler that keeps refusing does not fill the log.
                if (e.text != e.item.delivery_reason) {
                    if (e.stopped_lane)
                        log_both(fmt::format(
                            "⏸️ Print on '{}' did not reach the printer, the job waits for the "
                            "next poll: {}",
                            e.printer, e.text));
                    wait_again(r, e.item.delivery, e.text);
                    r.poll.tally.waiting(job_id_of(e.item.job), e.text, e.printer);
                }
                break;
            default:
                break;
        }
    }
}

void Deliveries::forget(std::int64_t delivery) {
    std::lock_guard lock(mutex_);
    hand_overs_.erase(delivery);
}

void Deliveries::note_cancel(const JournalDelivery& d, bool taken) {
    std::lock_guard lock(mutex_);
    auto [it, added] = hand_overs_.try_emplace(d.id);
    if (added) {
        it->second.kind = HandOver::InSpooler;
        it->second.printer = d.printer;
        it->second.item = item_of(d);
        it->second.spool_job = d.spool_job;
    }
    it->second.cancel_sent = true;
    it->second.taken_when_cancelled = it->second.taken_when_cancelled || taken;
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

void Deliveries::settle(PrintRound& round) {
    // Made at the first poll, so that every job handed over from then on has its notification;
    // kept alive on every poll, whether or not it is read.
    notifications_->keep();
    Round r{round, {}, {}, {}, {}};
    settle_round(r, true);
}

void Deliveries::settle_round(Round& r, bool first) {
    std::map<std::int64_t, HandOver> in_spooler;
    take_finished_hand_overs(r, in_spooler);

    // 1. The spooler's word on what it has, gathered before any delivery is decided.
    SpoolerWord word = gather_word(r, first, std::move(in_spooler));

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
        log_both(fmt::format(
            "⚠️ The print spooler's notifications of these tickets were lost before the agent "
            "could read them, so it cannot place them: {}. The spooler keeps at most MaxEvents "
            "notifications (cupsd.conf); raise it, or keep the spooler's job history",
            fmt::join(r.unplaced, ", ")));
        r.unplaced.clear();
    }
    // A drawer goes with its own receipt, as soon as the spooler confirmed the print.
    send_owed_pulses();
    std::lock_guard lock(mutex_);
    notifications_->watch(!word.with_spooler.empty() || !hand_overs_.empty());
}

Deliveries::SpoolerWord Deliveries::gather_word(Round& r, bool first,
                                                std::map<std::int64_t, HandOver> in_spooler) {
    SpoolerWord w;
    w.in_spooler = std::move(in_spooler);
    // Its notifications come first: every job they tell of had its id committed before its
    // document went out, so the journal read after them has it.
    w.notes = notifications_->word(first);
    std::set<SpoolJobKey> open_jobs;  // the asked ones and those a lane is still handing over
    for (auto& d : journal_.open_deliveries()) {
        auto known = w.in_spooler.find(d.id);
        if (!d.spool_job && known != w.in_spooler.end()) d.spool_job = known->second.spool_job;
        bool running = false;
        {
            std::lock_guard lock(mutex_);
            auto it = hand_overs_.find(d.id);
            running = it != hand_overs_.end() && it->second.kind != HandOver::InSpooler;
        }
        if (d.spool_job) {
            open_jobs.emplace(*d.spool_job, delivery_job_name(d.id));
            w.with_spooler.insert(d.id);
        }
        if (running && known == w.in_spooler.end()) continue;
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
        auto facts = platform::spool_job_facts(ids);
        for (std::size_t k = 0; k < of.size(); ++k)
            w.listed[of[k]] = facts ? (*facts)[k] : std::unexpected(facts.error());
        // A spooler that cannot be reached may be starting anew: what waited in it may be lost.
        if (!facts && facts.error().kind == platform::SpoolErrorKind::Unreachable)
            w.restarted = true;
    }

    // Whether it started anew since the last word.
    w.restarted = w.restarted || w.notes.restarted;
    if (w.notes.missed)
        for (const auto& d : w.asked) missed_for_.insert(d.id);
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
        return Heard{e->second.state, false};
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
        return Heard{SpoolJobState::Gone, false};
    }
    if (state == SpoolJobState::Gone) {
        if (!gone_for_good(d.id)) return std::nullopt;  // a spooler just started may be loading
    } else {
        not_gone(d.id);
        see(r, d, seen_of(state, d.seen));
    }
    return Heard{state, fact->incomplete};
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
    const bool cancelled = known != w.in_spooler.end() && known->second.cancel_sent;
    switch (state) {
        case SpoolJobState::Completed:
            forget(d.id);
            printed(r, d.printer, item);
            return;
        case SpoolJobState::Gone:
        case SpoolJobState::Canceled:
        case SpoolJobState::Aborted:
            break;
        default:
            // Still the spooler's: it may print it yet. Only the expiry cancels it.
            if (overdue) {
                if (!cancelled)
                    log_both(fmt::format(
                        "⏹️ Job {} is cancelled on '{}': it was not printed in time",
                        label_of(d.job), d.printer));
                note_cancel(d, state == SpoolJobState::Processing);
                platform::cancel_spool_job(*d.spool_job);
                return;
            }
            // A document that stopped arriving (the agent ended while sending it) never
            // completes: the job cannot print, so once it is cancelled it prints again.
            if (heard->incomplete && !cancelled) {
                log_both(
                    fmt::format("🔁 Job {} never reached the spooler whole on '{}'; its print "
                                "job is cancelled and it prints again",
                                label_of(d.job), d.printer));
                if (platform::cancel_spool_job(*d.spool_job)) {
                    cancelled_to_print_again_.insert(key_of(d));
                    forget(d.id);
                    wait_again(r, d.id, std::string(kIncompleteText));
                }
            }
            return;
    }
    // Ended, or gone from the spooler.
    forget(d.id);
    if (overdue || cancelled) {
        const bool taken =
            cancelled ? known->second.taken_when_cancelled : state != SpoolJobState::Gone;
        const std::string error = r.poll.expiry_text(
            taken ? fmt::format("Printer '{}' did not finish the ticket; it was cancelled in the "
                                "spooler and may have printed in part",
                                d.printer)
                  : fmt::format("Printer '{}' did not take the ticket; it was cancelled in the "
                                "spooler",
                                d.printer));
        log_both(fmt::format("❌ Job {} expired on '{}': {}", label_of(d.job), d.printer, error));
        failed(r, DeliveryState::Expired, d.printer, item, error);
        return;
    }
    // Someone cleared it from the queue: it must not come back.
    if (state == SpoolJobState::Canceled && !cancelled_to_print_again_.contains(key_of(d))) {
        const std::string error(kCancelledText);
        log_both(fmt::format("❌ Job {} on '{}': {}", label_of(d.job), d.printer, error));
        failed(r, DeliveryState::Failed, d.printer, item, error);
        return;
    }
    // Forgotten with no word on how it ended: printed again only when it never left the queue
    // and the spooler started anew since (which is when a spooler loses a waiting job); else it
    // may have printed.
    if (state == SpoolJobState::Gone && d.seen != SpoolSeen::QueuedThenRestart) {
        const std::string error(d.seen == SpoolSeen::Processing ? kLostWhilePrintingText
                                                                : kLostText);
        log_both(fmt::format("❌ Job {} on '{}': {}", label_of(d.job), d.printer, error));
        if (missed_for_.contains(d.id))
            r.unplaced.push_back(fmt::format("{} on '{}'", label_of(d.job), d.printer));
        failed(r, DeliveryState::Failed, d.printer, item, error);
        return;
    }
    const std::string why(state == SpoolJobState::Gone ? kGoneText : kEndedText);
    log_both(fmt::format("🔁 Job {} did not print on '{}' ({}); it prints again", label_of(d.job),
                         d.printer, why));
    wait_again(r, d.id, why);
    if (why != d.reason) r.poll.tally.waiting(job_id_of(d.job.job), why, d.printer);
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
    Status status = fail("");
    {
        ScopedSpoolWatch scope(watch);
        status = dispatch_print_content(item, printer, paths_);
    }
    if (created) {
        // The spooler has a job for it: only its word ends the delivery now.
        out.kind = HandOver::InSpooler;
        out.spool_job = created;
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
    std::optional<std::string> stopped;
    for (const auto& item : items) {
        bool quit = false;
        {
            std::lock_guard lock(mutex_);
            quit = stopping_;
            // The agent stops: the rest stays waiting in the journal for the next start.
            if (quit) hand_overs_.erase(item.delivery);
        }
        if (quit) continue;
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
    {
        std::lock_guard lock(mutex_);
        busy_.erase(printer);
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

// Pulses owed after confirmed prints go to printers whose lane is free now; a busy lane's
// printer gets them in the next round.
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
    {
        const auto deliveries = journal_.open_deliveries();
        std::lock_guard lock(mutex_);
        for (const auto& d : deliveries) {
            // A delivery with any entry is a lane's, or the spooler's since the journal was read.
            if (d.state == DeliveryState::Waiting && !hand_overs_.contains(d.id))
                waiting_ids.insert(d.id);
            else
                printing.insert(d.printer);
        }
    }
    for (const auto& [printer, items] : open.batches()) {
        {
            std::lock_guard lock(mutex_);
            if (stopping_ || busy_.contains(printer) || r.refused.contains(printer)) continue;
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
    Round r{round, {}, {}, {}, {}};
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
