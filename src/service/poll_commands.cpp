/*
 * Registers poll_print_jobs, which takes the domain URL and key as text arguments 0 and 1. It
 * answers with the poll's reply object, or fails with its error text.
 */
#include "service/poll.hpp"
#include "service/service_rows.hpp"

namespace kp {

std::vector<CommandSpec> poll_command_rows() {
    return {
        {"poll_print_jobs",
         {{"domainUrl", ArgKind::Text}, {"key", ArgKind::Text}},
         RunMode::Task,
         [](const CallArgs& a, CommandContext&) -> CommandResult {
             auto reply = poll_print_jobs_body(a.text(0), a.text(1));
             if (!reply) return fail(reply.error());
             return Reply(std::move(*reply));
         }},
    };
}

}  // namespace kp
