#pragma once
// The poll command's row: poll_print_jobs, answered by the agent built at start-up.
#include <vector>

#include "core/command_table.hpp"

namespace kp {

class PrintAgent;

std::vector<CommandSpec> poll_command_rows(PrintAgent& agent);

}  // namespace kp
