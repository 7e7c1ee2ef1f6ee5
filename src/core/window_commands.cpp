#include "app/command_table.hpp"

namespace kp {

std::vector<CommandSpec> shell_commands() {
    return {};
}

}  // namespace kp
