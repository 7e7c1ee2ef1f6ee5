/*
 * Sends a GET to the domain's test-connection endpoint with the API key and replies with the
 * status and whether it was 2xx. A 2xx also triggers the usage report, whose result is ignored.
 */
#include "discovery/connection_test.hpp"

#include <fmt/format.h>
#include <chrono>

#include "base/utf8_text.hpp"
#include "core/env_files.hpp"
#include "core/log.hpp"
#include "fetch/http_status.hpp"
#include "job_service/job_service.hpp"
#include "platform/http.hpp"
#include "usage/usage_report.hpp"

namespace kp {

namespace {
constexpr auto kConnectionTestTimeout = std::chrono::seconds(15);
}

Result<nlohmann::json> test_connection(std::string_view domain_url, std::string_view key,
                                       const std::string& config_path) {
    load_env_files();
    const std::string url = normalize_domain(domain_url) + "/api/test-connection";
    print_line("Testing connection: " + url);

    auto request = job_service_request("GET", url, key, kConnectionTestTimeout);
    if (!request) return fail(request.error());
    // The body is never read, only the status matters.
    request->body_use = platform::BodyUse::Never;
    auto answer = platform::http_exchange(*request);
    // The body is not wanted: a head whose body broke off is still the answer.
    const int status = answer ? answer->status : answer.error().status;
    // Status 0 means no answer arrived at all; only then is a failure returned, so a 401 or 500
    // still yields a JSON reply with success false.
    if (status == 0) return fail(answer.error().text);

    const bool success = status >= 200 && status <= 299;
    print_line("Test connection status: " + http_status_text(status));
    if (success) (void)report_usage_once(domain_url, key, config_path);
    return nlohmann::json{{"status", status}, {"success", success}};
}

}  // namespace kp
