#include "service/print_run.hpp"

#include <fmt/format.h>
#include <map>

#include "base/clock.hpp"
#include "base/json_text.hpp"
#include "core/log.hpp"
#include "printer/print_transport.hpp"
#include "printer/spool_watch.hpp"
#include "service/http_status.hpp"
#include "service/job_journal.hpp"
#include "service/job_service.hpp"

namespace kp {

namespace {

bool is_unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

struct ReportTexts {
    std::string_view status;  // in "Updating job status to '{}' at: {}"
    std::string_view sent;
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
            break;
    }
    return {"failed", "✅ Successfully sent timeout error to API",
            "⚠️ Failed to send timeout error to API: {}",
            "⚠️ Failed to send timeout error to API: {}"};
}

enum class ItemOutcome { Finished, NotHandedOver };

// Commits a finished delivery with its report, then sends the report at once.
void finish_delivery(const PrintRunSettings& run, const PrintJobBatchItem& item,
                     DeliveryState state, std::string_view reason,
                     std::optional<std::pair<ReportKind, nlohmann::json>> report) {
    const nlohmann::json id = job_id_of(item.job);
    const bool reported = report && job_has_id(item.job);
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
    auto outbox = run.journal->finish(item.delivery, state, reason, queued, now_utc());
    if (!outbox) {
        log_both(fmt::format("⚠️ Job journal could not record the print: {}", outbox.error()));
        if (reported) send_status_report(run, id, report->first, report->second);
        return;
    }
    if (reported) deliver_queued_report(run, *outbox, id, report->first, report->second, 0);
}

// One item handed to its print path. With `defer`, a print that reached the spooler comes
// back at once with its job in `watch`, to be awaited later.
struct Submission {
    std::optional<Status> printed;  // none: the bound ran out first
    std::shared_ptr<SpoolWatch> watch;
    std::chrono::steady_clock::time_point started;
};

Submission submit_item(const std::string& printer, const PrintJobBatchItem& item,
                       const PrintRunSettings& run, bool defer) {
    const std::string heading = fmt::format("🖨️ Processing job for printer: {}", printer);
    const std::string facts = fmt::format(
        "📋 Content type: '{}', Payload type: '{}', Print format: '{}', Payload length: {}",
        item.content_type, item.payload_type, item.print_format, item.payload.size());
    print_line(heading);
    print_line(facts);
    add_log(heading);
    add_log(facts);

    Submission out;
    out.started = std::chrono::steady_clock::now();
    const auto deadline = out.started + run.print_bound;
    out.watch = std::make_shared<SpoolWatch>(deadline);
    out.watch->defer_completion = defer;
    JobJournal* journal = item.delivery ? run.journal : nullptr;
    if (journal) {
        // The spooler's job id is committed before the document goes out: after a crash the
        // spooler can tell whether it printed. A delivery without one never reached it.
        out.watch->job_created = [journal, delivery = item.delivery](int spool_job) {
            // A file that refuses it has moved the journal into memory; this is what is left.
            if (auto r = journal->set_printing(delivery, spool_job); !r)
                log_both(fmt::format("⚠️ Job journal could not record spooler job {}: {}",
                                     spool_job, r.error()));
        };
    }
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
        if (journal && watch.was_not_handed_over()) {
            const std::string why = watch.reason();
            log_both(
                fmt::format("⏸️ Print on '{}' did not reach the printer, the job waits for "
                            "the next poll: {}",
                            printer, why));
            journal->set_waiting(item.delivery, why);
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
    const Config& settings = *run.settings;
    const DrawerDecision drawer = drawer_decision(settings);
    log_both(fmt::format("💰 Drawer decision - should_open: {}, pin: {}, config_value: {}",
                         drawer.open, pin_label(drawer.pin),
                         optional_debug(settings.openDrawerAfterPrint)));
    if (drawer.open) {
        log_both(fmt::format("💰 Opening cash drawer after successful print (pin: {})",
                             pin_label(drawer.pin)));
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

// A job in the spooler whose completion is still to be seen.
struct InQueue {
    const PrintJobBatchItem* item;
    Submission submission;
    int spool_job;
};

// Awaits the queued jobs in their order: the printer takes them one after another, so each
// gets its bound from when the one before it was done (or from its own start, if later).
ItemOutcome await_in_order(const std::string& printer, std::vector<InQueue>& queued,
                           const PrintRunSettings& run, PollTally& tally) {
    ItemOutcome worst = ItemOutcome::Finished;
    auto previous_done = std::chrono::steady_clock::time_point::min();
    for (auto& q : queued) {
        const auto from = std::max(previous_done, q.submission.started);
        SpoolOutcome outcome = await_spool_job(printer, q.spool_job, from + run.print_bound);
        previous_done = std::chrono::steady_clock::now();
        std::optional<Status> printed = Status{};
        if (outcome.kind == SpoolOutcome::NotPrinted)
            q.submission.watch->not_handed_over(outcome.reason);
        if (outcome.kind != SpoolOutcome::Printed)
            printed = fail(fmt::format("Print failed: {}", outcome.reason));
        if (conclude_item(printer, *q.item, run, tally, printed, *q.submission.watch) ==
            ItemOutcome::NotHandedOver)
            worst = ItemOutcome::NotHandedOver;
    }
    queued.clear();
    return worst;
}

}  // namespace

std::string job_id_segment(const nlohmann::json& id) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : compact_json_text(id)) {
        if (is_unreserved(c)) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        }
    }
    return out;
}

