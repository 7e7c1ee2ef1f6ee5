#pragma once
// Text of XDG desktop entries (the login entry). Pure text handling, no system calls.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace kp::platform::xdg {

// The Exec value for the argument vector, quoted so that the launcher hands each argument
// over unchanged; refused for texts a desktop entry cannot carry.
Result<std::string> desktop_exec_value(const std::vector<std::string>& argv);

// The program a login entry is to start. `running` is the running program's path as the system
// reads it: one that an upgrade replaced or someone removed reads "<path> (deleted)". Then the
// program at <path> now is the one (the upgrade put it there), else the installed one; an error
// when neither exists, so that no entry names a program that is not there.
Result<std::string> login_program(std::string_view running, std::string_view installed,
                                  const std::function<bool(const std::string&)>& is_program);

}  // namespace kp::platform::xdg
