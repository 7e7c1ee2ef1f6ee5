/*
 * Prints delivery items on their printers and reports each outcome to the job service, in two
 * ways. run_print_batches hands over each item and awaits it within a bound. The journal way gives
 * each printer a detached thread that only hands its items to the spooler; polls then ask the
 * spooler, by job id, what became of them. Both ways end a delivery through finish_delivery, which
 * commits the outcome and its report to the journal before sending the report. The state shared by
 * threads and polls sits in hand_overs(), behind its mutex. It is keyed by journal instance and
 * delivery, so a delivery is never handed over twice while it runs.
 */
#include "service/print_run.hpp"

#include <fmt/format.h>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/clock.hpp"
#include "base/json_text.hpp"
#include "core/log.hpp"
#include "fetch/http_status.hpp"
#include "platform/printers.hpp"
#include "printer/print_transport.hpp"
#include "printer/spool_watch.hpp"
#include "service/job_journal.hpp"
#include "service/job_service.hpp"

namespace kp {

namespace {

// Letters, digits and "-._~" pass into a URL segment as they are; every other byte is
// percent-encoded.
bool is_unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

struct ReportTexts {
    std::string_view status;  // in "Updating job status to '{}' at: {}"
    std::string_view sent;
    // Checked against one string_view argument at compile time, so each call site passes its text
    // as a string_view.
    fmt::format_string<std::string_view> request_failed;  // takes the client's text
    fmt::format_string<std::string_view> refused;         // takes the status text
};

ReportTexts report_texts(ReportKind kind) {
    switch (kind) {
        case ReportKind::Done:
            return {"done", "✅ Job status updated to 'done'",
                    "⚠️ Error updating job status: {}",
                    "⚠️ Failed to update job status: {}"};
        case ReportKind::PrintError:
            return {"failed", "✅ Successfully sent error to API",
                    "⚠️ Failed to send error to API: {}",
                    "⚠️ Failed to send error to API: {}"};
        case ReportKind::Timeout:
            // Falls through to the return below, which therefore also serves any value outside the
            // listed kinds.
            break;
    }
    return {"failed", "✅ Successfully sent timeout error to API",
            "⚠️ Failed to send timeout error to API: {}",
            "⚠️ Failed to send timeout error to API: {}"};
}

// NotHandedOver leaves the delivery open and waiting instead of ending it.
enum class ItemOutcome { Finished, NotHandedOver };

// Commits a finished delivery with its report, then sends the report at once.
void finish_delivery(const PrintRunSettings& run, const PrintJobBatchItem& item,
                     DeliveryState state, std::string_view reason,
                     std::optional<std::pair<ReportKind, nlohmann::json>> report) {
    // A report is made only when one is given and the job carries an id; jobs without an id end
    // silently.
    const nlohmann::json id = job_id_of(item.job);
    const bool reported = report && job_has_id(item.job);
    // Without a journal, or for delivery 0 (an item not kept in one), the report is sent at once
    // and nothing is committed.
    if (!run.journal || item.delivery == 0) {
        if (reported) send_status_report(run, id, report->first, report->second);
        return;
    }
    std::optional<OutboxReport> queued;
    if (reported) {
        queued.emplace();
        queued->kind = static_cast<int>(report->first);
        queued->update = report->second;
    }
    // The outcome and its queued report go into one commit, so a crash after it still leaves the
    // report to be sent.
    auto outbox = run.journal->finish(item.delivery, state, reason, queued, now_utc());
    if (!outbox) {
        log_both(fmt::format("⚠️ Job journal could not record the print: {}", outbox.error()));
        // When the commit fails, the report is sent directly, so the service still hears of the
        // outcome.
        if (reported) send_status_report(run, id, report->first, report->second);
        return;
    }
    if (reported) deliver_queued_report(run, *outbox, id, report->first, report->second, 0);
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

// The spooler's job id is committed before the document goes out: after a crash the spooler
// can tell whether it printed. A file that refuses it has moved the journal into memory.
void record_spool_job(JobJournal& journal, std::int64_t delivery, int spool_job) {
    // A failure is only logged; the print goes on, and the delivery's spooler id stays unrecorded.
    if (auto r = journal.set_printing(delivery, spool_job); !r)
        log_both(fmt::format("⚠️ Job journal could not record spooler job {}: {}", spool_job,
                             r.error()));
}

// One item handed to its print path and awaited within the bound.
struct Submission {
    std::optional<Status> printed;  // none: the bound ran out first
    std::shared_ptr<SpoolWatch> watch;
    std::chrono::steady_clock::time_point started;
};

Submission submit_item(const std::string& printer, const PrintJobBatchItem& item,
                       const PrintRunSettings& run) {
    log_item_heading(printer, item);

    Submission out;
    out.started = std::chrono::steady_clock::now();
    // With the default print_bound of 30 s, the watch's deadline falls 30 s after `started`; the
    // dispatch receives the same deadline.
    const auto deadline = out.started + run.print_bound;
    out.watch = std::make_shared<SpoolWatch>(deadline);
    JobJournal* journal = item.delivery ? run.journal : nullptr;
    if (journal) {
        // Only items that have a delivery and a journal record the spooler's job id; others print
        // without it.
        out.watch->job_created = [journal, delivery = item.delivery](int spool_job) {
            record_spool_job(*journal, delivery, spool_job);
        };
    }
    // The watch stays scoped for the whole dispatch call, during which job_created may fire.
    ScopedSpoolWatch scope(out.watch);
    out.printed = dispatch_print_content(item, printer, run.paths, deadline);
    return out;
}

// What became of a print, committed, reported and recorded.
ItemOutcome conclude_item(const std::string& printer, const PrintJobBatchItem& item,
                          const PrintRunSettings& run, PollTally& tally,
                          const std::optional<Status>& printed, const SpoolWatch& watch) {
    const nlohmann::json id = job_id_of(item.job);
    JobJournal* journal = item.delivery ? run.journal : nullptr;
    // No status means the bound ran out. This is reported as a Timeout, with the same text used
    // for the journal and the tally.
    if (!printed) {
        print_line(fmt::format("⏰ {}", kPrintTimedOutText));
        add_log(kPrintTimedOutText);
        finish_delivery(run, item, DeliveryState::Failed, kPrintTimedOutText,
                        std::pair{ReportKind::Timeout, failed_status_update(kPrintTimedOutText)});
        tally.failed_print(id, std::string(kPrintTimedOutText), printer, item.payload);
        return ItemOutcome::Finished;
    }
    if (!*printed) {
        const std::string& error = printed->error();
        // Only journal deliveries can wait. Without a journal, a print that never reached the
        // printer fails like any other error.
        if (journal && watch.was_not_handed_over()) {
            const std::string why = watch.reason();
            log_both(
                fmt::format("⏸️ Print on '{}' did not reach the printer, the job waits for "
                            "the next poll: {}",
                            printer, why));
            journal->set_waiting(item.delivery, why);
            // Recorded only when the reason differs from the delivery's stored one, so a job stuck
            // for the same reason is not listed again on every poll.
            if (why != item.delivery_reason) waiting_record(tally, id, why, printer);
            return ItemOutcome::NotHandedOver;
        }
        log_both(fmt::format("❌ Print failed: {}", error));
        finish_delivery(run, item, DeliveryState::Failed, error,
                        std::pair{ReportKind::PrintError, failed_status_update(error)});
        tally.failed_print(id, error, printer, item.payload);
        return ItemOutcome::Finished;
    }

    log_both("✅ Print completed successfully!");
    // This path dereferences run.settings, so callers must set it before a print can succeed.
    const Config& settings = *run.settings;
    const DrawerDecision drawer = drawer_decision(settings);
    log_both(fmt::format("💰 Drawer decision - should_open: {}, pin: {}, config_value: {}",
                         drawer.open, pin_label(drawer.pin),
                         optional_debug(settings.openDrawerAfterPrint)));
    if (drawer.open) {
        log_both(fmt::format("💰 Opening cash drawer after successful print (pin: {})",
                             pin_label(drawer.pin)));
        // A failed drawer opening is only logged; the delivery is still committed as Printed and
        // reported as done.
        auto opened = run.paths.drawer(printer, drawer.pin);
        if (!opened)
            log_both(fmt::format("⚠️ Failed to open cash drawer: {}", opened.error()));
        else
            log_both("✅ Cash drawer opened successfully");
    } else {
        log_both("💰 Cash drawer opening disabled in configuration");
    }
    finish_delivery(run, item, DeliveryState::Printed, "",
                    std::pair{ReportKind::Done, done_status_update(printer)});
    tally.done_print(id, printer, item.payload);
    return ItemOutcome::Finished;
}

}  // namespace

std::string job_id_segment(const nlohmann::json& id) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    // For example, the id "A 1" has the compact text "A 1" in quotes, which encodes to
    // %22A%201%22; the number 42 stays 42.
    for (unsigned char c : compact_json_text(id)) {
        if (is_unreserved(c)) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            // c is an unsigned char, so c >> 4 and c & 0xF each fall in 0..15 and index kHex
            // safely, giving uppercase hex.
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        }
    }
    return out;
}

