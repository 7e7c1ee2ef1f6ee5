#pragma once
// The usage report: once per domain and API key, after a connection test the job service
// accepted, the agent tells the usage service that it is in use. Best effort: its outcome
// reaches nobody but its caller, which drops it.
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "core/config.hpp"
#include "platform/http.hpp"

namespace kp {

struct UsageReport {
    std::string domain;
    std::string app;
    std::string platform;
    std::string app_version;
    std::string app_build;
    std::string os_name;
    std::string os_version;
    std::string locale;
    std::string timezone;
    std::string device_id;
    std::optional<std::string> purchase_code;  // the key is left out when there is none
    bool is_debug = false;
};

// The compact JSON text, keys in the report's fixed order.
std::string usage_report_text(const UsageReport& report);

// Puts the report in the request's body, marked as JSON unless a content type is set.
void usage_report_to_json(platform::HttpRequest& request, const UsageReport& report);

// Field sources.
std::string usage_api_url();
std::string partner_app_slug();
std::string app_build_number();
std::string detect_os_version();
std::string detect_locale();
std::string detect_time_zone();
std::optional<std::string> resolve_purchase_code(std::string_view key);

// The stored device id, or a new random one stored in the record when it has none or only a
// blank one.
Result<std::string> ensure_device_id(Config& config);

// The trimmed domain, "|" and the trimmed key: the pair a report was accepted for.
std::string usage_marker(std::string_view domain_url, std::string_view key);

// Sends the report unless the settings file's marker already names this domain and key.
// The failure text is for the caller's eyes only.
Status report_usage_once(std::string_view domain_url, std::string_view key,
                         const std::string& config_path);

}  // namespace kp
