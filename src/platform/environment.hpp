#pragma once
// The process environment, read in Unicode (on Windows getenv would give code-page bytes).
#include <optional>
#include <string>

namespace kp::platform {

// The variable's value as UTF-8; none when it is unset or its value is not valid Unicode.
std::optional<std::string> environment_variable(const std::string& name);

}  // namespace kp::platform
