#pragma once
// What every request to the restaurant's job service shares: the base address, the key header
// and the fixed user-agent. Each request gets a new client; nothing is retried.
#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "platform/http.hpp"

namespace kp {

inline constexpr std::string_view kJobServiceKeyHeader = "X-KORVANA-KEY";
inline constexpr std::string_view kJobServiceUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/124.0.0.0 Safari/537.36";

// The most of a job-service answer's body that is read. Real answers are a few kilobytes; this
// leaves room for jobs that carry their content inline, as large as job content may be when
// downloaded (64 MiB), while bounding what one poll holds in memory.
inline constexpr std::size_t kJobServiceAnswerCap = std::size_t{64} << 20;

// The domain less all its trailing "/" characters; nothing else is trimmed.
std::string job_service_base(std::string_view domain_url);
// The domain without white space at either end, then without every trailing '/'.
std::string normalize_domain(std::string_view domain_url);

// A request carrying the key header (never sent to another origin; an empty key is sent as an
// empty header) and the user-agent, in that order, with a limit for the whole exchange and the
// answer cap. A key that cannot travel in a header (control characters) is refused before
// anything is sent.
Result<platform::HttpRequest> job_service_request(std::string method, std::string url,
                                                  std::string_view key,
                                                  std::chrono::milliseconds timeout);

// The body as text in the character set its content type names (UTF-8 when none or unknown);
// bytes that do not decode become U+FFFD.
std::string decode_body_text(std::string_view body, std::string_view content_type);

// The text less one UTF-8 byte-order mark at its start: some services write one before JSON.
std::string_view without_byte_order_mark(std::string_view text);

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// The value of the first header of that (lower-case) name; empty when there is none.
std::string header_value(const HttpHeaders& headers, std::string_view name);

struct JobServiceAnswer {
    int status = 0;
    std::string text;  // decoded as decode_body_text does, without a byte-order mark
    HttpHeaders headers;
};

// A job-service answer whose body is used. An answer whose body did not arrive whole (the time
// limit ran out after the head, the connection broke, the body is above the cap) is an error
// like no answer at all, never an answer with an empty body.
Result<JobServiceAnswer> read_job_service_answer(
    std::expected<platform::HttpResponse, platform::HttpFailure> exchange);

}  // namespace kp
