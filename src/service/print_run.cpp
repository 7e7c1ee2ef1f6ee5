#include "service/print_run.hpp"

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/json_text.hpp"
#include "core/log.hpp"
#include "printer/print_transport.hpp"
#include "service/http_status.hpp"
#include "service/job_service.hpp"

namespace kp {

namespace {

bool is_unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

std::string compact_text(const nlohmann::json& value) {
    std::string out;
    append_json_value(out, value, JsonLayout::Compact);
    return out;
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

void print_item(const std::string& printer, const PrintJobBatchItem& item,
                const PrintRunSettings& run, PollTally& tally) {
    const std::string heading = fmt::format("🖨️ Processing job for printer: {}", printer);
    const std::string facts = fmt::format(
        "📋 Content type: '{}', Payload type: '{}', Print format: '{}', Payload length: {}",
        item.content_type, item.payload_type, item.print_format, item.payload.size());
    print_line(heading);
    print_line(facts);
    add_log(heading);
    add_log(facts);

    const auto deadline = std::chrono::steady_clock::now() + run.print_bound;
    auto printed = dispatch_print_content(item, printer, run.paths, deadline);
    const nlohmann::json id = job_id_of(item.job);
    const bool report = job_has_id(item.job);

    if (!printed) {
        print_line(fmt::format("⏰ {}", kPrintTimedOutText));
        add_log(kPrintTimedOutText);
        if (report)
            send_status_report(run, id, ReportKind::Timeout,
                               failed_status_update(kPrintTimedOutText));
        tally.failed_print(id, std::string(kPrintTimedOutText), printer, item.payload);
        return;
    }
    if (!*printed) {
        const std::string& error = printed->error();
        log_both(fmt::format("❌ Print failed: {}", error));
        if (report)
            send_status_report(run, id, ReportKind::PrintError, failed_status_update(error));
        tally.failed_print(id, error, printer, item.payload);
        return;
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
    if (report) send_status_report(run, id, ReportKind::Done, done_status_update(printer));
    tally.done_print(id, printer, item.payload);
}

}  // namespace

std::string job_id_segment(const nlohmann::json& id) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : compact_text(id)) {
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

void send_status_report(const PrintRunSettings& run, const nlohmann::json& id, ReportKind kind,
                        const nlohmann::json& update) {
    const ReportTexts texts = report_texts(kind);
    const std::string url = job_status_url(run.base_url, id);
    log_both(fmt::format("Updating job status to '{}' at: {}", texts.status, url));

    auto request = job_service_request("PATCH", url, run.key, run.report_limit);
    if (!request) {
        log_both(fmt::format(texts.request_failed, std::string_view(request.error())));
        return;
    }
    request->headers.push_back({"content-type", "application/json"});
    request->body = compact_text(update);
    request->body_use = platform::BodyUse::Never;
    auto answer = platform::http_exchange(*request);
    // The body is never read: an answer whose head arrived counts by its status.
    const int status = answer ? answer->status : answer.error().status;
    if (status == 0) {
        log_both(fmt::format(texts.request_failed, std::string_view(answer.error().text)));
        return;
    }
    if (status >= 200 && status <= 299)
        log_both(texts.sent);
    else
        log_both(fmt::format(texts.refused, std::string_view(http_status_text(status))));
}

void run_print_batches(const BatchMap& batches, const PrintRunSettings& run, PollTally& tally) {
    for (const auto& [printer, items] : batches.batches()) {
        log_both(fmt::format("🖨️ Processing batch of {} jobs for printer: {}", items.size(),
                             printer));
        for (const auto& item : items) print_item(printer, item, run, tally);
    }
}

}  // namespace kp
