/*
 * Speaks to the job service for the print path. pull sends a GET built by job_service_request and
 * reads the whole answer through read_job_service_answer. Only a 200 answer with a non-empty body
 * is parsed as a job array, and the jobs then take the text's place. report sends one compact JSON
 * body by PATCH to the job's own URL, never reads the answer's body, and judges by status alone,
 * logging with the texts report_texts picks from that body.
 */
#include "job_service/job_service_client.hpp"

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/json_text.hpp"
#include "core/log.hpp"
#include "fetch/http_status.hpp"
#include "job_service/job_service.hpp"
#include "platform/http.hpp"

namespace kp {

namespace {

// The RFC 3986 unreserved set: these bytes pass through job_id_segment unchanged, and every other
// byte is escaped.
bool is_unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

// Each format string is checked at compile time to take exactly one string_view.
struct ReportTexts {
    std::string_view status;  // in "Updating job status to '{}' at: {}"
    std::string_view sent;
    fmt::format_string<std::string_view> request_failed;  // takes the client's text
    fmt::format_string<std::string_view> refused;         // takes the status text
};

// The log lines of a report, by the status its body carries.
ReportTexts report_texts(const nlohmann::json& update) {
    // Only an object whose "status" is exactly "done" gets the done texts. Anything else, a
    // non-object or a missing status included, is logged as a failure report.
    if (update.is_object() && update.value("status", "") == "done")
        return {"done", "✅ Job status updated to 'done'", "⚠️ Error updating job status: {}",
                "⚠️ Failed to update job status: {}"};
    return {"failed", "✅ Successfully sent error to API", "⚠️ Failed to send error to API: {}",
            "⚠️ Failed to send error to API: {}"};
}

}  // namespace

Result<nlohmann::json> parse_job_array(std::string_view body) {
    JsonTextReader reader(body);
    // The callback takes elements one at a time until next_element reports none left, so a reader
    // error at any element ends the whole parse with that error.
    auto jobs =
        reader.read_array<nlohmann::json>("a sequence", [&]() -> JsonTextResult<nlohmann::json> {
            nlohmann::json array = nlohmann::json::array();
            JsonMemberCursor cursor;
            for (;;) {
                auto more = reader.next_element(cursor);
                if (!more) return std::unexpected(more.error());
                if (!*more) return array;
                auto job = reader.read_any();
                if (!job) return std::unexpected(job.error());
                array.push_back(std::move(*job));
            }
        });
    if (!jobs) return fail(jobs.error().text());
    // Text left after the array is an error too, so an array followed by more is refused.
    if (auto end = reader.end_of_text(); !end) return fail(end.error().text());
    return std::move(*jobs);
}

std::string job_id_segment(const nlohmann::json& id) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    // Example: id 42 gives "42", while id "a/b" gives the text "\"a/b\"", written %22a%2Fb%22. The
    // quotes keep a string id apart from a number with the same digits.
    for (unsigned char c : compact_json_text(id)) {
        if (is_unreserved(c)) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            // High nibble first; each byte of a multi-byte UTF-8 character is escaped on its own.
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        }
    }
    return out;
}

std::string job_status_url(std::string_view base_url, const nlohmann::json& id) {
    return fmt::format("{}/api/print-jobs/{}", base_url, job_id_segment(id));
}

nlohmann::json done_status_update(std::string_view printer) {
    // printed_at is the moment this body is built, not when it is finally sent.
    return {{"status", "done"}, {"printer", printer}, {"printed_at", rfc3339_utc(now_utc())}};
}

nlohmann::json failed_status_update(std::string_view error) {
    return {{"status", "failed"}, {"error", error}};
}

JobServiceClient::JobServiceClient(std::string_view domain_url, std::string key,
                                   JobServiceLimits limits)
    : base_url_(job_service_base(domain_url)), key_(std::move(key)), limits_(limits) {}

std::string JobServiceClient::pull_url() const {
    return base_url_ + "/api/print-jobs/pull-multiple";
}

Result<PulledJobs> JobServiceClient::pull() const {
    auto request = job_service_request("GET", pull_url(), key_, limits_.pull);
    if (!request) return fail(request.error());
    auto answer = read_job_service_answer(platform::http_exchange(*request));
    if (!answer) return fail(answer.error());
    PulledJobs out;
    out.status = answer->status;
    out.body = std::move(answer->text);
    log_both(fmt::format("Poll response status: {}, body length: {}", out.status, out.body.size()));
    // A non-200 answer or an empty body comes back with its text and no jobs; the caller tells
    // them apart by status.
    if (out.status != 200 || out.body.empty()) return out;

    print_line("=== DEBUG: Processing print jobs array ===");
    print_line(fmt::format("Raw response text: {}", out.body));
    auto jobs = parse_job_array(out.body);
    if (!jobs) {
        print_line(fmt::format("Error parsing JSON: {}", jobs.error()));
        return fail(fmt::format("Failed to parse response: {}", jobs.error()));
    }
    print_line(fmt::format("Parsed {} jobs", jobs->size()));
    add_log(fmt::format("Processing {} print jobs", jobs->size()));
    // Emptied so the body holds text only when no job array was taken from it.
    out.body.clear();
    out.jobs = std::move(*jobs);
    return out;
}

bool JobServiceClient::report(const nlohmann::json& id, const nlohmann::json& update) const {
    const ReportTexts texts = report_texts(update);
    const std::string url = job_status_url(base_url_, id);
    log_both(fmt::format("Updating job status to '{}' at: {}", texts.status, url));

    auto request = job_service_request("PATCH", url, key_, limits_.report);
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
    // Status 0 means no head arrived. A failure that still carries a status is judged by it like
    // any answer.
    if (status == 0) {
        log_both(fmt::format(texts.request_failed, std::string_view(answer.error().text)));
        return false;
    }
    // Example: 204 logs the sent text and gives true, while 409 logs the refused text with its
    // status text and gives false.
    if (status >= 200 && status <= 299) {
        log_both(texts.sent);
        return true;
    }
    log_both(fmt::format(texts.refused, std::string_view(http_status_text(status))));
    return false;
}

}  // namespace kp
