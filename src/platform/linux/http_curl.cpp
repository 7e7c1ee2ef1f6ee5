// Blocking HTTP client on libcurl. Redirects are followed here, not by libcurl, so that each
// hop's scheme is checked and the API key never reaches another origin.
#include <curl/curl.h>

#include <fmt/format.h>
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>

#include "platform/http.hpp"

namespace kp::platform {

namespace {
// Counts followed redirects, not requests: at hop 10 a further redirect fails, so one exchange
// makes at most 11 requests.
constexpr int kMaxRedirects = 10;

// std::call_once runs libcurl's process-wide setup once, even when several threads enter
// http_exchange together.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct UrlParts {
    std::string scheme;
    std::string host;
    std::string port;
};

// Scheme, host and port of an absolute URL, lower-cased; none when libcurl cannot parse it.
std::optional<UrlParts> url_parts(const std::string& url) {
    // A fresh URL handle per call; if it cannot be allocated, the URL counts as unparsable.
    CURLU* u = curl_url();
    if (!u) return std::nullopt;
    std::optional<UrlParts> out;
    // Only absolute URLs with a scheme are accepted.
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
        char *scheme = nullptr, *host = nullptr, *port = nullptr;
        if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK) {
            UrlParts p;
            p.scheme = scheme;
            // A URL without a host leaves host empty instead of failing the parse.
            if (curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) p.host = host;
            if (curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK)
                p.port = port;
            for (auto* s : {&p.scheme, &p.host})
                std::transform(s->begin(), s->end(), s->begin(),
                               [](unsigned char c) { return std::tolower(c); });
            out = std::move(p);
        }
        // curl_free does nothing on a null pointer, so all three are freed whichever gets
        // succeeded.
        curl_free(scheme);
        curl_free(host);
        curl_free(port);
    }
    curl_url_cleanup(u);
    return out;
}

// A Location value resolved against the URL it came from; empty when it cannot be.
std::string resolve_reference(const std::string& base, const std::string& reference) {
    CURLU* u = curl_url();
    if (!u) return {};
    std::string out;
    char* full = nullptr;
    if (curl_url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
        curl_url_set(u, CURLUPART_URL, reference.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_URL, &full, 0) == CURLUE_OK)
        out = full;
    curl_free(full);
    curl_url_cleanup(u);
    return out;
}

// Decides whether sensitive headers go on a hop: every part must match exactly.
bool same_origin(const UrlParts& a, const UrlParts& b) {
    return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

// Other 3xx codes, such as 300 or 304, are returned to the caller as ordinary responses.
bool is_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Per-hop state shared by on_header and on_body through libcurl's user pointer; http_exchange
// makes a new one for each hop.
struct Transfer {
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    // The body never grows past this many bytes; the first chunk that would exceed it aborts the
    // transfer.
    std::size_t cap = 0;
    bool over_cap = false;
    // Decides at the end of each final head whether its body is read.
    BodyUse body_use = BodyUse::Always;
    bool follow_redirects = true;
    // Status of the latest status line; it is 0 until one is parsed, or when the line has no
    // space.
    long head_status = 0;
    // Set only when on_header aborts on purpose, so perform_one can tell that write error from a
    // real one.
    bool stopped_after_head = false;
};

// Runs at the end of a final head and sees only that head's headers. For example, a 404 with
// OnSuccess gives false, and a followed 302 with Location gives false even with Always.
bool body_wanted(const Transfer& t) {
    // A redirect that is followed has no body anyone reads.
    const bool has_location = std::any_of(t.headers.begin(), t.headers.end(),
                                          [](const auto& h) { return h.first == "location"; });
    if (t.follow_redirects && is_redirect(t.head_status) && has_location) return false;
    switch (t.body_use) {
        case BodyUse::Always:
            return true;
        case BodyUse::OnSuccess:
            return t.head_status >= 200 && t.head_status <= 299;
        case BodyUse::Never:
            break;
    }
    // Reached for Never and for any value outside the enum.
    return false;
}

// libcurl's write callback: returning anything but n makes curl_easy_perform fail with
// CURLE_WRITE_ERROR. With cap 1000, 900 bytes held and a 200-byte chunk, 1100 exceeds the cap, so
// nothing is appended.
size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    if (t->body.size() + n > t->cap) {
        t->over_cap = true;
        return 0;  // aborts the transfer
    }
    t->body.append(data, n);
    return n;
}

