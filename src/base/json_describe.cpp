/*
 * Renders a JSON value as the short description used in "invalid type" errors: the kind's name
 * plus, for scalars, the value in backticks or quotes. Floats are written in full decimal from
 * their shortest round-trip digits. Strings are quoted with control characters escaped, including
 * the C1 range, which UTF-8 encodes as 0xC2 followed by 0x80..0x9F. Arrays and objects are named
 * by kind only, with no contents.
 */
#include "base/json_describe.hpp"

#include <fmt/format.h>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace kp {

namespace {

// Shortest round-trip digits written out in full (no exponent), with ".0" when there is no
// fraction.
std::string float_display(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    char buf[64];
    // With no precision given, the scientific form holds the shortest digits that read back to the
    // same double, plus a base-ten exponent: 1234.5 becomes "1.2345e+03".
    auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
    std::string out;
    if (sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    const auto e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e))
        if (c != '.') digits += c;
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    // point is the number of digits before the decimal point. Exponent 3 gives 4, so digits
    // "12345" print "1234.5". 1e-7 gives point -6 and prints "0.0000001". 1e20 gives point 21 and
    // prints "1", then 20 zeros and ".0".
    const int point = std::stoi(std::string(sci.substr(e + 1))) + 1;
    const int length = static_cast<int>(digits.size());
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else if (point >= length) {
        out += digits;
        out.append(static_cast<std::size_t>(point - length), '0');
        out += ".0";
    } else {
        out += digits.substr(0, static_cast<std::size_t>(point));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(point));
    }
    return out;
}

void append_code_escape(std::string& out, unsigned code) {
    char buf[12];
    std::snprintf(buf, sizeof buf, "\\u{%x}", code);
    out += buf;
}

}  // namespace

std::string quoted_debug_string(std::string_view text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = text[i];
        switch (c) {
            case '\0':
                out += "\\0";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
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
                // Other bytes of 0x80 and above are copied unchanged, so multibyte UTF-8 passes
                // through as text.
                if (c < 0x20 || c == 0x7F) {
                    append_code_escape(out, c);
                } else if (c == 0xC2 && i + 1 < text.size() &&
                           static_cast<unsigned char>(text[i + 1]) <= 0x9F &&
                           static_cast<unsigned char>(text[i + 1]) >= 0x80) {
                    // C1 control characters (U+0080..U+009F) are escaped too.
                    append_code_escape(out, static_cast<unsigned char>(text[i + 1]));
                    // The continuation byte was already written as the escape, so it is skipped.
                    ++i;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return out;
}

std::string describe_json_value(const nlohmann::json& v) {
    switch (v.type()) {
        case nlohmann::json::value_t::null:
            return "null";
        case nlohmann::json::value_t::boolean:
            return fmt::format("boolean `{}`", v.get<bool>() ? "true" : "false");
        case nlohmann::json::value_t::number_integer:
            // Signed and unsigned storage both read as "integer", so a 5 of either kind describes
            // as "integer `5`".
            return fmt::format("integer `{}`", v.get<std::int64_t>());
        case nlohmann::json::value_t::number_unsigned:
            return fmt::format("integer `{}`", v.get<std::uint64_t>());
        case nlohmann::json::value_t::number_float:
            return fmt::format("floating point `{}`", float_display(v.get<double>()));
        case nlohmann::json::value_t::string:
            return "string " + quoted_debug_string(v.get_ref<const std::string&>());
        case nlohmann::json::value_t::array:
            return "sequence";
        case nlohmann::json::value_t::object:
            return "map";
        // Every remaining kind, binary or discarded, is described as "bytes".
        default:
            return "bytes";
    }
}

std::string invalid_type_text(const nlohmann::json& found, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe_json_value(found), expected);
}

}  // namespace kp
