#pragma once
// Text of XDG desktop entries (the login entry). Pure text handling, no system calls.
#include <string>
#include <vector>

#include "base/result.hpp"

namespace kp::platform::xdg {

// The Exec value for the argument vector, quoted so that the launcher hands each argument
// over unchanged; refused for texts a desktop entry cannot carry.
Result<std::string> desktop_exec_value(const std::vector<std::string>& argv);

}  // namespace kp::platform::xdg
