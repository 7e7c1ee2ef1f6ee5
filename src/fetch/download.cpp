/*
 * Performs a single GET through the platform HTTP client and sorts failures into three stages: no
 * answer, a status outside 200-299, or a body that broke off. download_failure_text turns each
 * stage into its own wording.
 */
#include "fetch/download.hpp"

#include <fmt/format.h>

#include "fetch/http_status.hpp"
#include "platform/http.hpp"

namespace kp {

namespace {
bool is_success(int status) {
    return status >= 200 && status <= 299;
}
}  // namespace

// The Request stage and any unlisted stage fall through to the final general format.
std::string download_failure_text(const DownloadFailure& failure, std::string_view what) {
    switch (failure.stage) {
        case DownloadStage::Status:
            return fmt::format("Failed to download {}: HTTP {}", what, failure.text);
        case DownloadStage::Body:
            return fmt::format("Failed to read {} bytes: {}", what, failure.text);
        case DownloadStage::Request:
            break;
    }
    return fmt::format("Failed to download {}: {}", what, failure.text);
}

std::expected<std::string, DownloadFailure> download_body(const std::string& url,
                                                          std::chrono::milliseconds timeout,
                                                          std::size_t max_body_bytes) {
    platform::HttpRequest request;
    request.url = url;
    request.timeout = timeout;
    request.max_body_bytes = max_body_bytes;
    request.body_use = platform::BodyUse::OnSuccess;
    auto response = platform::http_exchange(request);
    // Status 0 means no answer arrived, so the failure carries status 0 as well.
    if (!response && response.error().status == 0)
        return std::unexpected(DownloadFailure{DownloadStage::Request, response.error().text, 0});
    // The status is judged before the body, as when the body is read after the head.
    const int status = response ? response->status : response.error().status;
    // Checked before the body failure, so a 404 whose body broke off is still a Status failure
    // carrying "404 Not Found".
    if (!is_success(status))
        return std::unexpected(
            DownloadFailure{DownloadStage::Status, http_status_text(status), status});
    if (!response)
        return std::unexpected(DownloadFailure{DownloadStage::Body, response.error().text, status});
    return std::move(response->body);
}

}  // namespace kp
