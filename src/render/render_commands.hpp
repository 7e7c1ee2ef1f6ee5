#pragma once
// The image print commands' rows.
#include <vector>

#include "core/command_table.hpp"

namespace kp {

std::vector<CommandSpec> render_commands();

}  // namespace kp
