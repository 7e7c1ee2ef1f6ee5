#include "app/command_table.hpp"

namespace kp {

std::vector<CommandSpec> service_commands() { return {}; }

}  // namespace kp
