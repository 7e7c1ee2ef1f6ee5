#include "app/command_table.hpp"

namespace kp {

std::vector<CommandSpec> printer_commands() { return {}; }

}  // namespace kp
