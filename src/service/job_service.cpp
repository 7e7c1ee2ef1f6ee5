/*
 * Builds what every job-service call shares. One function gives the base address with its trailing
 * slashes removed. The other gives a request preset with the key header, the user-agent and a
 * timeout. A key holding control characters is refused before any request exists.
 */
#include "service/job_service.hpp"

namespace kp {

std::string job_service_base(std::string_view domain_url) {
    while (!domain_url.empty() && domain_url.back() == '/') domain_url.remove_suffix(1);
    return std::string(domain_url);
}

Result<platform::HttpRequest> job_service_request(std::string method, std::string url,
                                                  std::string_view key,
                                                  std::chrono::milliseconds timeout) {
    // Tab is let through; every other byte below 0x20, and 0x7f, ends the build with an error.
    for (unsigned char c : key)
        if ((c < 0x20 && c != '\t') || c == 0x7f)
            return fail("builder error: failed to parse header value");
    platform::HttpRequest request;
    request.method = std::move(method);
    request.url = std::move(url);
    request.headers.push_back({std::string(kJobServiceKeyHeader), std::string(key), true});
    request.headers.push_back({"user-agent", std::string(kJobServiceUserAgent)});
    request.timeout = timeout;
    return request;
}

}  // namespace kp
