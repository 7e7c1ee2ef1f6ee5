#pragma once
// What every request to the restaurant's job service shares: the base address, the key header
// and the fixed user-agent. Each request gets a new client; nothing is retried.
#include <chrono>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "platform/http.hpp"

namespace kp {

inline constexpr std::string_view kJobServiceKeyHeader = "X-KORVANA-KEY";
inline constexpr std::string_view kJobServiceUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/124.0.0.0 Safari/537.36";

// The domain less all its trailing "/" characters; nothing else is trimmed.
std::string job_service_base(std::string_view domain_url);

// A request carrying the key header (never sent to another origin) and the user-agent, in that
// order, with a limit for the whole exchange. A key that cannot travel in a header (control
// characters) is refused before anything is sent.
Result<platform::HttpRequest> job_service_request(std::string method, std::string url,
                                                  std::string_view key,
                                                  std::chrono::milliseconds timeout);

}  // namespace kp
