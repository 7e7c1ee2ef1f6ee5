/*
 * Builds the three update command rows for the dispatcher table. Each row runs as a task and
 * passes its helper's JSON result through as_reply.
 */
#include "updates/update_commands.hpp"
#include "updates/installer_download.hpp"
#include "updates/update_check.hpp"

namespace kp {

namespace {
// A failed result becomes the command's failure, with its error moved through unchanged. A success
// becomes a reply carrying the JSON value.
CommandResult as_reply(Result<nlohmann::json> result) {
    if (!result) return fail(std::move(result.error()));
    return Reply(std::move(*result));
}
}  // namespace

std::vector<CommandSpec> update_command_rows() {
    std::vector<CommandSpec> rows;
    rows.push_back({"check_for_updates",
                    {{"username", ArgKind::Text}, {"baseUrl", ArgKind::OptionalText}},
                    RunMode::Task,
                    [](const CallArgs& args, CommandContext&) {
                        // Arguments are read by position in the row's declared order: 0 is
                        // username and 1 is the optional baseUrl, which may come back empty.
                        return as_reply(check_for_updates(args.text(0), args.optional_text(1)));
                    }});
    rows.push_back({"download_update",
                    {{"downloadUrl", ArgKind::Text}, {"filename", ArgKind::Text}},
                    RunMode::Task,
                    [](const CallArgs& args, CommandContext&) {
                        return as_reply(download_update(args.text(0), args.text(1)));
                    }});
    // A task, not inline: xdg-open may wait for the file manager it starts, and the window
    // must keep answering meanwhile.
    rows.push_back(
        {"open_downloads_folder", {}, RunMode::Task, [](const CallArgs&, CommandContext&) {
             return as_reply(open_downloads_folder());
         }});
    return rows;
}

}  // namespace kp
