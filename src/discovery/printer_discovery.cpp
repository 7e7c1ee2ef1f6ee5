/*
 * Asks the job service for its printer details, keeps the printers set to print directly, lists
 * the local printers and suggests a local match for each kept one. fetch_printers never returns a
 * failure as such: each problem comes back as JSON with success false and an errorType, built by
 * network_error, api_error or json_parse_error, each of which also prints its message. Response
 * headers are filtered into an object before the status is judged so that api_error replies can
 * carry them.
 */
#include "discovery/printer_discovery.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <chrono>
#include <optional>

#include "base/json_text.hpp"
#include "base/utf8_check.hpp"
#include "base/utf8_text.hpp"
#include "core/log.hpp"
#include "fetch/http_status.hpp"
#include "job_service/job_service.hpp"
#include "platform/http.hpp"
#include "printer/printer_queries.hpp"

namespace kp {

namespace {
using json = nlohmann::json;

constexpr auto kDiscoveryTimeout = std::chrono::seconds(30);

// Empty when the value isn't an object, lacks the member, or holds a non-string, e.g. "name": 5
// gives "".
std::string member_text(const json& object, const char* name) {
    if (!object.is_object()) return {};
    auto it = object.find(name);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The replace handler substitutes invalid UTF-8 instead of throwing, so logging arbitrary service
// text cannot throw in dump.
std::string diagnostic(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

bool is_success(int status) {
    return status >= 200 && status <= 299;
}

json network_error(const std::string& description) {
    std::string message = fmt::format("Network error: {}", description);
    print_line(message);
    return json{{"success", false}, {"error", message}, {"errorType", "network_error"}};
}

json json_parse_error(const std::string& description) {
    std::string message = fmt::format("Failed to parse JSON response: {}", description);
    print_line(message);
    return json{{"success", false}, {"error", message}, {"errorType", "json_parse_error"}};
}

json api_error(int status, const std::string& body_text, const json& headers) {
    const std::string_view explanation = status_explanation(status);
    // A body of only whitespace counts as empty and gets the "Response body is empty." wording.
    const bool blank = utf8::trim_unicode_space(body_text).empty();
    std::string message =
        blank ? fmt::format("API returned status {} ({}). Response body is empty.", status,
                            explanation)
              : fmt::format("API returned status {} ({}): {}", status, explanation, body_text);
    print_line(message);
    print_line(fmt::format("Response headers: {}", diagnostic(headers)));
    return json{{"success", false},
                {"error", message},
                {"errorType", "api_error"},
                {"statusCode", status},
                {"statusExplanation", explanation},
                {"responseBody", body_text},
                {"responseHeaders", headers}};
}
}  // namespace

// Non-array input yields an empty list; the match on "directPrint" is case-sensitive.
std::vector<json> keep_direct_print_printers(const json& elements) {
    std::vector<json> kept;
    if (!elements.is_array()) return kept;
    for (const auto& element : elements) {
        if (!element.is_object()) continue;
        auto it = element.find("printing_choice");
        if (it != element.end() && it->is_string() &&
            it->get_ref<const std::string&>() == "directPrint")
            kept.push_back(element);
    }
    return kept;
}

json suggest_local_printer(const json& api_printer, const std::vector<std::string>& local) {
    const std::string name = utf8::to_lower(member_text(api_printer, "name"));
    const std::string share = utf8::to_lower(member_text(api_printer, "share_name"));
    std::vector<std::string> lowered;
    lowered.reserve(local.size());
    // Local names are lowered once; the reply's suggestion uses the original casing from local
    // through the found index.
    for (const auto& l : local) lowered.push_back(utf8::to_lower(l));

    auto first = [&](auto&& matches) -> std::optional<std::size_t> {
        for (std::size_t i = 0; i < lowered.size(); ++i)
            if (matches(lowered[i])) return i;
        return std::nullopt;
    };
    std::optional<std::size_t> found;
    std::string match_type = "none";
    // The exact pass runs even for an empty name, matching only an empty local name.
    if ((found = first([&](const std::string& l) { return l == name; }))) {
        match_type = "exact";
    } else if (!share.empty() &&
               (found = first([&](const std::string& l) { return l == share; }))) {
        match_type = "share_name";
    } else if (!name.empty() && (found = first([&](const std::string& l) {
                                     return l.find(name) != std::string::npos ||
                                            name.find(l) != std::string::npos;
                                 }))) {
        match_type = "partial";
    }
    return json{{"apiPrinter", api_printer},
                {"suggestedLocalPrinter", found ? json(local[*found]) : json(nullptr)},
                {"matchType", match_type},
                {"allLocalOptions", local}};
}

// Only the listed codes are explained; every other status, 2xx included, gets "Unknown error
// status".
std::string_view status_explanation(int status) {
    switch (status) {
        case 400:
            return "Bad Request - The API request was malformed or invalid";
        case 401:
            return "Unauthorized - Invalid API key or authentication failed";
        case 403:
            return "Forbidden - Access denied to this resource";
        case 404:
            return "Not Found - The API endpoint does not exist";
        case 418:
            return "I'm a Teapot - This is a non-standard status code. The API may be rejecting "
                   "the request or the endpoint may not be available.";
        case 429:
            return "Too Many Requests - Rate limit exceeded";
        case 500:
            return "Internal Server Error - The API server encountered an error";
        case 502:
            return "Bad Gateway - The API server is down or unreachable";
        case 503:
            return "Service Unavailable - The API service is temporarily unavailable";
        default:
            return "Unknown error status";
    }
}

// A value like "a\r\nb" or one holding any byte 128 or above is dropped; a repeated name keeps its
// later storable value by overwriting.
json response_header_object(const std::vector<std::pair<std::string, std::string>>& headers) {
    json out = json::object();
    for (const auto& [name, value] : headers) {
        const bool storable = std::all_of(value.begin(), value.end(), [](unsigned char c) {
            return c == '\t' || (c >= 32 && c <= 126);
        });
        if (storable) out[name] = value;
    }
    return out;
}

json fetch_printers(std::string_view domain_url, std::string_view key,
                    const LocalPrinterSource& local_printers) {
    print_line("fetch_printers command called!");
    // job_service_base only strips trailing slashes, unlike normalize_domain used by the
    // connection test, which also trims whitespace.
    const std::string url = job_service_base(domain_url) + "/api/printer-details";
    print_line(fmt::format("Calling API: {}", url));

    auto request = job_service_request("GET", url, key, kDiscoveryTimeout);
    if (!request) return network_error(request.error());
    auto answer = platform::http_exchange(*request);
    // Status 0 means no answer; a nonzero status in the error means the head arrived but the body
    // broke off.
    if (!answer && answer.error().status == 0) return network_error(answer.error().text);

    const int status = answer ? answer->status : answer.error().status;
    print_line(fmt::format("API response status: {}", http_status_text(status)));
    // The headers arrived with the head even when the body then broke off.
    const json headers = response_header_object(answer ? answer->headers : answer.error().headers);

    // The status is judged before any parse; when the body broke off, the text says it was
    // unreadable instead of decoding.
    if (!is_success(status)) {
        // Error bodies are read as the poll reads its answer: in their declared charset.
        const std::string body_text =
            answer ? std::string(without_byte_order_mark(decode_body_text(
                         answer->body, header_value(answer->headers, "content-type"))))
                   : fmt::format("Unable to read error response: {}", answer.error().text);
        return api_error(status, body_text, headers);
    }
    // A 2xx whose body broke off is reported as a parse error carrying the client's text.
    if (!answer) return json_parse_error(answer.error().text);
    // Success bodies are parsed as raw bytes after dropping a byte order mark, without the charset
    // decoding error bodies get.
    auto parsed = parse_json_text(without_byte_order_mark(answer->body));
    if (!parsed) return json_parse_error(parsed.error());
    print_line(fmt::format("API printers: {}", diagnostic(*parsed)));

    std::vector<json> kept = keep_direct_print_printers(*parsed);
    // A failed local listing becomes an empty list rather than failing the command, so every
    // suggestion then has matchType "none".
    auto listed = local_printers ? local_printers() : list_printers();
    std::vector<std::string> local = listed ? std::move(*listed) : std::vector<std::string>{};
    json mapped = json::array();
    for (const auto& printer : kept) mapped.push_back(suggest_local_printer(printer, local));
    return json{{"success", true},
                {"printers", kept},
                {"localPrinters", local},
                {"mappedPrinters", std::move(mapped)}};
}

}  // namespace kp
