/*
 * Reads JSON text by index over a string_view, producing nlohmann::json values or skipping them.
 * Errors carry a message plus a line counted from 1 and a column measured as the offset from that
 * line's start; a line of 0 means not yet placed. Typed readers call read_string, read_bool or
 * read_null, and on a mismatch invalid_type reads the scalar found to describe it. read_any builds
 * values recursively through nested, while skip_value walks past a value with its own bracket
 * stack. Object and array walks share a JsonMemberCursor whose first flag decides whether a comma
 * must come before the next item.
 */
#include "base/json_text.hpp"

#include <fmt/format.h>
#include <charconv>
#include <cstdio>
#include <limits>

#include "base/json_describe.hpp"
#include "base/utf8_check.hpp"

namespace kp {

using namespace json_messages;

namespace {

bool is_digit(unsigned char c) {
    return c >= '0' && c <= '9';
}

// -1 marks a character that is not a hex digit.
int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// These characters end a fast scan run inside a string: the closing quote, a backslash, or a raw
// control character, which JSON forbids unescaped.
bool is_string_stop(unsigned char c) {
    return c == '"' || c == '\\' || c < 0x20;
}

}  // namespace

std::string JsonTextError::text() const {
    if (line == 0) return message;
    return fmt::format("{} at line {} column {}", message, line, column);
}

JsonTextReader::Position JsonTextReader::position_of(std::size_t index) const {
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < index; ++i) {
        if (text_[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return {line, index - line_start};
}

JsonTextError JsonTextReader::error_at(std::size_t index, std::string_view message) const {
    const Position p = position_of(index);
    return JsonTextError{std::string(message), p.line, p.column};
}

JsonTextError JsonTextReader::error(std::string_view message) const {
    return error_at(index_, message);
}

// Places the error one past the current index, clamped to the text's end. A peeked but unread
// character is thus reported with its column counted from 1: an unexpected "x" at the start of the
// text is column 1.
JsonTextError JsonTextReader::peek_error(std::string_view message) const {
    return error_at(std::min(text_.size(), index_ + 1), message);
}

// An error that already has a position is kept; an unplaced one gets the current index.
JsonTextError JsonTextReader::placed(JsonTextError e) const {
    if (e.line != 0) return e;
    return error(e.message);
}

std::optional<unsigned char> JsonTextReader::peek() const {
    if (index_ < text_.size()) return static_cast<unsigned char>(text_[index_]);
    return std::nullopt;
}

// Skips only the four JSON whitespace characters, consuming them, and returns the next character
// without consuming it.
std::optional<unsigned char> JsonTextReader::peek_value_start() {
    while (index_ < text_.size()) {
        const unsigned char c = text_[index_];
        if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return c;
        ++index_;
    }
    return std::nullopt;
}

// Each nesting level uses one unit of remaining_depth_; the level that brings it to zero fails
// with kRecursionLimit.
JsonTextStatus JsonTextReader::enter_nested() {
    if (--remaining_depth_ == 0) return std::unexpected(peek_error(kRecursionLimit));
    return {};
}

// Matches the rest of a literal after its first letter was eaten. Running out reads as end of
// value and any other character as a bad identifier: "nul" at the end fails with kEofValue, "nulx"
// with kExpectedIdent.
JsonTextStatus JsonTextReader::parse_ident(std::string_view rest) {
    for (char expected : rest) {
        if (index_ >= text_.size()) return std::unexpected(error(kEofValue));
        const char c = text_[index_++];
        if (c != expected) return std::unexpected(error(kExpectedIdent));
    }
    return {};
}

// Returns an empty optional at "}" and leaves the brace for end_object; otherwise it consumes and
// returns the next name. A "}" right after a comma is a trailing comma. A comma before the first
// member falls through to the key check, so "{,}" fails with kKeyMustBeAString. A missing comma
// between members fails with kExpectedObjectCommaOrEnd.
JsonTextResult<std::optional<std::string>> JsonTextReader::next_member_name(
    JsonMemberCursor& cursor) {
    auto peek = peek_value_start();
    if (!peek) return std::unexpected(peek_error(kEofObject));
    if (*peek == '}') return std::optional<std::string>{};
    if (*peek == ',' && !cursor.first) {
        eat();
        peek = peek_value_start();
    } else if (cursor.first) {
        cursor.first = false;
    } else {
        return std::unexpected(peek_error(kExpectedObjectCommaOrEnd));
    }
    if (!peek) return std::unexpected(peek_error(kEofValue));
    if (*peek == '"') {
        eat();
        std::string name;
        if (auto s = parse_string_body(name); !s) return std::unexpected(s.error());
        return std::optional<std::string>(std::move(name));
    }
    if (*peek == '}') return std::unexpected(peek_error(kTrailingComma));
    return std::unexpected(peek_error(kKeyMustBeAString));
}

// Consumes the ":" between a member name and its value, after any whitespace.
JsonTextStatus JsonTextReader::expect_colon() {
    auto peek = peek_value_start();
    if (!peek) return std::unexpected(peek_error(kEofObject));
    if (*peek != ':') return std::unexpected(peek_error(kExpectedColon));
    eat();
    return {};
}

// Array form of the same comma rules. It returns false at "]" without consuming it, and true when
// an element follows, which is left unread for the caller. "[1,]" fails here as a trailing comma.
JsonTextResult<bool> JsonTextReader::next_element(JsonMemberCursor& cursor) {
    auto peek = peek_value_start();
    if (!peek) return std::unexpected(peek_error(kEofList));
    if (*peek == ']') return false;
    if (*peek == ',' && !cursor.first) {
        eat();
        peek = peek_value_start();
    } else if (cursor.first) {
        cursor.first = false;
    } else {
        return std::unexpected(peek_error(kExpectedListCommaOrEnd));
    }
    if (!peek) return std::unexpected(peek_error(kEofValue));
    if (*peek == ']') return std::unexpected(peek_error(kTrailingComma));
    return true;
}

// Consumes the closing "}". A comma in its place is reported as a trailing comma, anything else as
// trailing characters.
JsonTextStatus JsonTextReader::end_object() {
    auto peek = peek_value_start();
    if (!peek) return std::unexpected(peek_error(kEofObject));
    if (*peek == '}') {
        eat();
        return {};
    }
    if (*peek == ',') return std::unexpected(peek_error(kTrailingComma));
    return std::unexpected(peek_error(kTrailingCharacters));
}

// A comma here is consumed, and only counts as a trailing comma when "]" follows it. Otherwise the
// error is trailing characters, placed after the comma and its whitespace.
JsonTextStatus JsonTextReader::end_array() {
    auto peek = peek_value_start();
    if (!peek) return std::unexpected(peek_error(kEofList));
    if (*peek == ']') {
        eat();
        return {};
    }
    if (*peek == ',') {
        eat();
        auto after = peek_value_start();
        if (after && *after == ']') return std::unexpected(peek_error(kTrailingComma));
    }
    return std::unexpected(peek_error(kTrailingCharacters));
}

// Only whitespace may follow the top-level value.
JsonTextStatus JsonTextReader::end_of_text() {
    if (peek_value_start()) return std::unexpected(peek_error(kTrailingCharacters));
    return {};
}

// Strings.

JsonTextResult<std::uint16_t> JsonTextReader::decode_hex_escape() {
    // With fewer than four characters left, index_ moves to the end, so the error sits at the end
    // of the text.
    if (index_ + 4 > text_.size()) {
        index_ = text_.size();
        return std::unexpected(error(kEofString));
    }
    std::uint16_t n = 0;
    for (int k = 0; k < 4; ++k) {
        const int v = hex_value(static_cast<unsigned char>(text_[index_++]));
        if (v < 0) return std::unexpected(error(kInvalidEscape));
        n = static_cast<std::uint16_t>((n << 4) | v);
    }
    return n;
}

// Called with index_ just past the backslash; the decoded character is appended to out.
JsonTextStatus JsonTextReader::parse_escape(std::string& out) {
    if (index_ >= text_.size()) return std::unexpected(error(kEofString));
    const char c = text_[index_++];
    switch (c) {
        case '"':
            out += '"';
            return {};
        case '\\':
            out += '\\';
            return {};
        case '/':
            out += '/';
            return {};
        case 'b':
            out += '\b';
            return {};
        case 'f':
            out += '\f';
            return {};
        case 'n':
            out += '\n';
            return {};
        case 'r':
            out += '\r';
            return {};
        case 't':
            out += '\t';
            return {};
        case 'u':
            break;
        default:
            return std::unexpected(error(kInvalidEscape));
    }
    auto n1 = decode_hex_escape();
    if (!n1) return std::unexpected(n1.error());
    // A trailing surrogate (DC00..DFFF) cannot start a pair and gets the same lone-surrogate
    // message.
    if (*n1 >= 0xDC00 && *n1 <= 0xDFFF) return std::unexpected(error(kLoneLeadingSurrogate));
    // Any code unit outside both surrogate ranges is a whole character, appended as UTF-8.
    if (*n1 < 0xD800 || *n1 > 0xDBFF) {
        append_utf8(out, *n1);
        return {};
    }
    // A leading surrogate must be followed by an escaped trailing one.
    for (char expected : {'\\', 'u'}) {
        if (index_ >= text_.size()) return std::unexpected(error(kEofString));
        const bool match = text_[index_] == expected;
        ++index_;
        if (!match) return std::unexpected(error(kUnexpectedEndOfHexEscape));
    }
    auto n2 = decode_hex_escape();
    if (!n2) return std::unexpected(n2.error());
    if (*n2 < 0xDC00 || *n2 > 0xDFFF) return std::unexpected(error(kLoneLeadingSurrogate));
    append_utf8(out, ((static_cast<std::uint32_t>(*n1 - 0xD800) << 10) |
                      static_cast<std::uint32_t>(*n2 - 0xDC00)) +
                         0x10000);
    return {};
}

// Copies each run of plain bytes with a single append when a quote or backslash ends it; start
// marks the beginning of the current run. UTF-8 validity is checked once, on the whole decoded
// text, after the closing quote. Raw bytes and decoded escapes are therefore judged together.
JsonTextStatus JsonTextReader::parse_string_body(std::string& out) {
    std::size_t start = index_;
    for (;;) {
        while (index_ < text_.size() && !is_string_stop(static_cast<unsigned char>(text_[index_])))
            ++index_;
        if (index_ == text_.size()) return std::unexpected(error(kEofString));
        const char c = text_[index_];
        if (c == '"') {
            out.append(text_.substr(start, index_ - start));
            ++index_;
            if (!is_valid_utf8(out)) return std::unexpected(error(kInvalidCodePoint));
            return {};
        }
        if (c == '\\') {
            out.append(text_.substr(start, index_ - start));
            ++index_;
            if (auto s = parse_escape(out); !s) return s;
            start = index_;
            continue;
        }
        // For a raw control character, index_ is advanced so the error points one past it.
        ++index_;
        return std::unexpected(error(kControlCharacter));
    }
}

// Same scan as parse_string_body, but no text is built and no UTF-8 check is made; the escapes are
// still checked for form.
JsonTextStatus JsonTextReader::skip_string_body() {
    for (;;) {
        while (index_ < text_.size() && !is_string_stop(static_cast<unsigned char>(text_[index_])))
            ++index_;
        if (index_ == text_.size()) return std::unexpected(error(kEofString));
        const char c = text_[index_];
        if (c == '"') {
            ++index_;
            return {};
        }
        if (c != '\\') return std::unexpected(error(kControlCharacter));
        ++index_;
        if (index_ >= text_.size()) return std::unexpected(error(kEofString));
        switch (text_[index_++]) {
            case '"':
            case '\\':
            case '/':
            case 'b':
            case 'f':
            case 'n':
            case 'r':
            case 't':
                break;
            case 'u':
                // A skipped string is not decoded, so unpaired surrogates pass.
                if (auto n = decode_hex_escape(); !n) return std::unexpected(n.error());
                break;
            default:
                return std::unexpected(error(kInvalidEscape));
        }
    }
}

// Numbers.

JsonTextResult<nlohmann::json> JsonTextReader::parse_number(bool positive) {
    // The caller has already eaten any minus sign. The lexeme from here on is unsigned, and
    // positive applies the sign at the end.
    const std::size_t digits_start = index_;
    if (index_ >= text_.size()) return std::unexpected(error(kEofValue));
    const unsigned char first = text_[index_++];
    std::uint64_t significand = 0;
    bool too_long = false;  // more integer digits than a uint64 holds: read as a double
    bool nonzero = false;
    // Decimal position of the leading digit, for telling overflow from underflow.
    std::int64_t magnitude = 0;
    // A leading zero may not be followed by a digit: "01" fails, while "0" and "0.5" pass.
    if (first == '0') {
        if (auto p = peek(); p && is_digit(*p)) return std::unexpected(peek_error(kInvalidNumber));
    } else if (first >= '1' && first <= '9') {
        significand = first - '0';
        nonzero = true;
        magnitude = 1;
        while (auto p = peek()) {
            if (!is_digit(*p)) break;
            const unsigned digit = *p - '0';
            const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
            // Overflow is tested before multiplying. max / 10 is 1844674407370955161 and max % 10
            // is 5, so 18446744073709551615 still fits while 18446744073709551616 is too long.
            // Digits after that only raise magnitude.
            if (!too_long &&
                (significand > max / 10 || (significand == max / 10 && digit > max % 10)))
                too_long = true;
            if (!too_long) significand = significand * 10 + digit;
            ++magnitude;
            eat();
        }
    } else {
        return std::unexpected(error(kInvalidNumber));
    }
    bool is_float = too_long;
    if (auto p = peek(); p && *p == '.') {
        eat();
        is_float = true;
        bool any = false;
        while (auto d = peek()) {
            if (!is_digit(*d)) break;
            if (*d != '0') nonzero = true;
            // While the number is still all zeros, each zero after the point lowers magnitude, so
            // "0.001" ends with magnitude -2.
            if (!nonzero) --magnitude;
            any = true;
            eat();
        }
        // A point needs at least one digit after it. "1." fails as an invalid number when another
        // character follows, and as end of value at the end of the text.
        if (!any) {
            if (peek()) return std::unexpected(peek_error(kInvalidNumber));
            return std::unexpected(peek_error(kEofValue));
        }
    }
    if (auto p = peek(); p && (*p == 'e' || *p == 'E')) {
        eat();
        is_float = true;
        bool positive_exp = true;
        if (auto s = peek(); s && (*s == '+' || *s == '-')) {
            positive_exp = *s == '+';
            eat();
        }
        if (index_ >= text_.size()) return std::unexpected(error(kEofValue));
        const unsigned char e0 = text_[index_++];
        if (!is_digit(e0)) return std::unexpected(error(kInvalidNumber));
        std::int64_t exp = e0 - '0';
        while (auto d = peek()) {
            if (!is_digit(*d)) break;
            eat();
            exp = exp * 10 + (*d - '0');
            // An exponent past the int32 range ends the number early. A nonzero mantissa with a
            // positive exponent is out of range. Anything else, a zero mantissa or a negative
            // exponent, becomes a signed zero after the rest of the exponent's digits are skipped:
            // "1e-99999999999" reads as 0.0.
            if (exp > std::numeric_limits<std::int32_t>::max()) {
                if (nonzero && positive_exp) return std::unexpected(error(kNumberOutOfRange));
                while (auto rest = peek()) {
                    if (!is_digit(*rest)) break;
                    eat();
                }
                return nlohmann::json(positive ? 0.0 : -0.0);
            }
        }
        // The exponent shifts magnitude, so "12e-5" ends at 2 - 5 = -3; below, only its sign
        // matters.
        magnitude += positive_exp ? exp : -exp;
    }
    if (!is_float) {
        // Non-negative integers are stored unsigned, up to the uint64 maximum.
        if (positive) return nlohmann::json(significand);
        // "-0" is a double, and so is a negative integer below the int64 range.
        if (significand == 0) return nlohmann::json(-0.0);
        // The int64 minimum's magnitude is the int64 maximum plus 1, so "-9223372036854775808"
        // still fits. 0 - significand wraps in unsigned arithmetic and converts to the negative
        // value.
        if (significand <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1)
            return nlohmann::json(static_cast<std::int64_t>(0 - significand));
        return nlohmann::json(-static_cast<double>(significand));
    }
    const std::string_view lexeme = text_.substr(digits_start, index_ - digits_start);
    double value = 0;
    // from_chars parses the whole lexeme, fraction and exponent included. An out-of-range result
    // with a positive magnitude is an overflow and an error; with magnitude zero or below it is an
    // underflow that becomes zero. "1e400" has magnitude 401 and fails. "1e-400" has magnitude
    // -399 and reads as 0.0.
    const auto r = std::from_chars(lexeme.data(), lexeme.data() + lexeme.size(), value);
    // value - value is nonzero only for an infinity (it yields NaN), which catches an infinite
    // result that from_chars did not flag.
    const bool infinite = value - value != 0;
    if ((r.ec == std::errc::result_out_of_range && nonzero && magnitude > 0) || infinite)
        return std::unexpected(error(kNumberOutOfRange));
    if (r.ec == std::errc::result_out_of_range) value = 0;
    // Negating keeps the sign of zero, so a negative number that underflows gives -0.0.
    return nlohmann::json(positive ? value : -value);
}

// Checks the same grammar as parse_number but builds no value. At the end of the text, first is 0
// and fails as an invalid number.
JsonTextStatus JsonTextReader::skip_number() {
    const unsigned char first = index_ < text_.size() ? text_[index_++] : 0;
    if (first == '0') {
        if (auto p = peek(); p && is_digit(*p)) return std::unexpected(peek_error(kInvalidNumber));
    } else if (first >= '1' && first <= '9') {
        while (auto p = peek()) {
            if (!is_digit(*p)) break;
            eat();
        }
    } else {
        return std::unexpected(error(kInvalidNumber));
    }
    if (auto p = peek(); p && *p == '.') {
        eat();
        bool any = false;
        while (auto d = peek()) {
            if (!is_digit(*d)) break;
            any = true;
            eat();
        }
        if (!any) return std::unexpected(peek_error(kInvalidNumber));
    }
    if (auto p = peek(); p && (*p == 'e' || *p == 'E')) {
        eat();
        if (auto s = peek(); s && (*s == '+' || *s == '-')) eat();
        const unsigned char e0 = index_ < text_.size() ? text_[index_++] : 0;
        if (!is_digit(e0)) return std::unexpected(error(kInvalidNumber));
        while (auto d = peek()) {
            if (!is_digit(*d)) break;
            eat();
        }
    }
    return {};
}

// Values.

JsonTextResult<std::string> JsonTextReader::read_string(std::string_view expected) {
    // On anything but a string, invalid_type reads the value found so it can be named in the
    // error.
    auto peek = peek_value_start();
    if (!peek) return std::unexpected(peek_error(kEofValue));
    if (*peek != '"') return std::unexpected(placed(invalid_type(expected)));
    eat();
    std::string out;
    if (auto s = parse_string_body(out); !s) return std::unexpected(s.error());
    return out;
}

// A leading "t" or "f" commits to a literal, so "tru" is a syntax error, not a type error.
JsonTextResult<bool> JsonTextReader::read_bool(std::string_view expected) {
    auto peek = peek_value_start();
    if (!peek) return std::unexpected(peek_error(kEofValue));
    if (*peek == 't' || *peek == 'f') {
        eat();
        const bool value = *peek == 't';
        if (auto s = parse_ident(value ? "rue" : "alse"); !s) return std::unexpected(s.error());
        return value;
    }
    return std::unexpected(placed(invalid_type(expected)));
}

JsonTextResult<bool> JsonTextReader::read_null() {
    auto peek = peek_value_start();
    // Returns false without consuming anything when no "n" comes next, including at the end of the
    // text, so the caller can read another type. A value starting with "n" must be null.
    if (!peek || *peek != 'n') return false;
    eat();
    if (auto s = parse_ident("ull"); !s) return std::unexpected(s.error());
    return true;
}

// Consumes a scalar to describe it: with expected "a string" and found 42, the text is "invalid
// type: integer `42`, expected a string". Arrays and objects are named from their bracket without
// being read. If the scalar itself is malformed, that syntax error is returned instead. The type
// error is placed where reading stopped.
JsonTextError JsonTextReader::invalid_type(std::string_view expected) {
    nlohmann::json found;
    const unsigned char c = peek().value_or(0);
    switch (c) {
        case 'n':
        case 't':
        case 'f': {
            eat();
            const std::string_view rest = c == 'n' ? "ull" : c == 't' ? "rue" : "alse";
            if (auto s = parse_ident(rest); !s) return s.error();
            if (c != 'n') found = c == 't';
            break;
        }
        case '-': {
            eat();
            auto n = parse_number(false);
            if (!n) return n.error();
            found = std::move(*n);
            break;
        }
        case '"': {
            eat();
            std::string s;
            if (auto r = parse_string_body(s); !r) return r.error();
            found = std::move(s);
            break;
        }
        case '[':
            found = nlohmann::json::array();
            break;
        case '{':
            found = nlohmann::json::object();
            break;
        default:
            // A digit starts a number; any other character cannot start a value.
            if (!is_digit(c)) return peek_error(kExpectedValue);
            auto n = parse_number(true);
            if (!n) return n.error();
            found = std::move(*n);
    }
    return placed(JsonTextError{invalid_type_text(found, expected), 0, 0});
}

// Arrays and objects are read by lambdas passed to nested, with true for the array and false for
// the object. An error from them that has no position yet gets the current index.
JsonTextResult<nlohmann::json> JsonTextReader::read_any() {
    auto peek = peek_value_start();
    if (!peek) return std::unexpected(peek_error(kEofValue));
    JsonTextResult<nlohmann::json> value;
    switch (*peek) {
        case 'n':
        case 't':
        case 'f': {
            eat();
            const unsigned char c = *peek;
            const std::string_view rest = c == 'n' ? "ull" : c == 't' ? "rue" : "alse";
            if (auto s = parse_ident(rest); !s) return std::unexpected(s.error());
            if (c == 'n') return nlohmann::json();
            return nlohmann::json(c == 't');
        }
        case '-':
            eat();
            return parse_number(false);
        case '"': {
            eat();
            std::string s;
            if (auto r = parse_string_body(s); !r) return std::unexpected(r.error());
            return nlohmann::json(std::move(s));
        }
        case '[': {
            auto body = [this]() -> JsonTextResult<nlohmann::json> {
                nlohmann::json array = nlohmann::json::array();
                JsonMemberCursor cursor;
                for (;;) {
                    auto more = next_element(cursor);
                    if (!more) return std::unexpected(more.error());
                    if (!*more) return array;
                    auto element = read_any();
                    if (!element) return element;
                    array.push_back(std::move(*element));
                }
            };
            value = nested<nlohmann::json>(true, body);
            break;
        }
        case '{': {
            auto body = [this]() -> JsonTextResult<nlohmann::json> {
                nlohmann::json object = nlohmann::json::object();
                JsonMemberCursor cursor;
                for (;;) {
                    auto name = next_member_name(cursor);
                    if (!name) return std::unexpected(name.error());
                    if (!*name) return object;
                    if (auto colon = expect_colon(); !colon) return std::unexpected(colon.error());
                    auto member = read_any();
                    if (!member) return member;
                    // A repeated member name overwrites the earlier value, so the last one wins.
                    object[std::move(**name)] = std::move(*member);
                }
            };
            value = nested<nlohmann::json>(false, body);
            break;
        }
        default:
            if (!is_digit(*peek)) return std::unexpected(peek_error(kExpectedValue));
            return parse_number(true);
    }
    if (!value) return std::unexpected(placed(std::move(value.error())));
    return value;
}

// The innermost open container is kept in enclosing and the outer ones on open. After each value
// the loop does one of three things: it takes a comma, it closes brackets until a comma or the
// outermost close, or, right after an opening bracket, it expects the first item. "[1,[2]]" pushes
// the outer "[" on reaching the inner one, and each "]" then pops a level. A comma before "]", as
// in "[1,]", fails as kExpectedValue, because a value is read next.
JsonTextStatus JsonTextReader::skip_value() {
    // Iterative, so a skipped value may nest without limit: `open` holds the brackets.
    std::vector<char> open;
    std::optional<char> enclosing;
    for (;;) {
        auto peek = peek_value_start();
        if (!peek) return std::unexpected(peek_error(kEofValue));
        std::optional<char> frame;
        switch (*peek) {
            case 'n':
            case 't':
            case 'f': {
                eat();
                const std::string_view rest = *peek == 'n' ? "ull" : *peek == 't' ? "rue" : "alse";
                if (auto s = parse_ident(rest); !s) return s;
                break;
            }
            case '-':
                eat();
                if (auto s = skip_number(); !s) return s;
                break;
            case '"':
                eat();
                if (auto s = skip_string_body(); !s) return s;
                break;
            case '[':
            case '{':
                if (enclosing) open.push_back(*enclosing);
                enclosing.reset();
                eat();
                frame = static_cast<char>(*peek);
                break;
            default:
                if (!is_digit(*peek)) return std::unexpected(peek_error(kExpectedValue));
                if (auto s = skip_number(); !s) return s;
        }
        bool accept_comma;
        char current;
        // Just after an opening bracket no comma may come yet; the inner loop below either closes
        // an empty container or lets the first item be read.
        if (frame) {
            accept_comma = false;
            current = *frame;
        } else if (enclosing) {
            accept_comma = true;
            current = *enclosing;
            enclosing.reset();
        } else if (!open.empty()) {
            accept_comma = true;
            current = open.back();
            open.pop_back();
        } else {
            // A lone scalar at the top level is the whole value.
            return {};
        }
        for (;;) {
            auto next = peek_value_start();
            if (!next) return std::unexpected(peek_error(current == '[' ? kEofList : kEofObject));
            if (*next == ',' && accept_comma) {
                eat();
                break;
            }
            const bool closes =
                (*next == ']' && current == '[') || (*next == '}' && current == '{');
            if (!closes) {
                if (accept_comma)
                    return std::unexpected(peek_error(current == '[' ? kExpectedListCommaOrEnd
                                                                     : kExpectedObjectCommaOrEnd));
                break;
            }
            eat();
            // Closing the outermost bracket ends the value; otherwise the parent container
            // resumes, where a comma or its own close may follow.
            if (open.empty()) return {};
            current = open.back();
            open.pop_back();
            accept_comma = true;
        }
        // Inside an object each item starts with a string key and a colon; the key is checked for
        // form but not decoded.
        if (current == '{') {
            auto quote = peek_value_start();
            if (!quote) return std::unexpected(peek_error(kEofObject));
            if (*quote != '"') return std::unexpected(peek_error(kKeyMustBeAString));
            eat();
            if (auto s = skip_string_body(); !s) return s;
            auto colon = peek_value_start();
            if (!colon) return std::unexpected(peek_error(kEofObject));
            if (*colon != ':') return std::unexpected(peek_error(kExpectedColon));
            eat();
        }
        enclosing = current;
    }
}

// Exactly one value followed only by whitespace. Errors come back as text with their line and
// column.
Result<nlohmann::json> parse_json_text(std::string_view text) {
    JsonTextReader reader(text);
    auto value = reader.read_any();
    if (!value) return fail(value.error().text());
    if (auto end = reader.end_of_text(); !end) return fail(end.error().text());
    return std::move(*value);
}

// Writing.

void append_json_string(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    for (unsigned char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += kHex[c >> 4];
                    out += kHex[c & 0xF];
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
}

std::string json_float_text(double value) {
    // Shortest digits d1 d2 ... dn and exponent: value = 0.d1...dn * 10^point.
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
    std::string out;
    if (!sci.empty() && sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    const auto e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e))
        if (c != '.') digits += c;
    const int exp10 = std::stoi(std::string(sci.substr(e + 1)));
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    const int length = static_cast<int>(digits.size());
    const int point = exp10 + 1;  // digits before the decimal point
    // A whole number with up to 16 integer digits: 100.0 ("1e+02", point 3) prints "100.0", and
    // 0.0 prints "0.0".
    if (length <= point && point <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(point - length), '0');
        out += ".0";
    } else if (0 < point && point <= 16) {
        out += digits.substr(0, static_cast<std::size_t>(point));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(point));
    } else if (-5 < point && point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else {
        // Everything else gets an exponent with no sign padding: 1e-6 prints "1e-6", 1e16 prints
        // "1e16" and 1.5e20 prints "1.5e20".
        out += digits[0];
        if (length > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += 'e';
        out += std::to_string(point - 1);
    }
    return out;
}

}  // namespace kp