std::string job_status_url(std::string_view base_url, const nlohmann::json& id) {
    return fmt::format("{}/api/print-jobs/{}", base_url, job_id_segment(id));
}

DrawerDecision drawer_decision(const Config& settings) {
    return {settings.openDrawerAfterPrint.value_or(false), settings.drawerPin.value_or(false)};
}

std::string optional_debug(const std::optional<bool>& value) {
    if (!value) return "None";
    return *value ? "Some(true)" : "Some(false)";
}

nlohmann::json done_status_update(std::string_view printer) {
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

    auto request = job_service_request("PATCH", url, run.key, run.report_limit);
    if (!request) {
        log_both(fmt::format(texts.request_failed, std::string_view(request.error())));
        return false;
    }
    request->headers.push_back({"content-type", "application/json"});
    request->body = compact_json_text(update);
    request->body_use = platform::BodyUse::Never;
    auto answer = platform::http_exchange(*request);
    // The body is never read: an answer whose head arrived counts by its status.
    const int status = answer ? answer->status : answer.error().status;
    if (status == 0) {
        log_both(fmt::format(texts.request_failed, std::string_view(answer.error().text)));
        return false;
    }
    if (status >= 200 && status <= 299) {
        log_both(texts.sent);
        return true;
    }
    log_both(fmt::format(texts.refused, std::string_view(http_status_text(status))));
    return false;
}

void waiting_record(PollTally& tally, const nlohmann::json& job_id, std::string reason,
                    std::string printer) {
    tally.failed_job(job_id, std::move(reason), std::move(printer));
    tally.records.back()["waiting"] = true;
}

namespace {

// Printers that did not take their last job, and until when they rest: a printer that is off
// holds each try for the whole bound, which would hold every other printer's tickets too.
std::map<std::string, std::chrono::steady_clock::time_point>& resting_printers() {
    static std::map<std::string, std::chrono::steady_clock::time_point> resting;
    return resting;
}

std::string resting_reason(std::string_view printer) {
    return fmt::format("Printer '{}' did not take its last job; it is tried again shortly",
                       printer);
}

}  // namespace

void run_print_batches(const BatchMap& batches, const PrintRunSettings& run, PollTally& tally) {
    // Kitchen queues get their jobs one after another without waiting for each to come out;
    // with the drawer opening after each print, every print is awaited before its pulse.
    const bool pipelined = run.journal && !drawer_decision(*run.settings).open;
    auto& rest = resting_printers();
    for (const auto& [printer, items] : batches.batches()) {
        log_both(fmt::format("🖨️ Processing batch of {} jobs for printer: {}", items.size(),
                             printer));
        std::optional<std::string> resting;
        if (auto it = rest.find(printer); it != rest.end()) {
            if (run.journal && std::chrono::steady_clock::now() < it->second)
                resting = resting_reason(printer);
            else
                rest.erase(it);
        }
        std::vector<InQueue> queued;
        for (const auto& item : items) {
            if (resting) {
                // The printer did not take the last job: the rest wait without a try.
                run.journal->set_waiting(item.delivery, *resting);
                if (*resting != item.delivery_reason)
                    waiting_record(tally, job_id_of(item.job), *resting, printer);
                continue;
            }
            Submission submitted = submit_item(printer, item, run, pipelined);
            const auto job = submitted.watch->submitted_job();
            if (submitted.printed && *submitted.printed && job) {
                queued.push_back({&item, std::move(submitted), *job});
                continue;
            }
            // A print that ends here keeps the order: what is queued before it comes first.
            if (await_in_order(printer, queued, run, tally) == ItemOutcome::NotHandedOver ||
                conclude_item(printer, item, run, tally, submitted.printed, *submitted.watch) ==
                    ItemOutcome::NotHandedOver)
                resting = resting_reason(printer);
        }
        if (await_in_order(printer, queued, run, tally) == ItemOutcome::NotHandedOver)
            resting = resting_reason(printer);
        if (resting && run.journal && !rest.contains(printer))
            rest[printer] = std::chrono::steady_clock::now() + run.printer_rest;
    }
}

}  // namespace kp
