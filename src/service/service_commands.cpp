/*
 * Joins the poll, discovery and update rows, in that order, into one table of service commands.
 */
#include "service/service_rows.hpp"

namespace kp {

std::vector<CommandSpec> service_commands() {
    std::vector<CommandSpec> rows;
    for (auto part : {poll_command_rows, discovery_command_rows, update_command_rows})
        for (auto& row : part()) rows.push_back(std::move(row));
    return rows;
}

}  // namespace kp
