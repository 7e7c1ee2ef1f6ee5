#pragma once
// The single handler of the page's command calls.
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/command_table.hpp"

namespace kp {

// True when the name is a command (answered now or later); false for an unknown name.
bool dispatch_command(CommandCall call, CommandContext context);

// What the shell is handed for the page's calls: every call is answered, an unknown name with
// not_found_text.
void dispatch_page_call(CommandCall call, CommandContext context);

std::string not_found_text(std::string_view name);

// The joined table (built once).
const std::vector<CommandSpec>& command_table();
const CommandSpec* find_command(std::string_view name);

// Reads the arguments of one call by the command's list; the first failure is the rejection.
Result<CallArgs> read_call_args(const CommandSpec& spec, const CommandCall& call);

}  // namespace kp
