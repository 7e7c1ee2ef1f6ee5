/*
 * Builds the readable texts used in type-mismatch messages. quoted_debug_string quotes a string
 * with escapes, describe_json_value names a JSON value's kind together with its value, and
 * invalid_type_text joins the two. For a found value 5 and an expected text "a string", the result
 * is "invalid type: integer `5`, expected a string".
 */
#include "core/json_describe.hpp"

#include <cstdio>

#include "core/text_format.hpp"

namespace kp {

std::string quoted_debug_string(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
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
                if (c < 0x20 || c == 0x7F) {
                    char buf[12];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                    out += buf;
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
            return fmt("boolean `{}`", v.get<bool>() ? "true" : "false");
        case nlohmann::json::value_t::number_integer:
            return fmt("integer `{}`", v.get<std::int64_t>());
        case nlohmann::json::value_t::number_unsigned:
            return fmt("integer `{}`", v.get<std::uint64_t>());
        case nlohmann::json::value_t::number_float:
            return fmt("floating point `{}`", v.dump());
        case nlohmann::json::value_t::string:
            return "string " + quoted_debug_string(v.get_ref<const std::string&>());
        case nlohmann::json::value_t::array:
            // Arrays and objects are named by kind only, without their contents.
            return "sequence";
        case nlohmann::json::value_t::object:
            return "map";
        // Any other kind, binary among them, is reported as "bytes".
        default:
            return "bytes";
    }
}

std::string invalid_type_text(const nlohmann::json& found, std::string_view expected) {
    return fmt("invalid type: {}, expected {}", describe_json_value(found), expected);
}

}  // namespace kp
