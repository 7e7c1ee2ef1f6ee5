#pragma once
// The service commands' rows, one function per area; service_commands() joins them.
#include <vector>

#include "core/command_table.hpp"

namespace kp {

std::vector<CommandSpec> service_commands();        // all of them: job service, updates
std::vector<CommandSpec> poll_command_rows();       // poll_print_jobs
std::vector<CommandSpec> discovery_command_rows();  // fetch_printers, test_connection
std::vector<CommandSpec> update_command_rows();     // update check, download, Downloads folder

}  // namespace kp
