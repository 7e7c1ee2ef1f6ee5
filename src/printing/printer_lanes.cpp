#include "printing/printer_lanes.hpp"

#include <fmt/format.h>
#include <memory>
#include <utility>

#include "core/log.hpp"
#include "printer/print_transport.hpp"
#include "printer/spool_watch.hpp"
#include "printing/spool_notifications.hpp"

namespace kp {

namespace {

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

PrinterLanes::Entry entry(HandOverEnd end, const std::string& printer,
                          const PrintJobBatchItem& item) {
    PrinterLanes::Entry e;
    e.end = end;
    e.printer = printer;
    e.item = item;
    return e;
}

}  // namespace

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

PrinterLanes::PrinterLanes(JobJournal& journal, PrintPaths paths, Spooler spooler)
    : journal_(journal), paths_(std::move(paths)), spooler_(std::move(spooler)) {}

PrinterLanes::~PrinterLanes() {
    stop();
}

void PrinterLanes::stop() {
    std::map<std::string, std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        threads = std::move(threads_);
    }
    for (auto& [printer, t] : threads)
        if (t.joinable()) t.join();
}

PrinterLanes::Snapshot PrinterLanes::snapshot() {
    // A lane journals before its entry says so: when no entry changed while the journal was
    // read, no hand-over moved between the two reads.
    constexpr int kTries = 4;
    for (int tried = 0; tried < kTries; ++tried) {
        std::uint64_t before = 0;
        {
            std::lock_guard lock(mutex_);
            before = entries_changed_;
        }
        std::vector<JournalDelivery> deliveries = journal_.open_deliveries();
        std::lock_guard lock(mutex_);
        if (entries_changed_ == before) return {std::move(deliveries), entries_};
    }
    // Lanes that keep changing them: the entries first, then the journal, which is then at
    // least as new as every entry (an entry that moved on meanwhile is still Running in the
    // copy, which decides nothing). No lock is held while the journal waits on a lane's disk.
    std::map<std::int64_t, Entry> entries;
    {
        std::lock_guard lock(mutex_);
        entries = entries_;
    }
    return {journal_.open_deliveries(), std::move(entries)};
}

bool PrinterLanes::busy(const std::string& printer) const {
    std::lock_guard lock(mutex_);
    return busy_.contains(printer);
}

bool PrinterLanes::any_entries() const {
    std::lock_guard lock(mutex_);
    return !entries_.empty();
}

void PrinterLanes::set_entry_locked(std::int64_t delivery, Entry entry) {
    entries_[delivery] = std::move(entry);
    ++entries_changed_;
}

void PrinterLanes::forget(const std::vector<std::int64_t>& deliveries) {
    std::lock_guard lock(mutex_);
    for (std::int64_t d : deliveries) {
        auto it = entries_.find(d);
        if (it != entries_.end() && it->second.end != HandOverEnd::Running) {
            entries_.erase(it);
            ++entries_changed_;
        }
    }
}

void PrinterLanes::wait_for_news(std::chrono::milliseconds pause) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, pause);
}

void PrinterLanes::wake() {
    changed_.notify_all();
}

std::vector<PrinterLanes::Pulse> PrinterLanes::take_pulses_locked(const std::string& printer) {
    std::vector<Pulse> out;
    if (stopping_) return out;
    if (auto p = pulses_.find(printer); p != pulses_.end()) {
        out = std::move(p->second);
        pulses_.erase(p);
    }
    return out;
}

void PrinterLanes::owe_pulse(const std::string& printer, std::int64_t delivery, bool pin) {
    std::lock_guard lock(mutex_);
    auto& owed = pulses_[printer];
    for (const Pulse& p : owed)
        if (p.delivery == delivery) return;
    owed.push_back({delivery, pin});
}

void PrinterLanes::send(const std::string& printer, const std::vector<Pulse>& pulses) {
    for (const Pulse& p : pulses) {
        pulse_drawer(paths_, printer, p.pin);
        if (auto r = journal_.pulse_settled(p.delivery); !r)
            log_both(fmt::format("⚠️ Job journal could not record the drawer's pulse: {}",
                                 r.error()));
    }
}

bool PrinterLanes::start(const std::string& printer, std::vector<PrintJobBatchItem> items) {
    std::thread finished;
    {
        std::lock_guard lock(mutex_);
        if (stopping_ || busy_.contains(printer)) return false;
        std::vector<Pulse> pulses = take_pulses_locked(printer);
        if (items.empty() && pulses.empty()) return false;
        start_locked(printer, std::move(pulses), std::move(items), finished);
    }
    if (finished.joinable()) finished.join();
    return true;
}

// Pulses owed after confirmed prints go to printers whose lane is free now; a busy lane sends
// them after the ticket it is sending.
void PrinterLanes::send_owed_pulses() {
    std::vector<std::thread> finished;
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        for (auto it = pulses_.begin(); it != pulses_.end();) {
            if (busy_.contains(it->first)) {
                ++it;
                continue;
            }
            auto pulses = std::move(it->second);
            const std::string printer = it->first;
            it = pulses_.erase(it);
            start_locked(printer, std::move(pulses), {}, finished.emplace_back());
        }
    }
    for (auto& t : finished)
        if (t.joinable()) t.join();
}

void PrinterLanes::start_locked(const std::string& printer, std::vector<Pulse> pulses,
                                std::vector<PrintJobBatchItem> items, std::thread& finished) {
    busy_.insert(printer);
    for (const auto& item : items)
        set_entry_locked(item.delivery, entry(HandOverEnd::Running, printer, item));
    // The printer's previous lane has ended (it is no longer busy): joined by the caller.
    auto& slot = threads_[printer];
    finished = std::move(slot);
    slot = std::thread(
        [this, printer, pulses = std::move(pulses), items = std::move(items)]() mutable {
            run(printer, std::move(pulses), std::move(items));
        });
}

