#pragma once
// Blocking HTTP client (libcurl on Linux). A new handle per request; nothing is retried.
// Only http and https are spoken, redirects included (at most 10); a redirect from https to
// http is refused; headers marked sensitive are dropped on a redirect to another origin.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace kp::platform {

struct HttpHeader {
    std::string name;
    std::string value;
    bool sensitive = false;  // e.g. the API key: never sent to another origin
};

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::vector<HttpHeader> headers;
    std::optional<std::string> body;  // sent as is; set a content-type header for JSON
    std::optional<std::chrono::milliseconds> timeout;  // total; none waits without limit
    bool follow_redirects = true;
    std::size_t max_body_bytes = std::size_t{64} << 20;
};

struct HttpResponse {
    int status = 0;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
    std::string final_url;
};

// Why an exchange failed. A non-zero status means the answer's head arrived and its body
// could not be read to its end (time limit, broken connection, size cap).
struct HttpFailure {
    std::string text;
    int status = 0;
};

std::expected<HttpResponse, HttpFailure> http_exchange(const HttpRequest& request);

// The same with only the error text (connection, timeout, refused URL, size cap).
Result<HttpResponse> http_send(const HttpRequest& request);

}  // namespace kp::platform
