/*
 * Sends a one-time usage report for each domain and key pair. report_usage_once takes the settings
 * file lock, loads the config, and stops if the stored marker already matches. Otherwise it
 * ensures a device id, saves it, and builds the report from environment and platform sources. The
 * lock is released for the HTTPS POST and taken again to record the marker, which happens only
 * after a 2xx answer. The body is compact JSON written by hand, and the environment overrides are
 * read after load_env_files.
 */
#include "usage/usage_report.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <cctype>
#include <chrono>
#include <mutex>
#include <optional>
#include <set>

#include "base/json_text.hpp"
#include "base/utf8_check.hpp"
#include "base/utf8_text.hpp"
#include "base/uuid.hpp"
#include "context/app_info.hpp"
#include "core/config_store.hpp"
#include "core/env_files.hpp"
#include "core/log.hpp"
#include "fetch/http_status.hpp"
#include "job_service/job_service.hpp"
#include "platform/system_info.hpp"

namespace kp {

namespace {
// Timeout for the single POST; no retry follows a failure.
constexpr auto kUsageTimeout = std::chrono::seconds(15);
constexpr std::string_view kDefaultAppSlug = "korvana_desktop_printing";

std::string trimmed(std::string_view s) {
    return std::string(utf8::trim_unicode_space(s));
}

// A variable that is set and not blank after trimming.
std::optional<std::string> non_blank_env(std::string_view name) {
    // Returns the value untrimmed; callers trim where they need to.
    auto v = env_get(name);
    if (!v || utf8::trim_unicode_space(*v).empty()) return std::nullopt;
    return v;
}

void append_member(std::string& out, std::string_view name, std::string_view value) {
    // out starts as "{", so a size above 1 means a member is already written and a comma must come
    // first.
    if (out.size() > 1) out += ',';
    append_json_string(out, name);
    out += ':';
    append_json_string(out, value);
}

bool is_success(int status) {
    return status >= 200 && status <= 299;
}

bool has_https_scheme(std::string_view url) {
    constexpr std::string_view scheme = "https://";
    if (url.size() < scheme.size()) return false;
    for (std::size_t i = 0; i < scheme.size(); ++i) {
        char c = url[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        if (c != scheme[i]) return false;
    }
    return true;
}

// The scheme as written, when the address has one ("HTTP" of "HTTP://host").
std::optional<std::string_view> scheme_of(std::string_view url) {
    const auto end = url.find("://");
    // Accepts a scheme of 1 to 16 characters before "://"; anything else reports no scheme.
    if (end == std::string_view::npos || end == 0 || end > 16) return std::nullopt;
    const std::string_view scheme = url.substr(0, end);
    const bool letters = std::all_of(scheme.begin(), scheme.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
    });
    return letters ? std::optional(scheme) : std::nullopt;
}

// A refused override says why in the log, once a run for each address. The address itself
// is left out: it may carry a token.
void log_refused_override(const std::string& url) {
    // Logs only when the override variable is set; a refused built-in address stays silent.
    if (!non_blank_env("DRAVIK_USAGE_API_URL")) return;
    static std::mutex mutex;
    // The set and mutex are static, so each refused address is logged at most once per process,
    // even with several threads.
    static std::set<std::string> logged;
    std::lock_guard lock(mutex);
    if (!logged.insert(url).second) return;
    const auto scheme = scheme_of(url);
    log_both(fmt::format(
        "Usage report not sent: DRAVIK_USAGE_API_URL is not an https address ({})",
        scheme ? fmt::format("its scheme is \"{}\"", *scheme) : std::string("it has no scheme")));
}

// The domain is normalized, and the purchase code comes from the environment or from the key
// itself.
UsageReport build_report(std::string_view domain_url, std::string_view key, std::string device_id) {
    UsageReport r;
    r.domain = normalize_domain(domain_url);
    r.app = partner_app_slug();
    r.platform = "desktop";
    r.app_version = std::string(kAppVersion);
    r.app_build = app_build_number();
    r.os_name = std::string(platform::platform_name());
    r.os_version = detect_os_version();
    r.locale = detect_locale();
    r.timezone = detect_time_zone();
    r.device_id = std::move(device_id);
    r.purchase_code = resolve_purchase_code(key);
    // is_debug is always false in reports built here.
    r.is_debug = false;
    return r;
}
}  // namespace

std::string usage_report_text(const UsageReport& r) {
    // Written by hand to keep the key order fixed. purchase_code is left out instead of written as
    // null when absent, and is_debug always comes last.
    std::string out = "{";
    append_member(out, "domain", r.domain);
    append_member(out, "app", r.app);
    append_member(out, "platform", r.platform);
    append_member(out, "app_version", r.app_version);
    append_member(out, "app_build", r.app_build);
    append_member(out, "os_name", r.os_name);
    append_member(out, "os_version", r.os_version);
    append_member(out, "locale", r.locale);
    append_member(out, "timezone", r.timezone);
    append_member(out, "device_id", r.device_id);
    if (r.purchase_code) append_member(out, "purchase_code", *r.purchase_code);
    out += ",\"is_debug\":";
    out += r.is_debug ? "true" : "false";
    out += '}';
    return out;
}

void usage_report_to_json(platform::HttpRequest& request, const UsageReport& report) {
    request.body = usage_report_text(report);
    // Header names are compared case-insensitively, so a caller's "Content-Type" is kept and no
    // second one is added.
    const bool typed = std::any_of(request.headers.begin(), request.headers.end(), [](auto& h) {
        std::string name = h.name;
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        return name == "content-type";
    });
    if (!typed) request.headers.push_back({"content-type", "application/json"});
}

std::string usage_api_url() {
    load_env_files();
    // Uses the override variable when set and not blank, or the built-in constant otherwise; the
    // result is trimmed.
    std::string url = trimmed(non_blank_env("DRAVIK_USAGE_API_URL").value_or(KP_USAGE_API_URL));
    if (url.starts_with("http://")) url.replace(0, 7, "https://");
    return url;
}

std::string partner_app_slug() {
    load_env_files();
    return non_blank_env("PARTNER_APP_SLUG").value_or(std::string(kDefaultAppSlug));
}

std::string app_build_number() {
    // APP_BUILD is used whenever it is set, even if blank. Otherwise the version's digits are
    // used, so "3.0.1" gives "301".
    if (auto v = env_get("APP_BUILD")) return *v;
    std::string digits;
    for (char c : kAppVersion)
        if (c >= '0' && c <= '9') digits += c;
    return digits;
}

std::string detect_os_version() {
    auto text = platform::system_version_text();
    if (!text) return "unknown";
    std::string version = trimmed(utf8_lossy(*text));
    return version.empty() ? "unknown" : version;
}

std::string detect_locale() {
    // LC_ALL wins over LANG, and "en" is the fallback.
    std::string value = env_get("LC_ALL").or_else([] { return env_get("LANG"); }).value_or("en");
    value = value.substr(0, value.find('.'));
    // Cuts at '.' and then at '_': "pt_BR.UTF-8" becomes "pt_BR" and then "pt".
    return value.substr(0, value.find('_'));
}

std::string detect_time_zone() {
    return platform::system_time_zone_name().value_or("UTC");
}

std::optional<std::string> resolve_purchase_code(std::string_view key) {
    load_env_files();
    // A non-blank PURCHASE_CODE variable wins over the key.
    if (auto code = non_blank_env("PURCHASE_CODE")) return trimmed(*code);
    std::string k = trimmed(key);
    // A key counts as a purchase code only in the 36-character shape with exactly four hyphens.
    if (k.size() == 36 && std::count(k.begin(), k.end(), '-') == 4) return k;
    return std::nullopt;
}

Result<std::string> ensure_device_id(Config& config) {
    // A blank stored id is replaced, not reused.
    if (config.deviceId && !utf8::trim_unicode_space(*config.deviceId).empty())
        return *config.deviceId;
    UuidBytes bytes{};
    // If random bytes cannot be had, the call fails and the config is left untouched.
    if (auto filled = platform::fill_random_bytes(bytes.data(), bytes.size()); !filled)
        return fail(filled.error());
    // The id is stored only in the passed record; the caller must write the config file to keep
    // it.
    config.deviceId = uuid_v4_text(bytes);
    return *config.deviceId;
}

std::string usage_marker(std::string_view domain_url, std::string_view key) {
    return trimmed(domain_url) + "|" + trimmed(key);
}

Status report_usage_once(std::string_view domain_url, std::string_view key,
                         const std::string& config_path) {
    const std::string marker = usage_marker(domain_url, key);
    const std::string url = usage_api_url();

    // One lock for every writer of config.json, so a settings save in between is not lost.
    std::unique_lock lock(settings_file_lock());
    auto cfg = load_config_file(config_path);
    if (!cfg) return fail(cfg.error());
    // Already reported for this pair: nothing is sent and nothing is written.
    if (cfg->clientSyncKey == marker) return {};
    auto device_id = ensure_device_id(*cfg);
    if (!device_id) return fail(device_id.error());
    // The device id is saved before sending, so a later attempt after a failed send reuses the
    // same id.
    if (auto written = write_config_file(config_path, *cfg); !written) return fail(written.error());
    const UsageReport report = build_report(domain_url, key, std::move(*device_id));
    // The lock is released for the network call so other settings writers are not held for up to
    // the 15-second timeout.
    lock.unlock();

    // The report carries the device id and the purchase code: it goes to https only.
    if (!has_https_scheme(url)) {
        log_refused_override(url);
        return fail("Telemetry request failed: the address is not https");
    }
    platform::HttpRequest request;
    request.method = "POST";
    request.url = url;
    request.headers.push_back({"Accept", "application/json"});
    usage_report_to_json(request, report);
    request.timeout = kUsageTimeout;
    // Redirects are not followed, so a 3xx answer fails the success check below.
    request.follow_redirects = false;
    request.body_use = platform::BodyUse::Never;
    auto answer = platform::http_exchange(request);
    // A head whose body broke off is still an answer; the body is never looked at.
    const int status = answer ? answer->status : answer.error().status;
    // A status of 0 means no answer head came back at all.
    if (status == 0) return fail("Telemetry request failed");
    if (!is_success(status))
        return fail(fmt::format("Telemetry request failed ({})", http_status_text(status)));

    // Reloads instead of reusing cfg, because another writer may have saved while the lock was
    // released. The marker is rechecked in case another report recorded it first.
    lock.lock();
    cfg = load_config_file(config_path);
    if (!cfg) return fail(cfg.error());
    if (cfg->clientSyncKey == marker) return {};
    cfg->clientSyncKey = marker;
    return write_config_file(config_path, *cfg);
}

}  // namespace kp