// Called once per header line, with its line ending included, and once for the empty line that
// closes each head.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    std::string line(data, n);
    // A new status line (after a 100 Continue) starts a new header block.
    if (line.rfind("HTTP/", 0) == 0) {
        t->headers.clear();
        const auto space = line.find(' ');
        // "HTTP/1.1 204 No Content" yields atol("204 No Content"), which is 204.
        t->head_status = space == std::string::npos ? 0 : std::atol(line.c_str() + space + 1);
        return n;
    }
    if (line == "\r\n" || line == "\n") {
        // The end of a head; an informational one is followed by another.
        if (t->head_status >= 200 && !body_wanted(*t)) {
            t->stopped_after_head = true;
            return 0;  // ends the transfer here, before any body
        }
        return n;
    }
    auto colon = line.find(':');
    // Lines without a colon, such as folded continuations, are ignored.
    if (colon == std::string::npos) return n;
    std::string name = line.substr(0, colon);
    // Names are lower-cased so that body_wanted and perform_one can match "location" however the
    // server spells it.
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    std::string value = line.substr(colon + 1);
    auto not_space = [](unsigned char c) { return !std::isspace(c); };
    // Trims both ends, so ": text/html\r\n" becomes "text/html", with the CRLF removed too.
    value.erase(value.begin(), std::find_if(value.begin(), value.end(), not_space));
    value.erase(std::find_if(value.rbegin(), value.rend(), not_space).base(), value.end());
    t->headers.emplace_back(std::move(name), std::move(value));
    return n;
}

struct Hop {
    long status = 0;
    std::string redirect_url;
};

// Only the text is set; status and headers keep their defaults.
std::unexpected<HttpFailure> failure(std::string text) {
    HttpFailure f;
    f.text = std::move(text);
    return std::unexpected(std::move(f));
}

// Makes one request on its own easy handle and follows no redirect; a Location header comes back
// resolved in Hop.redirect_url.
std::expected<Hop, HttpFailure> perform_one(
    const HttpRequest& req, const std::string& method, const std::string& url, bool send_body,
    bool send_sensitive, std::optional<std::chrono::steady_clock::time_point> deadline,
    Transfer& transfer) {
    CURL* h = curl_easy_init();
    if (!h) return failure("could not create an HTTP client");
    char err[CURL_ERROR_SIZE] = {0};
    curl_slist* headers = nullptr;
    for (const auto& hd : req.headers) {
        // send_sensitive is false on hops whose origin differs from the first URL's.
        if (hd.sensitive && !send_sensitive) continue;
        // libcurl drops "Name:" without a value; "Name;" is its way to send an empty one.
        std::string line = hd.value.empty() ? hd.name + ";" : hd.name + ": " + hd.value;
        headers = curl_slist_append(headers, line.c_str());
    }
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // Only http and https may be spoken. Automatic following is off so that every hop passes
    // through http_exchange's checks.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // Without NOSIGNAL, libcurl's timeouts may use signals, which multithreaded programs cannot
    // share.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, err);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    // An empty string accepts every encoding libcurl supports and decodes it before on_body, so
    // the cap counts decoded bytes.
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
#ifdef KP_TEST_HOOKS
    // Tests trust the authority they made for their own HTTPS servers.
    if (const char* ca = std::getenv("KP_TEST_CA_FILE"); ca && *ca)
        curl_easy_setopt(h, CURLOPT_CAINFO, ca);
#endif
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
    // HEAD uses NOBODY so libcurl does not wait for a body; any other method is sent as a custom
    // request line.
    if (method == "GET") {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    // POSTFIELDS keeps a pointer instead of a copy, and req outlives curl_easy_perform here.
    // send_body is false after a switch to GET.
    if (send_body && req.body) {
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body->data());
    }
    // One deadline spans all hops: out of 5000 ms, if 4200 are spent, the next hop gets 800. A
    // past deadline gives 1 ms, because 0 would mean no timeout to libcurl.
    if (deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        *deadline - std::chrono::steady_clock::now())
                        .count();
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(left, 1)));
    }
    CURLcode rc = curl_easy_perform(h);
    std::expected<Hop, HttpFailure> out = Hop{};
    // The write error caused by stopping after the head is the intended ending, not a failure.
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && transfer.stopped_after_head)) {
        // A status means the head arrived and the body broke off.
        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        HttpFailure f;
        // The size-limit text takes precedence, since libcurl would only report a write error.
        f.text =
            transfer.over_cap
                ? fmt::format("response body exceeds the limit of {} bytes", req.max_body_bytes)
                : (err[0] ? std::string(err) : std::string(curl_easy_strerror(rc)));
        f.status = static_cast<int>(status);
        // Headers are passed on only when a head actually arrived.
        if (status != 0) f.headers = std::move(transfer.headers);
        out = std::unexpected(std::move(f));
    } else {
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &out->status);
        // The Location is resolved against this hop's URL; with several, the last one wins, and an
        // unresolvable one leaves the field empty.
        for (const auto& [name, value] : transfer.headers)
            if (name == "location") out->redirect_url = resolve_reference(url, value);
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(h);
    return out;
}
}  // namespace

