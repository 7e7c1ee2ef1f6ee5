#pragma once
// The discovery commands' rows: fetch_printers, test_connection.
#include <vector>

#include "core/command_table.hpp"

namespace kp {

std::vector<CommandSpec> discovery_command_rows();

}  // namespace kp
