/*
 * Helpers for the job service: base-URL cleanup, request building with the key header and answer
 * cap, and decoding answers to UTF-8 by the content type's charset through ICU, falling back to
 * lossy UTF-8. read_job_service_answer chains them: it classifies an exchange failure, decodes the
 * body, drops a byte order mark and keeps the headers.
 */
#include "job_service/job_service.hpp"

#include <unicode/ucnv.h>
#include <unicode/unistr.h>

#include <fmt/format.h>
#include <optional>

#include "base/utf8_check.hpp"
#include "base/utf8_text.hpp"

namespace kp {

namespace {
// Only A-Z change; bytes of multibyte UTF-8 sequences pass unchanged.
std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
}

// Trims only spaces and tabs.
std::string_view trim_ascii(std::string_view s) {
    auto space = [](char c) { return c == ' ' || c == '\t'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

// The charset parameter of a content type, lower-cased; empty when it names none.
std::string charset_of(std::string_view content_type) {
    // Scans each parameter after a ';'. Example: "text/html; Charset=\"ISO-8859-1\"" gives
    // "iso-8859-1"; parameters without '=' are skipped, and the first charset parameter wins.
    std::size_t pos = 0;
    while ((pos = content_type.find(';', pos)) != std::string_view::npos) {
        ++pos;
        std::string_view param = content_type.substr(pos);
        param = trim_ascii(param.substr(0, param.find(';')));
        auto eq = param.find('=');
        if (eq == std::string_view::npos) continue;
        if (lower_ascii(trim_ascii(param.substr(0, eq))) != "charset") continue;
        std::string_view value = trim_ascii(param.substr(eq + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        return lower_ascii(value);
    }
    return {};
}

// Converts with ICU; none when ICU has no converter of that name.
std::optional<std::string> convert_to_utf8(std::string_view body, const std::string& charset) {
    UErrorCode status = U_ZERO_ERROR;
    UConverter* conv = ucnv_open(charset.c_str(), &status);
    // A failed open yields none, so decode_body_text falls back to lossy UTF-8.
    if (U_FAILURE(status) || !conv) return std::nullopt;
    icu::UnicodeString u(body.data(), static_cast<int32_t>(body.size()), conv, status);
    // The converter can be closed here because the UnicodeString already holds the converted text.
    ucnv_close(conv);
    if (U_FAILURE(status)) return std::nullopt;
    std::string out;
    u.toUTF8String(out);
    return out;
}
}  // namespace

// Strips only trailing slashes: "host//" becomes "host".
std::string job_service_base(std::string_view domain_url) {
    while (!domain_url.empty() && domain_url.back() == '/') domain_url.remove_suffix(1);
    return std::string(domain_url);
}

std::string normalize_domain(std::string_view domain_url) {
    return job_service_base(utf8::trim_unicode_space(domain_url));
}

Result<platform::HttpRequest> job_service_request(std::string method, std::string url,
                                                  std::string_view key,
                                                  std::chrono::milliseconds timeout) {
    // Control bytes other than tab, and DEL, fail the request before it is built; bytes 0x80 and
    // above pass.
    for (unsigned char c : key)
        if ((c < 0x20 && c != '\t') || c == 0x7f)
            return fail("builder error: failed to parse header value");
    platform::HttpRequest request;
    request.method = std::move(method);
    request.url = std::move(url);
    request.headers.push_back({std::string(kJobServiceKeyHeader), std::string(key), true});
    request.headers.push_back({"user-agent", std::string(kJobServiceUserAgent)});
    request.timeout = timeout;
    request.max_body_bytes = kJobServiceAnswerCap;
    return request;
}

std::string decode_body_text(std::string_view body, std::string_view content_type) {
    std::string charset = charset_of(content_type);
    // With no charset or a declared UTF-8 one, valid bytes pass through unchanged and invalid ones
    // go straight to lossy UTF-8; any other charset is converted by ICU or, failing that, also
    // made lossy.
    const bool utf8 = charset.empty() || charset == "utf-8" || charset == "utf8";
    if (utf8 && is_valid_utf8(body)) return std::string(body);
    if (!utf8)
        if (auto converted = convert_to_utf8(body, charset)) return std::move(*converted);
    return utf8_lossy(body);
}

std::string_view without_byte_order_mark(std::string_view text) {
    constexpr std::string_view kMark = "\xEF\xBB\xBF";
    if (text.starts_with(kMark)) text.remove_prefix(kMark.size());
    return text;
}

// An exact, case-sensitive name match where the first match wins; an absent header and an empty
// value both give "".
std::string header_value(const HttpHeaders& headers, std::string_view name) {
    for (const auto& [k, v] : headers)
        if (k == name) return v;
    return {};
}

Result<JobServiceAnswer> read_job_service_answer(
    std::expected<platform::HttpResponse, platform::HttpFailure> exchange) {
    // Status 0 means no answer, so the client's text is returned alone; a nonzero status means the
    // body failed after the head, and the status joins the message.
    if (!exchange && exchange.error().status == 0) return fail(std::move(exchange.error().text));
    if (!exchange)
        return fail(fmt::format("error reading response body (status {}): {}",
                                exchange.error().status, exchange.error().text));
    JobServiceAnswer answer;
    answer.status = exchange->status;
    std::string text =
        decode_body_text(exchange->body, header_value(exchange->headers, "content-type"));
    const std::string_view kept = without_byte_order_mark(text);
    // The decoded text is moved when no mark was removed, and only the remainder is copied
    // otherwise.
    answer.text = kept.size() == text.size() ? std::move(text) : std::string(kept);
    answer.headers = std::move(exchange->headers);
    return answer;
}

}  // namespace kp
