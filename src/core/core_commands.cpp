#include "app/command_table.hpp"

namespace kp {

std::vector<CommandSpec> core_commands() {
    return {};
}

}  // namespace kp
