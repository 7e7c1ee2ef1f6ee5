#pragma once
// A GET whose body is wanted whole: which step failed decides the caller's wording. This room
// stands below printer, render and service, which all download through it.
#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace kp {

enum class DownloadStage {
    Request,  // no answer: text is the client's description
    Status,   // answered outside 200-299: text is the status ("404 Not Found")
    Body,     // answered, but the body broke off: text is the client's description
};

struct DownloadFailure {
    DownloadStage stage;
    std::string text;
    int status;  // the answer's status; 0 when none arrived
};

// "Failed to download PDF: ...", "Failed to download PDF: HTTP 404 Not Found",
// "Failed to read PDF bytes: ..." for what = "PDF".
std::string download_failure_text(const DownloadFailure& failure, std::string_view what);

// The body may be at most max_body_bytes long; a longer one is a Body failure.
std::expected<std::string, DownloadFailure> download_body(
    const std::string& url, std::chrono::milliseconds timeout,
    std::size_t max_body_bytes = std::size_t{64} << 20);

}  // namespace kp
