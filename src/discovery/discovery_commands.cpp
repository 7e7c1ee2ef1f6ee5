/*
 * Builds the discovery command rows; each runs as a task and reads its text arguments by position,
 * so a.text(0) is domainUrl and a.text(1) the key.
 */
#include "discovery/discovery_commands.hpp"
#include "discovery/connection_test.hpp"
#include "discovery/printer_discovery.hpp"

namespace kp {

std::vector<CommandSpec> discovery_command_rows() {
    using K = ArgKind;
    return {
        {"fetch_printers",
         {{"domainUrl", K::Text}, {"key", K::Text}},
         RunMode::Task,
         [](const CallArgs& a, CommandContext&) -> CommandResult {
             return fetch_printers(a.text(0), a.text(1));
         }},
        {"test_connection",
         {{"domainUrl", K::Text}, {"key", K::Text}, {"configPath", K::Text}},
         RunMode::Task,
         [](const CallArgs& a, CommandContext&) -> CommandResult {
             auto reply = test_connection(a.text(0), a.text(1), a.text(2));
             // fetch_printers reports failures inside its JSON, but a test_connection failure
             // becomes a command error here.
             if (!reply) return fail(reply.error());
             return std::move(*reply);
         }},
    };
}

}  // namespace kp
