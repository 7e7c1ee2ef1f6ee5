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
    std::string value;       // an empty value is sent as an empty header, not left out
    bool sensitive = false;  // e.g. the API key: never sent to another origin
};

// Which answers' bodies are read. An unread body costs nothing: the exchange ends with the
// head, so a body that never comes cannot hold the caller until the time limit.
enum class BodyUse {
    Always,
    OnSuccess,  // only of a 2xx answer
    Never,
};

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::vector<HttpHeader> headers;
    std::optional<std::string> body;  // sent as is; set a content-type header for JSON
    std::optional<std::chrono::milliseconds> timeout;  // total; none waits without limit
    bool follow_redirects = true;
    std::size_t max_body_bytes = std::size_t{64} << 20;
    BodyUse body_use = BodyUse::Always;
};

struct HttpResponse {
    int status = 0;
    std::string body;                                          // empty when body_use left it unread
    std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
    std::string final_url;
};

// Why an exchange failed. A non-zero status means the answer's head arrived and its body
// could not be read to its end (time limit, broken connection, size cap).
struct HttpFailure {
    std::string text;
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers = {};  // of that head, lower-cased
};

std::expected<HttpResponse, HttpFailure> http_exchange(const HttpRequest& request);

// The same with only the error text (connection, timeout, refused URL, size cap).
Result<HttpResponse> http_send(const HttpRequest& request);

}  // namespace kp::platform
