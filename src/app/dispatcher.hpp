#pragma once
// The single handler of the page's command calls.
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/command_table.hpp"

namespace kp {

struct CommandCall {
    std::string name;
    // The arguments object; none when the page sent nothing.
    std::optional<nlohmann::json> args;
    // The page sent raw bytes instead of a JSON object.
    bool bytes_payload = false;
    // Receives the reply or the rejection text; task replies arrive through post_to_main.
    std::function<void(CommandResult)> respond;
};

// True when the name is a command (answered now or later); false for an unknown name, which
// the shell rejects with not_found_text.
bool dispatch_command(CommandCall call, CommandContext context);

std::string not_found_text(std::string_view name);

// The joined table (built once).
const std::vector<CommandSpec>& command_table();
const CommandSpec* find_command(std::string_view name);

// Reads the arguments of one call by the command's list; the first failure is the rejection.
Result<CallArgs> read_call_args(const CommandSpec& spec, const CommandCall& call);

}  // namespace kp
