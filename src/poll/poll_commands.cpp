/*
 * Builds the one command row, poll_print_jobs, which takes two text arguments, runs as a task, and
 * passes them to the agent's poll, turning a failure into a command failure.
 */
#include "poll/poll_commands.hpp"

#include "poll/print_agent.hpp"

namespace kp {

std::vector<CommandSpec> poll_command_rows(PrintAgent& agent) {
    return {
        {"poll_print_jobs",
         {{"domainUrl", ArgKind::Text}, {"key", ArgKind::Text}},
         RunMode::Task,
         [&agent](const CallArgs& a, CommandContext&) -> CommandResult {
             auto reply = agent.poll(a.text(0), a.text(1));
             if (!reply) return fail(reply.error());
             return Reply(std::move(*reply));
         }},
    };
}

}  // namespace kp