PrinterLanes::Entry PrinterLanes::hand_over(const std::string& printer,
                                            const PrintJobBatchItem& item) {
    Entry out = entry(HandOverEnd::Failed, printer, item);
    log_item_heading(printer, item);
    auto watch =
        std::make_shared<SpoolWatch>(std::chrono::steady_clock::now() + std::chrono::hours(24));
    watch->defer_completion = true;
    watch->job_name = delivery_job_name(item.delivery);
    std::optional<int> created;
    // The spooler numbers its jobs on and on while it keeps its state: a job made before this
    // one was asked for has a lower id.
    const SpoolGeneration asked_in = spooler_.generation ? spooler_.generation() : 0;
    const std::optional<int> known = journal_.highest_spool_job(asked_in);
    SpoolGeneration generation = asked_in;
    // The job's id reaches the disk before its document goes out, so that after a crash the
    // spooler can be asked whether it printed; an id the journal cannot hold sends nothing.
    watch->job_created = [&, delivery = item.delivery, raw = watch.get()](int spool_job) {
        // The generation as it stands once the spooler answered: a restart proved elsewhere
        // while Create-Job was on its way made this job in the new one.
        generation = spooler_.generation ? spooler_.generation() : asked_in;
        if (known && spool_job <= *known && spooler_.restart_proved)
            generation = spooler_.restart_proved(asked_in);
        if (auto r = journal_.set_printing(delivery, spool_job, generation); !r) {
            // Without the job's id: the reason is logged once for as long as it stays the same,
            // and each try's job has another id.
            const std::string why = fmt::format(
                "Job journal could not record the print job the spooler made: {}; the job was "
                "cancelled and the ticket waits",
                r.error());
            raw->not_handed_over(why);
            return false;
        }
        created = spool_job;
        {
            std::lock_guard lock(mutex_);
            Entry running = entry(HandOverEnd::Running, printer, item);
            running.spool_job = spool_job;
            running.generation = generation;
            set_entry_locked(delivery, std::move(running));
        }
        if (spooler_.job_made) spooler_.job_made();
        return true;
    };
    // The document did not reach the spooler whole: its job is cancelled as the agent's own, to
    // print again, only once the journal holds that; else the round cancels it later.
    watch->job_cancelling = [this, delivery = item.delivery](int spool_job) {
        auto r = journal_.set_own_cancel(delivery, OwnCancel::PrintAgain);
        if (!r)
            log_both(
                fmt::format("⚠️ Job journal could not record the cancel of spooler job {}: {}; "
                            "it is cancelled later",
                            spool_job, r.error()));
        return r.has_value();
    };
    Status status = fail("");
    {
        ScopedSpoolWatch scope(watch);
        status = dispatch_print_content(item, printer, paths_);
    }
    if (created) {
        out.spool_job = created;
        out.generation = generation;
        if (status) {
            out.end = HandOverEnd::Whole;
            return out;
        }
        out.text = status.error();
        switch (watch->spool_error().value_or(platform::SpoolErrorKind::Other)) {
            case platform::SpoolErrorKind::Unanswered:
                // It may be whole in the spooler: it is asked after. Only a limit holds the
                // printer's later tickets; a spooler gone away refuses them by itself.
                out.end = HandOverEnd::Unanswered;
                out.text =
                    fmt::format("The print spooler did not answer for the ticket's document: {}",
                                status.error());
                break;
            case platform::SpoolErrorKind::AtLimit:
                // The spooler takes no documents for now: the later tickets wait behind it.
                out.end = HandOverEnd::Refused;
                out.stops_lane = true;
                break;
            case platform::SpoolErrorKind::JobCanceled:
                out.end = HandOverEnd::CanceledMeanwhile;
                break;
            default:
                // Refused for what it is: this ticket fails, the printer's others go on.
                out.end = HandOverEnd::Rejected;
                break;
        }
    } else if (status) {
        out.end = HandOverEnd::Printed;
    } else if (watch->was_not_handed_over()) {
        out.end = HandOverEnd::NotTaken;
        out.text = watch->reason();
        out.stops_lane = true;
    } else {
        out.text = status.error();
    }
    return out;
}

void PrinterLanes::run(const std::string& printer, std::vector<Pulse> pulses,
                       std::vector<PrintJobBatchItem> items) {
    send(printer, pulses);
    std::optional<std::string> stopped;
    for (const auto& item : items) {
        bool quit = false;
        std::vector<Pulse> now;
        {
            std::lock_guard lock(mutex_);
            quit = stopping_;
            // The agent stops: the rest stays waiting in the journal for the next start.
            if (quit) {
                entries_.erase(item.delivery);
                ++entries_changed_;
            }
            now = take_pulses_locked(printer);
        }
        if (quit) continue;
        // Pulses owed while the lane runs go out between its tickets.
        send(printer, now);
        Entry out;
        if (stopped) {
            out = entry(HandOverEnd::NotTaken, printer, item);
            out.text = *stopped;
        } else {
            out = hand_over(printer, item);
            if (out.stops_lane) stopped = out.text;
        }
        {
            std::lock_guard lock(mutex_);
            set_entry_locked(item.delivery, std::move(out));
        }
        changed_.notify_all();
    }
    // And before it ends.
    for (;;) {
        std::vector<Pulse> now;
        {
            std::lock_guard lock(mutex_);
            now = take_pulses_locked(printer);
            if (now.empty()) {
                busy_.erase(printer);
                break;
            }
        }
        send(printer, now);
    }
    changed_.notify_all();
}

}  // namespace kp
