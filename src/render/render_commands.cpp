#include "app/command_table.hpp"

namespace kp {

std::vector<CommandSpec> render_commands() {
    return {};
}

}  // namespace kp
