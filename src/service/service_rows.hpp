#pragma once
// The service commands' rows, one function per area; service_commands() joins them.
#include <vector>

#include "app/command_table.hpp"

namespace kp {

std::vector<CommandSpec> poll_command_rows();       // poll_print_jobs
std::vector<CommandSpec> discovery_command_rows();  // fetch_printers, test_connection
std::vector<CommandSpec> update_command_rows();     // update check, download, Downloads folder

}  // namespace kp