std::string job_status_url(std::string_view base_url, const nlohmann::json& id) {
    // With base "B" and id 42 this gives "B/api/print-jobs/42"; the base is expected without a
    // trailing slash.
    return fmt::format("{}/api/print-jobs/{}", base_url, job_id_segment(id));
}

DrawerDecision drawer_decision(const Config& settings) {
    // An unset flag counts as false, so an empty settings record never opens the drawer.
    return {settings.openDrawerAfterPrint.value_or(false), settings.drawerPin.value_or(false)};
}

std::string optional_debug(const std::optional<bool>& value) {
    if (!value) return "None";
    return *value ? "Some(true)" : "Some(false)";
}

nlohmann::json done_status_update(std::string_view printer) {
    // The printed_at time is taken when the update is built, not when the report is sent.
    return {{"status", "done"}, {"printer", printer}, {"printed_at", rfc3339_utc(now_utc())}};
}

nlohmann::json failed_status_update(std::string_view error) {
    return {{"status", "failed"}, {"error", error}};
}

bool send_status_report(const PrintRunSettings& run, const nlohmann::json& id, ReportKind kind,
                        const nlohmann::json& update) {
    const ReportTexts texts = report_texts(kind);
    const std::string url = job_status_url(run.base_url, id);
    log_both(fmt::format("Updating job status to '{}' at: {}", texts.status, url));

    // The key is checked again here, so a bad key ends the report before anything is sent.
    auto request = job_service_request("PATCH", url, run.key, run.report_limit);
    if (!request) {
        log_both(fmt::format(texts.request_failed, std::string_view(request.error())));
        return false;
    }
    request->headers.push_back({"content-type", "application/json"});
    request->body = compact_json_text(update);
    // Set so that an answer's body is never read; only its status matters here.
    request->body_use = platform::BodyUse::Never;
    auto answer = platform::http_exchange(*request);
    // The body is never read: an answer whose head arrived counts by its status.
    const int status = answer ? answer->status : answer.error().status;
    // Status 0 means no answer head arrived, and the client's error text is logged. Any status
    // that did arrive is judged below.
    if (status == 0) {
        log_both(fmt::format(texts.request_failed, std::string_view(answer.error().text)));
        return false;
    }
    // Only 2xx counts as delivered; a 404, for example, logs the refused text with
    // http_status_text(404) and returns false.
    if (status >= 200 && status <= 299) {
        log_both(texts.sent);
        return true;
    }
    log_both(fmt::format(texts.refused, std::string_view(http_status_text(status))));
    return false;
}

