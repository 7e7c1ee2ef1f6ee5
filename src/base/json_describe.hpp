#pragma once
// How readers name a JSON value of the wrong type: "invalid type: {}, expected {}".
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kp {

// null, "boolean `true`", "integer `5`", "floating point `1.5`", "string \"a\"", sequence, map.
std::string describe_json_value(const nlohmann::json& value);

// A JSON string's text as a quoted, escaped string (the "string {}" form).
std::string quoted_debug_string(std::string_view text);

std::string invalid_type_text(const nlohmann::json& found, std::string_view expected);

}  // namespace kp
