#pragma once
// The .env line syntax: [export] NAME = value, with quotes, escapes, comments and $VAR.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kp {

using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;
using EnvSetter = std::function<void(std::string, std::string)>;

// Hands each variable line to `set` in order; stops at the first line that does not fit.
// True when the whole text was read without error.
bool parse_env_text(std::string_view text, const EnvLookup& lookup, const EnvSetter& set);

}  // namespace kp