void waiting_record(PollTally& tally, const nlohmann::json& job_id, std::string reason,
                    std::string printer) {
    // Relies on failed_job appending exactly one record, which back() then marks as waiting.
    tally.failed_job(job_id, std::move(reason), std::move(printer));
    tally.records.back()["waiting"] = true;
}

// Items run one after another, each awaited before the next, so a slow printer delays every later
// batch. The item outcomes are not used here.
void run_print_batches(const BatchMap& batches, const PrintRunSettings& run, PollTally& tally) {
    for (const auto& [printer, items] : batches.batches()) {
        log_both(fmt::format("🖨️ Processing batch of {} jobs for printer: {}", items.size(),
                             printer));
        for (const auto& item : items) {
            Submission submitted = submit_item(printer, item, run);
            conclude_item(printer, item, run, tally, submitted.printed, *submitted.watch);
        }
    }
}

// ---- The journal's print step: the spooler's word decides, no printer waits for another ----

namespace {

using platform::SpoolJobState;

// What became of one delivery handed to a printer's thread.
struct HandOver {
    // The poll sets Running before the thread starts. The thread replaces it with one of the other
    // kinds. InSpooler stays until the spooler's word ends the delivery; the other end kinds are
    // taken over by the next settle round.
    enum Kind { Running, Printed, InSpooler, Waiting, Failed } kind = Running;
    std::string printer;
    PrintJobBatchItem item;
    std::string text;                   // Waiting: why; Failed: the error
    std::optional<int> spool_job;       // InSpooler: the job the spooler made for it
    bool cancel_sent = false;           // the expiry cancelled it
    bool taken_when_cancelled = false;  // the device was printing it when it was cancelled
};

using Key = std::pair<std::uint64_t, std::int64_t>;        // journal, delivery
using PrinterKey = std::pair<std::uint64_t, std::string>;  // journal, printer

// The hand-overs of this process: a delivery's entry lives from its hand-over until the journal
// has its end, so it is never handed over twice while it runs.
struct HandOvers {
    // Also guards unknown_since(), which gone_for_good and not_gone touch only while holding it.
    std::mutex mutex;
    std::condition_variable changed;
    std::map<Key, HandOver> entries;
    std::set<PrinterKey> busy;                       // printers whose thread still runs
    // Each entry is one opening owed, holding its pin; the printer's next thread sends them before
    // its tickets.
    std::map<PrinterKey, std::vector<bool>> pulses;  // drawer pulses owed, by pin
    // An empty text means the last logged state was "answering".
    std::map<std::string, std::string> unanswered;   // printer: what was logged last
};

HandOvers& hand_overs() {
    static HandOvers h;
    return h;
}

std::string drawer_line(const DrawerDecision& d, const Config& settings) {
    return fmt::format("💰 Drawer decision - should_open: {}, pin: {}, config_value: {}", d.open,
                       pin_label(d.pin), optional_debug(settings.openDrawerAfterPrint));
}

// The pulse is handed to the spooler with a day-long watch and is not retried; a failure is only
// logged.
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

// A delivery the spooler printed: committed and reported, the drawer owed a pulse.
void printed(const PrintRunSettings& run, PollTally& tally, JobJournal& journal,
             const std::string& printer, const PrintJobBatchItem& item) {
    log_both("✅ Print completed successfully!");
    // Without settings, the empty record is used, which keeps the drawer closed.
    static const Config none;
    const Config& settings = run.settings ? *run.settings : none;
    const DrawerDecision drawer = drawer_decision(settings);
    log_both(drawer_line(drawer, settings));
    if (drawer.open) {
        auto& h = hand_overs();
        std::lock_guard lock(h.mutex);
        // Queued instead of sent here, so the pulse goes out on the printer's own thread, behind
        // its tickets.
        h.pulses[{journal.instance(), printer}].push_back(drawer.pin);
    } else {
        log_both("💰 Cash drawer opening disabled in configuration");
    }
    finish_delivery(run, item, DeliveryState::Printed, "",
                    std::pair{ReportKind::Done, done_status_update(printer)});
    tally.done_print(job_id_of(item.job), printer, item.payload);
}

void failed(const PrintRunSettings& run, PollTally& tally, DeliveryState state,
            const std::string& printer, const PrintJobBatchItem& item, const std::string& error) {
    // `state` lets the same path end a delivery as Failed or as Expired.
    finish_delivery(run, item, state, error,
                    std::pair{ReportKind::PrintError, failed_status_update(error)});
    tally.failed_print(job_id_of(item.job), error, printer, item.payload);
}

std::string label_of(const JournalJob& job) {
    // Jobs without an id are named by their journal key in the log.
    return job.has_id ? compact_json_text(job_id_of(job.job)) : job.key;
}

constexpr std::string_view kGoneText = "The spooler no longer knew its print job";
constexpr std::string_view kEndedText = "The print job ended in the spooler without being printed";

// Waiting reasons of one poll, written in one commit and logged once per printer and change.
struct WaitingChanges {
    JobJournal::Reasons reasons;
    // Kept across commits, so later lanes in this poll start from the reason it already wrote and
    // do not record it twice.
    std::map<std::int64_t, std::string> written;  // this poll's, so a second round sees them