// Validates the first URL, then runs one perform_one per hop until a response is final. Each
// redirect target is checked for scheme and downgrade, with the method rewritten where needed,
// before it becomes the next hop.
std::expected<HttpResponse, HttpFailure> http_exchange(const HttpRequest& req) {
    global_init();
    // The origin stays fixed to the first URL for every hop's sensitive-header decision.
    auto origin = url_parts(req.url);
    if (!origin) return failure(fmt::format("invalid URL: {}", req.url));
    if (origin->scheme != "http" && origin->scheme != "https")
        return failure(fmt::format("URL scheme is not allowed: {}", origin->scheme));

    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (req.timeout) deadline = std::chrono::steady_clock::now() + *req.timeout;

    std::string url = req.url;
    std::string method = req.method;
    // Once cleared by a method switch, send_body stays false for all later hops.
    bool send_body = true;
    UrlParts current = *origin;
    for (int hop = 0;; ++hop) {
        Transfer transfer;
        transfer.cap = req.max_body_bytes;
        transfer.body_use = req.body_use;
        transfer.follow_redirects = req.follow_redirects;
        // A redirect back to the first origin sends the sensitive headers again.
        auto result = perform_one(req, method, url, send_body, same_origin(current, *origin),
                                  deadline, transfer);
        if (!result) return std::unexpected(std::move(result.error()));
        const long status = result->status;
        // A redirect without a usable Location is returned as final; its body was read, since
        // body_wanted only skips it when a Location exists.
        if (!req.follow_redirects || !is_redirect(status) || result->redirect_url.empty()) {
            HttpResponse resp;
            resp.status = static_cast<int>(status);
            resp.body = std::move(transfer.body);
            resp.headers = std::move(transfer.headers);
            // final_url is the URL of the last hop, not req.url.
            resp.final_url = url;
            return resp;
        }
        if (hop + 1 > kMaxRedirects) return failure("too many redirects");
        auto next = url_parts(result->redirect_url);
        if (!next || (next->scheme != "http" && next->scheme != "https"))
            return failure(fmt::format("redirect to a URL that is not http or https: {}",
                                       result->redirect_url));
        // Only https to http is refused; http to https is allowed.
        if (current.scheme == "https" && next->scheme == "http")
            return failure(
                fmt::format("redirect from https to http refused: {}", result->redirect_url));
        // As browsers do: 303, and 301/302 after a POST, continue as a GET without body.
        if (status == 303 || ((status == 301 || status == 302) && method == "POST")) {
            method = "GET";
            send_body = false;
        }
        url = result->redirect_url;
        current = *next;
    }
}

Result<HttpResponse> http_send(const HttpRequest& req) {
    auto r = http_exchange(req);
    // Only the text of a failure survives; its status and headers are dropped.
    if (!r) return fail(std::move(r.error().text));
    return std::move(*r);
}

}  // namespace kp::platform
