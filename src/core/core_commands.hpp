#pragma once
// The core's command rows.
#include <vector>

#include "core/command_table.hpp"

namespace kp {

std::vector<CommandSpec> core_commands();   // app info, polling flag, log, settings, env
std::vector<CommandSpec> shell_commands();  // tray, window, start at login

}  // namespace kp
