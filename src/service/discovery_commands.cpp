/*
 * Supplies the table of discovery commands, which is an empty list.
 */
#include "service/service_rows.hpp"

namespace kp {

std::vector<CommandSpec> discovery_command_rows() {
    return {};
}

}  // namespace kp
