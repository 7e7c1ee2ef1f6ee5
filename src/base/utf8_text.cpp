/*
 * Measures, cuts, trims and lower-cases UTF-8 text, counting one scalar per byte that is not a
 * continuation byte (10xxxxxx). decode_at supplies the values that trimming tests against the
 * White_Space list, and lower-casing goes through ICU.
 */
#include "base/utf8_text.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace kp::utf8 {

namespace {
bool is_continuation(unsigned char c) {
    return (c & 0xC0) == 0x80;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Decodes the scalar starting at `pos`; `len` receives its byte length (1 for a stray byte).
char32_t decode_at(std::string_view s, std::size_t pos, std::size_t& len) {
    unsigned char c = static_cast<unsigned char>(s[pos]);
    // The high bits of the lead byte give the length. Continuation bytes are not checked, and a
    // sequence that runs past the end is taken as a single byte.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    if (pos + n > s.size()) n = 1;
    char32_t v = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < n; ++k)
        v = (v << 6) | (static_cast<unsigned char>(s[pos + k]) & 0x3F);
    len = n;
    return v;
}
}  // namespace

std::size_t scalar_count(std::string_view text) {
    std::size_t n = 0;
    for (char c : text)
        if (!is_continuation(static_cast<unsigned char>(c))) ++n;
    return n;
}

std::string_view first_scalars(std::string_view text, std::size_t count) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (is_continuation(static_cast<unsigned char>(text[i]))) continue;
        // Cuts at the lead byte of scalar count + 1: first_scalars("héllo", 2) returns "hé", which
        // is three bytes.
        if (seen == count) return text.substr(0, i);
        ++seen;
    }
    return text;
}

std::string_view trim_unicode_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t len = 1;
        if (!is_white_space(decode_at(text, begin, len))) break;
        begin += len;
    }
    std::size_t end = text.size();
    while (end > begin) {
        std::size_t start = end - 1;
        while (start > begin && is_continuation(static_cast<unsigned char>(text[start]))) --start;
        std::size_t len = 1;
        char32_t c = decode_at(text, start, len);
        if (start + len != end || !is_white_space(c)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

std::string to_lower(std::string_view text) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    // The root locale gives language-neutral mappings, with no Turkish or Lithuanian rules.
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

}  // namespace kp::utf8