    void add(std::int64_t delivery, const std::string& reason) {
        reasons.emplace_back(delivery, reason);
        written[delivery] = reason;
    }
    void commit(JobJournal& journal) {
        if (reasons.empty()) return;
        // The pending list is emptied whether or not the commit succeeds; a failure is only
        // logged.
        if (auto r = journal.set_waiting_all(std::exchange(reasons, {})); !r)
            log_both(
                fmt::format("⚠️ Job journal could not record the waiting jobs: {}", r.error()));
    }
};

struct Round {
    JobJournal& journal;
    const PrintRunSettings& run;
    PollTally& tally;
    const JournalPrintHooks& hooks;
    WaitingChanges waiting;
};

// Carries no payload; it serves only to end, report or remember a delivery, never to print it.
PrintJobBatchItem item_of(const JournalDelivery& d) {
    PrintJobBatchItem item;
    item.job = d.job.job;
    item.delivery = d.id;
    item.delivery_reason = d.reason;
    return item;
}

// Ends of hand-overs the printers' threads have reported, taken over by the poll.
void take_finished_hand_overs(Round& r, std::map<std::int64_t, HandOver>& in_spooler) {
    // The hand-overs that ended are moved out under the lock and handled after it is released.
    // printed() takes the same non-recursive mutex to queue a pulse, so handling them inside would
    // deadlock.
    std::vector<HandOver> done;
    {
        auto& h = hand_overs();
        std::lock_guard lock(h.mutex);
        for (auto it = h.entries.begin(); it != h.entries.end();) {
            if (it->first.first != r.journal.instance()) {
                ++it;
                continue;
            }
            // Copied but left in place: the entry stays until the spooler ends the delivery, and
            // the round needs its spool id, item and cancel flags.
            if (it->second.kind == HandOver::InSpooler) in_spooler[it->first.second] = it->second;
            if (it->second.kind == HandOver::Running || it->second.kind == HandOver::InSpooler) {
                ++it;
                continue;
            }
            done.push_back(std::move(it->second));
            it = h.entries.erase(it);
        }
    }
    for (auto& e : done) {
        switch (e.kind) {
            case HandOver::Printed:
                printed(r.run, r.tally, r.journal, e.printer, e.item);
                break;
            case HandOver::Failed:
                log_both(fmt::format("❌ Print failed: {}", e.text));
                failed(r.run, r.tally, DeliveryState::Failed, e.printer, e.item, e.text);
                break;
            case HandOver::Waiting:
                // A waiting reason is written and listed only when it differs from the one stored
                // for the delivery.
                if (e.text != e.item.delivery_reason) {
                    r.waiting.add(e.item.delivery, e.text);
                    waiting_record(r.tally, job_id_of(e.item.job), e.text, e.printer);
                }
                break;
            // Running and InSpooler never reach here, since they were left in place above.
            default:
                break;
        }
    }
}

void forget(const JobJournal& journal, std::int64_t delivery) {
    auto& h = hand_overs();
    std::lock_guard lock(h.mutex);
    // Once the delivery has ended, its entry goes, so handing_over stops reporting it and a new
    // hand-over can be made.
    h.entries.erase({journal.instance(), delivery});
}

void note_cancel(const JobJournal& journal, const JournalDelivery& d, bool taken) {
    auto& h = hand_overs();
    std::lock_guard lock(h.mutex);
    // An entry is created as InSpooler when none exists, for example for a delivery handed over
    // before this process started. The next round then still knows the cancel was sent.
    auto [it, added] = h.entries.try_emplace({journal.instance(), d.id});
    if (added) {
        it->second.kind = HandOver::InSpooler;
        it->second.printer = d.printer;
        it->second.item = item_of(d);
        it->second.spool_job = d.spool_job;
    }
    it->second.cancel_sent = true;
    // Once true it stays true, so a later round that cancels again does not forget the device had
    // taken it.
    it->second.taken_when_cancelled = it->second.taken_when_cancelled || taken;
}

// Logged once per printer while its spooler cannot be asked, and once when it answers again.
void note_unanswered(const std::string& printer, const std::string& why) {
    auto& h = hand_overs();
    std::lock_guard lock(h.mutex);
    auto& last = h.unanswered[printer];
    // The same text is logged once; an empty text resets the state silently, so the next failure
    // is logged again.
    if (last == why) return;
    last = why;
    if (!why.empty())
        log_both(fmt::format(
            "⏳ The spooler cannot say what became of the tickets printing on '{}' ({}); it is "
            "asked again on the next poll",
            printer, why));
}

// A spooler that was just started answers for a while before it has loaded its jobs: an id
// it does not know counts as gone only once it has not known it for this long.
constexpr std::chrono::seconds kGoneAfter{10};

std::map<Key, std::chrono::steady_clock::time_point>& unknown_since() {
    static std::map<Key, std::chrono::steady_clock::time_point> since;
    return since;
}

bool gone_for_good(const JobJournal& journal, std::int64_t delivery) {
    auto& h = hand_overs();
    std::lock_guard lock(h.mutex);
    const auto now = std::chrono::steady_clock::now();
    // The first sighting stores now and returns false. Sightings at 0 s and 4 s give false, one at
    // 12 s gives true and drops the entry.
    auto [it, added] = unknown_since().try_emplace({journal.instance(), delivery}, now);
    if (now - it->second < kGoneAfter) return false;
    unknown_since().erase(it);
    return true;
}

void not_gone(const JobJournal& journal, std::int64_t delivery) {
    auto& h = hand_overs();
    std::lock_guard lock(h.mutex);
    // Resets the clock, so an id must go unknown for 10 s in a row before it counts as gone.
    unknown_since().erase({journal.instance(), delivery});
}

// One pass over the deliveries the spooler has: its word on each, the expiry's cancels.
void settle_round(Round& r) {
    std::map<std::int64_t, HandOver> in_spooler;
    // Ends reported by the printers' threads are applied first, so the loop below sees the
    // journal's current states.
    take_finished_hand_overs(r, in_spooler);
    r.waiting.commit(r.journal);

    std::vector<JournalDelivery> asked;
    std::vector<int> ids;
    for (auto& d : r.journal.open_deliveries()) {
        auto known = in_spooler.find(d.id);
        // The journal may lack the spooler id, for example when recording it failed; the thread's
        // copy fills it in.
        if (!d.spool_job && known != in_spooler.end()) d.spool_job = known->second.spool_job;
        // A delivery that a thread is still handing over is left to that thread.
        if (handing_over(r.journal, d.id) && known == in_spooler.end()) continue;
        if (d.state == DeliveryState::Waiting && !d.spool_job) {
            // A waiting delivery that has no spooler job only expires here; it is printed again by
            // print_waiting.
            if (!r.hooks.overdue(d.job)) continue;
            const std::string error = r.hooks.expiry_text(d.reason);
            log_both(
                fmt::format("❌ Job {} expired on '{}': {}", label_of(d.job), d.printer, error));
            finish_delivery(r.run, item_of(d), DeliveryState::Expired, error,
                            std::pair{ReportKind::PrintError, failed_status_update(error)});
            r.tally.failed_job(job_id_of(d.job.job), error, d.printer);
            continue;
        }
        if (!d.spool_job) {
            // Its document never went out (the id is recorded first): printing again is safe.
            r.waiting.add(d.id, "Interrupted before it reached the spooler");
            continue;
        }
        // ids and asked grow together, so facts[i] answers asked[i].
        ids.push_back(*d.spool_job);
        asked.push_back(std::move(d));
    }
    if (!ids.empty()) {
        auto facts = platform::spool_job_facts(ids);
        std::set<std::string> answered;
        for (std::size_t i = 0; i < asked.size(); ++i) {
            const JournalDelivery& d = asked[i];
            const auto* fact = facts ? &(*facts)[i] : nullptr;
            // When the query as a whole, or for this id, gives no answer, the delivery is left as
            // it is and the printer's trouble is logged once.
            if (!facts || !*fact) {
                note_unanswered(d.printer, facts ? (*fact).error().text : facts.error().text);
                continue;
            }
            answered.insert(d.printer);
            auto known = in_spooler.find(d.id);
            // The hand-over's item still holds the payload, so the tally records it; after a
            // restart only item_of's bare item is there.
            PrintJobBatchItem item = known != in_spooler.end() ? known->second.item : item_of(d);
            item.delivery_reason = d.reason;
            SpoolJobState state = (*fact)->state;
            // An id the spooler gave to another job after it lost the agent's. A spooler that
            // did not say the name (it may still be loading its jobs) is asked again.
            if (state != SpoolJobState::Gone && (*fact)->name.empty()) {
                note_unanswered(d.printer, "the spooler did not name the print job");
                continue;
            }
            // A name that does not match makes the job count as gone at once, with no 10 s wait;
            // that wait applies only to ids the spooler says it does not know.
            if (state != SpoolJobState::Gone && (*fact)->name != delivery_job_name(d.id))
                state = SpoolJobState::Gone;
            else if (state == SpoolJobState::Gone && !gone_for_good(r.journal, d.id))
                continue;  // a spooler just started may not have loaded its jobs yet
            else if (state != SpoolJobState::Gone)
                not_gone(r.journal, d.id);
            const bool overdue = r.hooks.overdue(d.job);
            const bool cancelled = known != in_spooler.end() && known->second.cancel_sent;
            switch (state) {
                // The entry is dropped before printed() runs, so the delivery cannot be ended
                // twice.
                case SpoolJobState::Completed:
                    forget(r.journal, d.id);
                    printed(r.run, r.tally, r.journal, d.printer, item);
                    break;
                case SpoolJobState::Gone:
                case SpoolJobState::Canceled:
                case SpoolJobState::Aborted: {
                    forget(r.journal, d.id);
                    // An overdue delivery, or one the expiry already cancelled, expires instead of
                    // printing again.
                    if (overdue || cancelled) {
                        // After a cancel, the flag noted then decides. Otherwise Canceled or
                        // Aborted means the device had taken it and Gone means it had not, which
                        // picks the error text.
                        const bool taken = cancelled ? known->second.taken_when_cancelled
                                                     : state != SpoolJobState::Gone;
                        const std::string error = r.hooks.expiry_text(
                            taken ? fmt::format("Printer '{}' did not finish the ticket; it was "
                                                "cancelled in the spooler and may have printed "
                                                "in part",
                                                d.printer)
                                  : fmt::format("Printer '{}' did not take the ticket; it was "
                                                "cancelled in the spooler",
                                                d.printer));
                        log_both(fmt::format("❌ Job {} expired on '{}': {}", label_of(d.job),
                                             d.printer, error));
                        failed(r.run, r.tally, DeliveryState::Expired, d.printer, item, error);
                        break;
                    }
                    // When not expired, the delivery waits to print again, with a reason naming
                    // how the spooler lost it.
                    const std::string why(state == SpoolJobState::Gone ? kGoneText : kEndedText);
                    log_both(fmt::format("🔁 Job {} did not print on '{}' ({}); it prints again",
                                         label_of(d.job), d.printer, why));
                    r.waiting.add(d.id, why);
                    if (why != d.reason)
                        waiting_record(r.tally, job_id_of(d.job.job), why, d.printer);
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
                        // The device counts as having taken the ticket when the job was Processing
                        // at this cancel.
                        note_cancel(r.journal, d, state == SpoolJobState::Processing);
                        platform::cancel_spool_job(*d.spool_job);
                    }
                    break;
            }
        }
        // Printers that answered have their unanswered state cleared, so a later failure is logged
        // afresh.
        for (const auto& printer : answered) note_unanswered(printer, "");
    }
    r.waiting.commit(r.journal);
}

// A printer's thread: its drawer pulses first, then its items in order, each handed to the
// spooler without waiting for the printer. The first that does not reach the spooler keeps the
// rest waiting behind it.
void hand_over_lane(JobJournal* journal, const PrintPaths& paths, const std::string& printer,
                    const std::vector<bool>& pulses, const std::vector<PrintJobBatchItem>& items) {
    auto& h = hand_overs();
    const std::uint64_t instance = journal->instance();
    // Pulses owed from earlier tickets go out before this lane's own tickets.
    for (bool pin : pulses) pulse_drawer(paths, printer, pin);
    std::optional<std::string> stopped;
    for (const auto& item : items) {
        HandOver out;
        out.printer = printer;
        out.item = item;
        // Behind the first item that did not reach the spooler, the rest are not tried; they wait
        // with its reason.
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
            watch->job_created = [journal, delivery = item.delivery, &created](int spool_job) {
                created = spool_job;
                record_spool_job(*journal, delivery, spool_job);
            };
            // Starts as a failure and is always replaced by the dispatch's result.
            Status status = fail("");
            {
                ScopedSpoolWatch scope(watch);
                status = dispatch_print_content(item, printer, paths);
            }
            // A created spooler job wins over the dispatch status: even a failed send leaves the
            // outcome to the spooler.
            if (created) {
                // The spooler has a job for it: only its word ends the delivery now.
                out.kind = HandOver::InSpooler;
                out.spool_job = created;
            } else if (status) {
                out.kind = HandOver::Printed;
            } else if (watch->was_not_handed_over()) {
                out.kind = HandOver::Waiting;
                out.text = watch->reason();
                log_both(
                    fmt::format("⏸️ Print on '{}' did not reach the printer, the job waits for "
                                "the next poll: "
                                "{}",
                                printer, out.text));
                stopped = out.text;
            } else {
                out.kind = HandOver::Failed;
                out.text = status.error();
            }
        }
        {
            std::lock_guard lock(h.mutex);
            // Each item's end is published as it happens, so a settle round can take it before the
            // lane finishes.
            h.entries[{instance, item.delivery}] = std::move(out);
        }
        h.changed.notify_all();
    }
    {
        std::lock_guard lock(h.mutex);
        // Cleared only after all items, so the poll gives this printer no second thread while one
        // still runs.
        h.busy.erase({instance, printer});
    }
    // Wakes both wait_for_hand_overs and the wait in print_waiting's loop.
    h.changed.notify_all();
}

}  // namespace

