#include "printing/deliveries.hpp"

#include <fmt/format.h>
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

// A spooler that was just started answers for a while before it has loaded its jobs: an id
// it does not know counts as gone only once it has not known it for this long.
constexpr std::chrono::seconds kGoneAfter{10};

// The subscription to the spooler's notifications lasts this long unless renewed; it is
// renewed when half of it has passed.
constexpr std::chrono::hours kSubscriptionLease{24};

constexpr std::string_view kLostWhilePrintingText =
    "The print spooler lost track of the ticket after the printer began to take it; it may have "
    "printed";
constexpr std::string_view kLostText =
    "The print spooler lost track of the ticket and cannot say whether it printed; it may have "
    "printed";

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

bool is_final(SpoolJobState state) {
    return state == SpoolJobState::Completed || state == SpoolJobState::Canceled ||
           state == SpoolJobState::Aborted;
}

std::string label_of(const JournalJob& job) {
    return job.has_id ? compact_json_text(job_id_of(job.job)) : job.key;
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
    // Handed to the spooler behind the ticket; nothing waits for the drawer to open.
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

// The spooler's job id is committed before the document goes out: after a crash the spooler
// can tell whether it printed. A file that refuses it has moved the journal into memory.
void record_spool_job(JobJournal& journal, std::int64_t delivery, int spool_job) {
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

std::string delivery_job_name(std::int64_t delivery) {
    return fmt::format("kp-delivery-{}", delivery);
}

Deliveries::Deliveries(JobJournal& journal, PrintPaths paths, std::function<void()> report_queued)
    : journal_(journal), paths_(std::move(paths)), report_queued_(std::move(report_queued)) {
    events_ = journal_.spool_event_place();
    // A subscription kept from an earlier run is renewed at once: that also tells whether the
    // spooler still has it.
    if (events_) renew_at_ = now_steady();
}

// Logged once per change: a spooler without job history forgets a job as soon as it ends.
void Deliveries::note_history() {
    auto keeps = platform::spooler_keeps_job_history();
    if (!keeps || !*keeps || history_noted_ == **keeps) return;
    history_noted_ = **keeps;
    if (!**keeps)
        log_both(
            "ℹ️ The print spooler keeps no job history: how each ticket ended is learned from "
            "the spooler's notifications alone");
    else
        log_both("ℹ️ The print spooler keeps its job history again");
}

bool Deliveries::subscribe() {
    auto made = platform::create_spool_subscription(kSubscriptionLease);
    if (!made) {
        if (subscription_problem_ != made.error().text)
            log_both(
                fmt::format("⚠️ The print spooler's notifications cannot be subscribed to "
                            "({}); it is tried again on the next poll",
                            made.error().text));
        subscription_problem_ = made.error().text;
        return false;
    }
    subscription_problem_.clear();
    events_ = SpoolEventPlace{made->id, {}};
    if (auto r = journal_.set_spool_event_place(events_); !r)
        log_both(fmt::format("⚠️ Job journal could not record the spooler's subscription: {}",
                             r.error()));
    renew_after(made->lease);
    note_history();
    return true;
}

// Renewed when half of what the spooler granted has passed (0: it lasts until cancelled).
void Deliveries::renew_after(std::chrono::seconds granted) {
    const std::chrono::seconds lease = granted.count() > 0 ? granted : kSubscriptionLease;
    renew_at_ = now_steady() + lease / 2;
}

void Deliveries::keep_subscription() {
    if (!events_) {
        subscribe();
        return;
    }
    if (!renew_at_ || now_steady() < *renew_at_) return;
    auto renewed = platform::renew_spool_subscription(events_->subscription, kSubscriptionLease);
    if (renewed) {
        renew_after(*renewed);
    } else if (renewed.error().kind == platform::SpoolErrorKind::NoSuchSubscription) {
        // Lost with the spooler's state: it started anew.
        restart_noted_ = true;
        subscribe();
    }
}

Deliveries::Witness Deliveries::read_events(const std::vector<JournalDelivery>& printing) {
    Witness w;
    if (!events_) return w;
    auto read = platform::read_spool_events(events_->subscription, events_->last);
    if (!read && read.error().kind == platform::SpoolErrorKind::NoSuchSubscription) {
        w.restarted = true;
        if (!subscribe()) return w;
        read = platform::read_spool_events(events_->subscription, events_->last);
    }
    if (!read) return w;  // asked again on the next round
    if (read->restarted) w.restarted = true;
    std::map<std::pair<int, std::string>, std::int64_t> deliveries;  // spooler job, name
    for (const auto& d : printing)
        if (d.spool_job) deliveries[{*d.spool_job, delivery_job_name(d.id)}] = d.id;
    for (auto& e : read->events)
        if (auto it = deliveries.find({e.job_id, e.job_name}); it != deliveries.end())
            w.latest[it->second] = std::move(e);
    if (!(read->next == events_->last)) {
        events_->last = read->next;
        if (auto r = journal_.set_spool_event_place(events_); !r)
            log_both(
                fmt::format("⚠️ Job journal could not record the spooler's notifications "
                            "read: {}",
                            r.error()));
    }
    if (w.restarted) note_history();
    return w;
}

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
}

void Deliveries::WaitingChanges::add(std::int64_t delivery, const std::string& reason) {
    reasons.emplace_back(delivery, reason);
    written[delivery] = reason;
}

void Deliveries::commit_waiting(Round& r) {
    if (r.waiting.reasons.empty()) return;
    if (auto s = journal_.set_waiting_all(std::exchange(r.waiting.reasons, {})); !s)
        log_both(
            fmt::format("⚠️ Job journal could not record the waiting jobs: {}", s.error()));
}

// Commits a finished delivery with its report; the report leaves from the outbox.
void Deliveries::finish(Round& r, const PrintJobBatchItem& item, DeliveryState state,
                        std::string_view reason, const nlohmann::json& update) {
    const bool reported = job_has_id(item.job);
    std::optional<OutboxReport> queued;
    if (reported) {
        queued.emplace();
        queued->update = update;
    }
    auto outbox = journal_.finish(item.delivery, state, reason, queued, now_utc());
    if (!outbox) {
        log_both(fmt::format("⚠️ Job journal could not record the print: {}", outbox.error()));
        if (reported) r.poll.service.report(job_id_of(item.job), update);
        return;
    }
    if (reported && report_queued_) report_queued_();
}

// A delivery the spooler printed: committed and reported, the drawer owed a pulse.
void Deliveries::printed(Round& r, const std::string& printer, const PrintJobBatchItem& item) {
    log_both("✅ Print completed successfully!");
    const Config none;
    const Config& settings = r.poll.settings ? *r.poll.settings : none;
    const DrawerDecision drawer = drawer_decision(settings);
    log_both(drawer_line(drawer, settings));
    if (drawer.open) {
        std::lock_guard lock(mutex_);
        pulses_[printer].push_back(drawer.pin);
    } else {
        log_both("💰 Cash drawer opening disabled in configuration");
    }
    finish(r, item, DeliveryState::Printed, "", done_status_update(printer));
    r.poll.tally.done_print(job_id_of(item.job), printer, item.payload);
}

void Deliveries::failed(Round& r, DeliveryState state, const std::string& printer,
                        const PrintJobBatchItem& item, const std::string& error) {
    finish(r, item, state, error, failed_status_update(error));
    r.poll.tally.failed_print(job_id_of(item.job), error, printer, item.payload);
}

bool Deliveries::handing_over_locked(std::int64_t delivery) const {
    auto it = hand_overs_.find(delivery);
    return it != hand_overs_.end() && it->second.kind != HandOver::InSpooler;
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
                    r.waiting.add(e.item.delivery, e.text);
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
    // Made at the first poll, so the spooler's word on every job handed over from then on
    // includes its notifications; kept alive on every poll, whether or not it is read.
    keep_subscription();
    Round r{round, {}, {}};
    settle_round(r);
}

// One pass over the deliveries the spooler has: its word on each, the expiry's cancels.
void Deliveries::settle_round(Round& r) {
    std::map<std::int64_t, HandOver> in_spooler;
    take_finished_hand_overs(r, in_spooler);
    commit_waiting(r);

    std::vector<JournalDelivery> asked;
    std::vector<int> ids;
    for (auto& d : journal_.open_deliveries()) {
        auto known = in_spooler.find(d.id);
        if (!d.spool_job && known != in_spooler.end()) d.spool_job = known->second.spool_job;
        bool running = false;
        {
            std::lock_guard lock(mutex_);
            running = handing_over_locked(d.id);
        }
        if (running && known == in_spooler.end()) continue;
        if (d.state == DeliveryState::Waiting && !d.spool_job) {
            if (!r.poll.overdue(d.job)) continue;
            const std::string error = r.poll.expiry_text(d.reason);
            log_both(
                fmt::format("❌ Job {} expired on '{}': {}", label_of(d.job), d.printer, error));
            finish(r, item_of(d), DeliveryState::Expired, error, failed_status_update(error));
            r.poll.tally.failed_job(job_id_of(d.job.job), error, d.printer);
            continue;
        }
        if (!d.spool_job) {
            // Its document never went out (the id is recorded first): printing again is safe.
            r.waiting.add(d.id, "Interrupted before it reached the spooler");
            continue;
        }
        ids.push_back(*d.spool_job);
        asked.push_back(std::move(d));
    }
    // A restart found by the subscription's renewal concerns only what the spooler has now.
    const bool renewal_found_restart = std::exchange(restart_noted_, false);
    if (!ids.empty()) {
        auto facts = platform::spool_job_facts(ids);
        // The notifications are read only when the job list misses one of the agent's jobs:
        // then they tell how it ended (a spooler that keeps its history needs no more requests).
        bool missing = false;
        for (std::size_t i = 0; facts && i < asked.size(); ++i) {
            const auto& fact = (*facts)[i];
            missing |=
                fact && (fact->state == SpoolJobState::Gone ||
                         (!fact->name.empty() && fact->name != delivery_job_name(asked[i].id)));
        }
        Witness witness = missing ? read_events(asked) : Witness{};
        witness.restarted |= renewal_found_restart;
        std::erase_if(ended_, [&](const auto& e) {
            return std::none_of(asked.begin(), asked.end(),
                                [&](const JournalDelivery& d) { return d.id == e.first; });
        });
        for (auto& [delivery, e] : witness.latest)
            if (is_final(e.state)) ended_[delivery] = std::move(e);
        // A spooler that cannot be reached may be starting anew: what waited in it may be lost.
        if (!facts && facts.error().kind == platform::SpoolErrorKind::Unreachable)
            witness.restarted = true;
        std::set<std::string> answered;
        JobJournal::Seen seen;
        auto see = [&](JournalDelivery& d, SpoolSeen now) {
            if (now == d.seen) return;
            d.seen = now;
            seen.emplace_back(d.id, now);
        };
        for (auto& d : asked) {
            if (auto e = witness.latest.find(d.id); e != witness.latest.end())
                see(d, seen_of(e->second.state, d.seen));
            if (witness.restarted && (d.seen == SpoolSeen::Nothing || d.seen == SpoolSeen::Queued))
                see(d, SpoolSeen::QueuedThenRestart);
        }
        for (std::size_t i = 0; i < asked.size(); ++i) {
            JournalDelivery& d = asked[i];
            const auto* fact = facts ? &(*facts)[i] : nullptr;
            if (!facts || !*fact) {
                note_unanswered(d.printer, facts ? (*fact).error().text : facts.error().text);
                continue;
            }
            answered.insert(d.printer);
            auto known = in_spooler.find(d.id);
            PrintJobBatchItem item = known != in_spooler.end() ? known->second.item : item_of(d);
            item.delivery_reason = d.reason;
            SpoolJobState state = (*fact)->state;
            // An id the spooler gave to another job after it lost the agent's. A spooler that
            // did not say the name (it may still be loading its jobs) is asked again.
            if (state != SpoolJobState::Gone && (*fact)->name.empty()) {
                note_unanswered(d.printer, "the spooler did not name the print job");
                continue;
            }
            const bool foreign =
                state != SpoolJobState::Gone && (*fact)->name != delivery_job_name(d.id);
            if (!foreign && state != SpoolJobState::Gone) see(d, seen_of(state, d.seen));
            // Its notification says how a job the list no longer has ended.
            auto ended = ended_.find(d.id);
            if ((foreign || state == SpoolJobState::Gone) && ended != ended_.end()) {
                state = ended->second.state;
                not_gone(d.id);
            } else if (foreign) {
                // The spooler gave the agent's id to another job: it lost its jobs, so it
                // started anew.
                if (d.seen == SpoolSeen::Nothing || d.seen == SpoolSeen::Queued)
                    see(d, SpoolSeen::QueuedThenRestart);
                state = SpoolJobState::Gone;
            } else if (state == SpoolJobState::Gone && !gone_for_good(d.id)) {
                continue;  // a spooler just started may not have loaded its jobs yet
            } else if (state != SpoolJobState::Gone) {
                not_gone(d.id);
            }
            if (is_final(state) || state == SpoolJobState::Gone) ended_.erase(d.id);
            const bool overdue = r.poll.overdue(d.job);
            const bool cancelled = known != in_spooler.end() && known->second.cancel_sent;
            switch (state) {
                case SpoolJobState::Completed:
                    forget(d.id);
                    printed(r, d.printer, item);
                    break;
                case SpoolJobState::Gone:
                case SpoolJobState::Canceled:
                case SpoolJobState::Aborted: {
                    forget(d.id);
                    if (overdue || cancelled) {
                        const bool taken = cancelled ? known->second.taken_when_cancelled
                                                     : state != SpoolJobState::Gone;
                        const std::string error = r.poll.expiry_text(
                            taken ? fmt::format("Printer '{}' did not finish the ticket; it was "
                                                "cancelled in the spooler and may have printed "
                                                "in part",
                                                d.printer)
                                  : fmt::format("Printer '{}' did not take the ticket; it was "
                                                "cancelled in the spooler",
                                                d.printer));
                        log_both(fmt::format("❌ Job {} expired on '{}': {}", label_of(d.job),
                                             d.printer, error));
                        failed(r, DeliveryState::Expired, d.printer, item, error);
                        break;
                    }
                    // Forgotten with no word on how it ended: printed again only when it never
                    // left the queue and the spooler started anew since (which is when a
                    // spooler loses a waiting job); else it may have printed.
                    if (state == SpoolJobState::Gone && d.seen != SpoolSeen::QueuedThenRestart) {
                        const std::string error(
                            d.seen == SpoolSeen::Processing ? kLostWhilePrintingText : kLostText);
                        log_both(
                            fmt::format("❌ Job {} on '{}': {}", label_of(d.job), d.printer, error));
                        failed(r, DeliveryState::Failed, d.printer, item, error);
                        break;
                    }
                    const std::string why(state == SpoolJobState::Gone ? kGoneText : kEndedText);
                    log_both(fmt::format("🔁 Job {} did not print on '{}' ({}); it prints again",
                                         label_of(d.job), d.printer, why));
                    r.waiting.add(d.id, why);
                    if (why != d.reason) r.poll.tally.waiting(job_id_of(d.job.job), why, d.printer);
                    break;
                }
                default:
                    // A document that stopped arriving (the agent ended while sending it) never
                    // completes: the job cannot print, so it is cancelled and printed again.
                    if ((*fact)->incomplete && !overdue && !cancelled) {
                        log_both(
                            fmt::format("🔁 Job {} never reached the spooler whole on '{}'; "
                                        "its print job is cancelled and it prints again",
                                        label_of(d.job), d.printer));
                        platform::cancel_spool_job(*d.spool_job);
                        break;
                    }
                    // Still the spooler's: it may print it yet. Only the expiry cancels it.
                    if (overdue) {
                        if (!cancelled)
                            log_both(fmt::format(
                                "⏹️ Job {} is cancelled on '{}': it was not printed in time",
                                label_of(d.job), d.printer));
                        note_cancel(d, state == SpoolJobState::Processing);
                        platform::cancel_spool_job(*d.spool_job);
                    }
                    break;
            }
        }
        for (const auto& printer : answered) note_unanswered(printer, "");
        if (auto w = journal_.set_spool_seen_all(seen); !w)
            log_both(fmt::format("⚠️ Job journal could not record what the spooler said: {}",
                                 w.error()));
    }
    commit_waiting(r);
}

void Deliveries::run_lane(const std::string& printer, std::vector<bool> pulses,
                          std::vector<PrintJobBatchItem> items) {
    for (bool pin : pulses) pulse_drawer(paths_, printer, pin);
    std::optional<std::string> stopped;
    for (const auto& item : items) {
        HandOver out;
        out.printer = printer;
        out.item = item;
        bool quit = false;
        {
            std::lock_guard lock(mutex_);
            quit = stopping_;
        }
        if (quit) {
            // The agent stops: the rest stays waiting in the journal for the next start.
            std::lock_guard lock(mutex_);
            hand_overs_.erase(item.delivery);
            continue;
        }
        if (stopped) {
            out.kind = HandOver::Waiting;
            out.text = *stopped;
        } else {
            log_item_heading(printer, item);
            auto watch = std::make_shared<SpoolWatch>(std::chrono::steady_clock::now() +
                                                      std::chrono::hours(24));
            watch->defer_completion = true;
            watch->job_name = delivery_job_name(item.delivery);
            std::optional<int> created;
            watch->job_created = [this, delivery = item.delivery, &created](int spool_job) {
                created = spool_job;
                record_spool_job(journal_, delivery, spool_job);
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
                stopped = out.text;
            } else {
                out.kind = HandOver::Failed;
                out.text = status.error();
            }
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
            if (d.state == DeliveryState::Waiting && !handing_over_locked(d.id))
                waiting_ids.insert(d.id);
            else
                printing.insert(d.printer);
        }
    }
    for (const auto& [printer, items] : open.batches()) {
        std::vector<bool> pulses;
        {
            std::lock_guard lock(mutex_);
            if (stopping_ || busy_.contains(printer) || r.refused.contains(printer)) continue;
            if (auto p = pulses_.find(printer); p != pulses_.end()) {
                pulses = std::move(p->second);
                pulses_.erase(p);
            }
        }
        std::vector<PrintJobBatchItem> lane;
        for (const auto& item : items) {
            if (!waiting_ids.contains(item.delivery)) continue;
            if (one_at_a_time && (printing.contains(printer) || !lane.empty())) break;
            lane.push_back(item);
            if (auto w = r.waiting.written.find(item.delivery); w != r.waiting.written.end())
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
                    r.waiting.add(item.delivery, why);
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
        if (lane.empty() && pulses.empty()) continue;
        if (!lane.empty())
            log_both(fmt::format("🖨️ Processing batch of {} jobs for printer: {}", lane.size(),
                                 printer));
        std::thread finished;
        {
            std::lock_guard lock(mutex_);
            busy_.insert(printer);
            started.insert(printer);
            for (const auto& item : lane) {
                HandOver& e = hand_overs_[item.delivery];
                e.kind = HandOver::Running;
                e.printer = printer;
                e.item = item;
                handed.insert(item.delivery);
            }
            // The printer's previous lane has ended (it is no longer busy): joined here.
            auto& slot = lanes_[printer];
            finished = std::move(slot);
            slot = std::thread(
                [this, printer, pulses = std::move(pulses), lane = std::move(lane)]() mutable {
                    run_lane(printer, std::move(pulses), std::move(lane));
                });
        }
        if (finished.joinable()) finished.join();
    }
    commit_waiting(r);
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
    Round r{round, {}, {}};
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
        settle_round(r);
        start_lanes(r, open, available, checked, handed, started);
        if (!still_handing_over(handed, started)) break;
    }
    if (!started.empty()) settle_round(r);
}

}  // namespace kp
