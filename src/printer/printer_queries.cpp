/*
 * Answers questions about print queues from the platform spooler: whether one exists and takes
 * jobs, whether it is shared, and a combined troubleshooting report. Availability asks the spooler
 * by name first. When that lookup fails for any reason other than an unreachable spooler, it
 * searches the queue list without regard to case and asks again by the listed name. Sharing
 * answers are reduced to a SharingFacts value and rendered by sharing_status_json, and
 * troubleshooting_report turns both answers into issues and solutions.
 */
#include "printer/printer_queries.hpp"

#include "base/utf8_text.hpp"
#include "platform/print_advice.hpp"
#include "platform/printers.hpp"

namespace kp {

using platform::SpoolErrorKind;

std::optional<std::string> queue_named_without_case(const std::vector<std::string>& queues,
                                                    std::string_view printer) {
    // Both sides are lower-cased with the UTF-8 helper, so non-ASCII letters are folded too, and
    // the queue is returned as listed, e.g. "KÜCHE" for a request of "küche".
    const std::string wanted = utf8::to_lower(printer);
    for (const auto& queue : queues)
        if (utf8::to_lower(queue) == wanted) return queue;
    return std::nullopt;
}

bool availability_from_query(bool query_succeeded, std::string_view output,
                             std::string_view printer) {
    if (!query_succeeded) return false;
    // A substring test: output "Front Desk" holds "desk", so callers pass a single queue name as
    // output to keep the rule from accepting part of a name.
    return utf8::to_lower(output).find(utf8::to_lower(printer)) != std::string::npos;
}

Result<std::vector<std::string>> list_printers() {
    return platform::list_queue_names();
}

namespace {

// A stopped queue or one refusing jobs would keep a job without printing it.
bool takes_jobs(const platform::QueueInfo& info) {
    return info.accepting_jobs && !info.stopped;
}

}  // namespace

Result<bool> check_printer_availability(std::string_view printer) {
    auto info = platform::queue_info(printer);
    // A direct hit must take jobs and have a returned name containing the requested one, e.g.
    // asking "bar" and getting "Bar" passes.
    if (info) return takes_jobs(*info) && availability_from_query(true, info->name, printer);
    // Only a spooler that cannot be asked is an error; every refusal means "not there".
    if (info.error().kind == SpoolErrorKind::Unreachable) return fail(info.error().text);
    // The spooler's own lookup folds ASCII letters only; the list decides for the rest. A
    // queue only counts when its whole name matches: a part of some other queue's name is no
    // printer.
    auto queues = platform::list_queue_names();
    if (!queues) return fail(queues.error());
    auto queue = queue_named_without_case(*queues, printer);
    // The second lookup uses the name as listed, so the spooler sees its own spelling.
    if (!queue || !availability_from_query(true, *queue, printer)) return false;
    auto found = platform::queue_info(*queue);
    if (!found && found.error().kind == SpoolErrorKind::Unreachable)
        return fail(found.error().text);
    // Any lookup error other than unreachable counts as not available, the same as a found queue
    // that does not take jobs.
    return found && takes_jobs(*found);
}

Result<nlohmann::json> check_printer_sharing(std::string_view printer) {
    auto info = platform::queue_info(printer);
    SharingFacts facts;
    // Only an unreachable spooler rejects; a missing or badly named queue is NotFound, and any
    // other refusal is QueryFailed.
    if (!info) {
        switch (info.error().kind) {
            case SpoolErrorKind::Unreachable:
                return fail(info.error().text);
            case SpoolErrorKind::NoSuchQueue:
            case SpoolErrorKind::BadName:
                facts = SharingFacts::NotFound;
                break;
            default:
                facts = SharingFacts::QueryFailed;
                break;
        }
    } else if (!info->shared) {
        facts = SharingFacts::Undetermined;
    } else {
        facts = *info->shared ? SharingFacts::Shared : SharingFacts::NotShared;
    }
    return sharing_status_json(printer, facts);
}

nlohmann::json sharing_status_json(std::string_view printer, SharingFacts facts) {
    nlohmann::json j = nlohmann::json::object();
    j["printer_name"] = std::string(printer);
    // is_shared is true only for Shared; only NotShared adds setup steps, and only Shared adds
    // share_name, which is the printer name as given.
    j["is_shared"] = facts == SharingFacts::Shared;
    switch (facts) {
        case SharingFacts::QueryFailed:
            j["message"] = "Failed to check printer sharing status";
            break;
        case SharingFacts::Undetermined:
            j["message"] = "Could not determine sharing status";
            break;
        case SharingFacts::NotFound:
            j["message"] = "Printer not found";
            break;
        case SharingFacts::NotShared:
            j["message"] = "Printer is not shared. Please enable sharing.";
            j["steps"] = platform::sharing_steps(printer);
            break;
        case SharingFacts::Shared:
            j["message"] = "Printer is properly shared";
            j["share_name"] = std::string(printer);
            break;
    }
    return j;
}

nlohmann::json troubleshooting_report(std::string_view printer, bool available,
                                      const nlohmann::json& sharing) {
    std::vector<std::string> issues;
    std::vector<std::string> solutions;
    if (!available) {
        issues.emplace_back("Printer not found or not available");
        solutions.emplace_back("Make sure the printer is connected and turned on");
    }
    // A sharing object without is_shared, or with any value other than true, counts as not shared,
    // so every failed sharing check also adds the sharing issue.
    bool shared = sharing.contains("is_shared") && sharing["is_shared"] == true;
    if (!shared) {
        issues.emplace_back("Printer is not shared");
        solutions.emplace_back(platform::sharing_solution(printer));
    }
    nlohmann::json j = nlohmann::json::object();
    j["is_available"] = available;
    j["printer_name"] = std::string(printer);
    j["sharing_info"] = sharing;
    // When both checks pass, the report has no issues, solutions or detailed_steps keys.
    if (issues.empty()) {
        j["message"] = "Printer appears to be properly configured";
        j["status"] = "ok";
        return j;
    }
    j["detailed_steps"] = platform::troubleshooting_steps(printer);
    j["issues"] = issues;
    j["solutions"] = solutions;
    j["message"] = "Printer configuration issues detected";
    j["status"] = "issues_found";
    return j;
}

// Either query failing rejects the whole report; otherwise a missing or unshared printer shows up
// as issues, not as an error.
Result<nlohmann::json> get_printer_troubleshooting_info(std::string_view printer) {
    auto available = check_printer_availability(printer);
    if (!available) return fail(available.error());
    auto sharing = check_printer_sharing(printer);
    if (!sharing) return fail(sharing.error());
    return troubleshooting_report(printer, *available, *sharing);
}

}  // namespace kp