std::string delivery_job_name(std::int64_t delivery) {
    // For example, delivery 17 gives "kp-delivery-17". settle_round compares the spooler's job
    // name with it to spot a reused id.
    return fmt::format("kp-delivery-{}", delivery);
}

bool handing_over(const JobJournal& journal, std::int64_t delivery) {
    auto& h = hand_overs();
    std::lock_guard lock(h.mutex);
    auto it = h.entries.find({journal.instance(), delivery});
    // InSpooler entries are excluded, so their delivery is decided by the spooler's word instead
    // of being skipped.
    return it != h.entries.end() && it->second.kind != HandOver::InSpooler;
}

bool wait_for_hand_overs(std::chrono::milliseconds limit) {
    auto& h = hand_overs();
    std::unique_lock lock(h.mutex);
    // Covers the threads of all journals. It returns false when the limit passes while any of them
    // still runs.
    return h.changed.wait_for(lock, limit, [&] { return h.busy.empty(); });
}

void settle_with_spooler(JobJournal& journal, const PrintRunSettings& run, PollTally& tally,
                         const JournalPrintHooks& hooks) {
    // A round of its own, so its waiting reasons are committed within this call.
    Round r{journal, run, tally, hooks, {}};
    settle_round(r);
}

void print_waiting(JobJournal& journal, const BatchMap& open, const AvailabilityCheck& available,
                   const PrintRunSettings& run, PollTally& tally, const JournalPrintHooks& hooks) {
    auto& h = hand_overs();
    const std::uint64_t instance = journal.instance();
    // With the drawer opening after each ticket, a printer gets one ticket at a time, so each
    // pulse follows its own ticket; kitchen printers get all theirs at once.
    const bool one_at_a_time = run.settings && drawer_decision(*run.settings).open;
    Round r{journal, run, tally, hooks, {}};
    std::map<std::string, Result<bool>> checked;
    std::set<std::int64_t> handed;  // this poll's hand-overs
    std::set<std::string> started;  // printers this poll gave a thread

    auto start_printers = [&] {
        // Waiting deliveries not held by a hand-over can start. A printer that has any other open
        // delivery counts as printing.
        std::set<std::int64_t> waiting_ids, printing_printers_ids;
        std::set<std::string> printing;
        for (const auto& d : journal.open_deliveries()) {
            if (d.state == DeliveryState::Waiting && !handing_over(journal, d.id))
                waiting_ids.insert(d.id);
            else
                printing.insert(d.printer);
        }
        std::map<std::string, std::vector<std::int64_t>> reasons_changed;
        for (const auto& [printer, items] : open.batches()) {
            std::vector<bool> pulses;
            {
                std::lock_guard lock(h.mutex);
                // A printer whose thread still runs is skipped; its owed pulses stay queued for
                // the next thread.
                if (h.busy.contains({instance, printer})) continue;
                if (auto p = h.pulses.find({instance, printer}); p != h.pulses.end()) {
                    pulses = std::move(p->second);
                    h.pulses.erase(p);
                }
            }
            std::vector<PrintJobBatchItem> lane;
            for (const auto& item : items) {
                if (!waiting_ids.contains(item.delivery)) continue;
                // In one-at-a-time mode, a printer with a delivery still out gets nothing, and any
                // other gets only its first waiting item.
                if (one_at_a_time && (printing.contains(printer) || !lane.empty())) break;
                lane.push_back(item);
                if (auto w = r.waiting.written.find(item.delivery); w != r.waiting.written.end())
                    lane.back().delivery_reason = w->second;
            }
            if (!lane.empty()) {
                // Each printer is checked once per poll, so later rounds reuse the first result.
                auto there = checked.find(printer);
                if (there == checked.end())
                    there = checked.emplace(printer, available(printer)).first;
                std::string why;
                // A check that failed and a printer reported unavailable give different reasons;
                // both keep the lane waiting.
                if (!there->second)
                    why = fmt::format("The print spooler cannot be reached: {}",
                                      there->second.error());
                else if (!*there->second)
                    why = fmt::format("Printer '{}' is not available", printer);
                if (!why.empty()) {
                    std::size_t changed = 0;
                    for (const auto& item : lane) {
                        // An item already waiting for this exact reason is neither written nor
                        // listed again.
                        if (item.delivery_reason == why) continue;
                        r.waiting.add(item.delivery, why);
                        waiting_record(tally, job_id_of(item.job), why, printer);
                        ++changed;
                    }
                    if (changed == 1)
                        log_both(fmt::format(
                            "⚠️ {}; the job waits and is tried again on every poll", why));
                    else if (changed > 1)
                        log_both(
                            fmt::format("⚠️ {}; {} jobs wait and are tried again on every poll",
                                        why, changed));
                    // The lane is dropped, but owed pulses may still start a thread below.
                    lane.clear();
                }
            }
            if (lane.empty() && pulses.empty()) continue;
            if (!lane.empty())
                log_both(fmt::format("🖨️ Processing batch of {} jobs for printer: {}",
                                     lane.size(), printer));
            {
                std::lock_guard lock(h.mutex);
                // busy and the Running entries are set before the thread starts. handing_over is
                // then true at once, and settle rounds leave these deliveries alone.
                h.busy.insert({instance, printer});
                started.insert(printer);
                for (const auto& item : lane) {
                    HandOver& e = h.entries[{instance, item.delivery}];
                    e.kind = HandOver::Running;
                    e.printer = printer;
                    e.item = item;
                    handed.insert(item.delivery);
                }
            }
            // A thread of its own, which ends with the hand-over.
            std::thread([journal = &journal, paths = run.paths, printer, pulses = std::move(pulses),
                         lane = std::move(lane)] {
                hand_over_lane(journal, paths, printer, pulses, lane);
            }).detach();
        }
        // Unavailability reasons found in this pass go into one commit.
        r.waiting.commit(journal);
    };

    // What this poll handed over and the spooler has not finished yet.
    auto open_hand_overs = [&] {
        std::set<std::int64_t> still;
        // A delivery this poll handed over counts while it is still printing in the spooler or is
        // still being handed over.
        for (const auto& d : journal.open_deliveries())
            if (handed.contains(d.id) &&
                (d.state == DeliveryState::Printing || handing_over(journal, d.id)))
                still.insert(d.id);
        std::lock_guard lock(h.mutex);
        // Ends a thread reported but no round has taken yet count too.
        for (const auto& [key, e] : h.entries)
            if (key.first == instance && handed.contains(key.second) &&
                e.kind != HandOver::InSpooler)
                still.insert(key.second);
        // A thread sending drawer pulses counts too.
        for (const auto& printer : started)
            if (h.busy.contains({instance, printer})) return true;
        return !still.empty();
    };

    start_printers();
    const auto until = std::chrono::steady_clock::now() + run.settle_wait;
    // The wait doubles from 5 ms up to a cap of 100 ms: 5, 10, 20, 40, 80, then 100 each time,
    // until settle_wait (2 s by default) runs out.
    auto pause = std::chrono::milliseconds(5);
    while (!started.empty() && std::chrono::steady_clock::now() < until) {
        {
            std::unique_lock lock(h.mutex);
            h.changed.wait_for(lock, pause);
        }
        pause = std::min(pause * 2, std::chrono::milliseconds(100));
        // Each pass settles what the spooler finished, then starts what that freed, such as a
        // one-at-a-time printer's next ticket.
        settle_round(r);
        start_printers();
        // The loop stops early once nothing this poll started is still open.
        if (!open_hand_overs()) break;
    }
    // One last round takes over ends that arrived during the final wait; a poll that started no
    // thread skips it.
    if (!started.empty()) settle_round(r);
}

}  // namespace kp
