#pragma once
// The update commands' rows: the update check, the installer download, the Downloads folder.
#include <vector>

#include "core/command_table.hpp"

namespace kp {

std::vector<CommandSpec> update_command_rows();

}  // namespace kp
