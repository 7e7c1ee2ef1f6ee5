/*
 * Gives the update area's rows; the list returned here is empty.
 */
#include "service/service_rows.hpp"

namespace kp {

std::vector<CommandSpec> update_command_rows() {
    return {};
}

}  // namespace kp
