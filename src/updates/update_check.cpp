/*
 * Asks the update host for the manifest at {base}/{username}/version.json and tells the page
 * whether that release is newer than kAppVersion. The base comes from the caller, else the
 * build-time default, and in test builds a non-empty KP_TEST_UPDATE_BASE_URL overrides both. The
 * HTTP status is judged before the body, then the manifest is read and both versions are parsed as
 * semantic versions. Most failures are logged and rejected; a status outside 200-299 becomes a
 * failure reply instead.
 */
#include "updates/update_check.hpp"

#include <fmt/format.h>
#include <chrono>

#include "base/semver.hpp"
#include "context/app_info.hpp"
#include "core/command_table.hpp"
#include "core/log.hpp"
#include "fetch/http_status.hpp"
#include "platform/environment.hpp"
#include "platform/http.hpp"
#include "updates/update_manifest.hpp"

namespace kp {

namespace {
// The whole exchange, body included.
constexpr std::chrono::seconds kManifestTimeout{10};

// Logged and returned as the rejection.
std::unexpected<std::string> logged_failure(std::string text) {
    add_log(text);
    return fail(std::move(text));
}
}  // namespace

std::string_view default_update_base_url() {
    return KP_UPDATE_BASE_URL;
}

std::string update_manifest_url(std::string_view base, std::string_view username) {
    // A base ending in "/" gives a doubled slash before the username.
    return fmt::format("{}/{}/version.json", base, username);
}

Result<nlohmann::json> check_for_updates(const std::string& username,
                                         const std::optional<std::string>& base_url) {
    std::string_view base = base_url ? std::string_view(*base_url) : default_update_base_url();
#ifdef KP_TEST_HOOKS
    // Whole-program tests keep every update check on a loopback server of their own.
    const auto test_base = platform::environment_variable("KP_TEST_UPDATE_BASE_URL");
    if (test_base && !test_base->empty()) base = *test_base;
#endif
    const std::string url = update_manifest_url(base, username);
    add_log(fmt::format("Checking for updates from: {}", url));

    platform::HttpRequest request;
    request.url = url;
    request.timeout = kManifestTimeout;
    request.body_use = platform::BodyUse::OnSuccess;
    auto response = platform::http_exchange(request);
    // Status 0 in the error means no answer came at all; an error that still carries a status,
    // such as 503, goes on to the status check below.
    if (!response && response.error().status == 0)
        return logged_failure(
            fmt::format("Failed to fetch update info: {}", response.error().text));

    // The status is judged before the body, as when the body is read after the head.
    const int status = response ? response->status : response.error().status;
    add_log(fmt::format("Update check response status: {}", http_status_text(status)));
    if (status < 200 || status > 299) {
        std::string text =
            fmt::format("HTTP {}: {}", http_status_text(status), reason_phrase_or_unknown(status));
        add_log(text);
        return reply_failure(text);
    }
    // Here the status was 2xx but the body could not be had, so it counts as unreadable update
    // info.
    if (!response)
        return logged_failure(
            fmt::format("Failed to parse update info: {}", response.error().text));

    auto info = read_update_manifest(response->body);
    if (!info) return logged_failure(fmt::format("Failed to parse update info: {}", info.error()));

    auto latest = parse_semantic_version(info->version);
    // Unlike the other rejections, the two version failures are not logged.
    if (!latest) return fail(fmt::format("Invalid latest version: {}", latest.error()));
    auto current = parse_semantic_version(kAppVersion);
    if (!current) return fail(fmt::format("Invalid current version: {}", current.error()));
    // Strictly greater: equal versions, such as 1.2.0 against 1.2.0, report no update.
    const bool has_update = compare_versions(*latest, *current) > 0;
    add_log(fmt::format("Current version: {}, Latest version: {}, Update available: {}",
                        kAppVersion, info->version, has_update));

    // Only the Windows download is offered; download_info is null when the manifest has none.
    const auto& windows = info->downloads.windows;
    return nlohmann::json{
        {"success", true},
        {"has_update", has_update},
        {"current_version", kAppVersion},
        {"latest_version", info->version},
        {"release_date", info->releaseDate},
        {"download_info", windows ? update_manifest_to_json(*windows) : nlohmann::json(nullptr)},
        {"update_info", update_manifest_to_json(*info)}};
}

}  // namespace kp
