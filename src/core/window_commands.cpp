// Tray, window and start-at-login commands.
#include <fmt/format.h>

#include "core/core_commands.hpp"
#include "core/log.hpp"
#include "core/tray.hpp"
#include "platform/autostart.hpp"

namespace kp {

namespace {

// The failure text when the context has no shell or the shell offers no start-at-login service.
constexpr std::string_view kNoAutostart = "the start-at-login service is not available";

// Null when ctx.shell is null or the shell returns no service.
platform::Autostart* autostart_of(CommandContext& ctx) {
    return ctx.shell ? ctx.shell->autostart() : nullptr;
}

// enable_autostart and disable_autostart differ only in the operation and their texts.
CommandResult switch_autostart(CommandContext& ctx, bool enable) {
    // A missing service becomes an ordinary failed Status, so both cases share one logging and
    // reply path.
    platform::Autostart* service = autostart_of(ctx);
    Status done = service ? (enable ? service->enable() : service->disable())
                          : Status(fail(std::string(kNoAutostart)));
    // Failures are logged to both outputs and returned as the command's error, e.g. "Failed to
    // enable autostart: the start-at-login service is not available".
    if (!done) {
        std::string text = enable ? fmt::format("Failed to enable autostart: {}", done.error())
                                  : fmt::format("Failed to disable autostart: {}", done.error());
        log_both(text);
        return fail(text);
    }
    std::string_view ok =
        enable ? "Autostart enabled successfully" : "Autostart disabled successfully";
    log_both(ok);
    return reply_success(ok);
}

CommandResult is_autostart_enabled(CommandContext& ctx) {
    platform::Autostart* service = autostart_of(ctx);
    // Unlike switch_autostart, both outcomes here go only to print_line.
    Result<bool> enabled = service ? service->is_enabled() : fail(std::string(kNoAutostart));
    if (!enabled) {
        std::string text = fmt::format("Failed to check autostart status: {}", enabled.error());
        print_line(text);
        return fail(text);
    }
    print_line(fmt::format("Autostart enabled: {}", *enabled));
    // Reply example: {"enabled": true, "success": true}.
    return nlohmann::json{{"enabled", *enabled}, {"success", true}};
}

}  // namespace

// Every row declares the single "app" handle argument; only update_tray_status runs Inline, and
// the others run as Task.
std::vector<CommandSpec> shell_commands() {
    const std::vector<ArgSpec> handle{{"app", ArgKind::Handle}};
    return {
        {"show_from_tray", handle, RunMode::Task,
         [](const CallArgs&, CommandContext& ctx) -> CommandResult {
             return show_from_tray_work(ctx.shell);
         }},
        {"minimize_to_tray", handle, RunMode::Task,
         [](const CallArgs&, CommandContext& ctx) -> CommandResult {
             return minimize_to_tray_work(ctx.shell);
         }},
        {"enable_autostart", handle, RunMode::Task,
         [](const CallArgs&, CommandContext& ctx) { return switch_autostart(ctx, true); }},
        {"disable_autostart", handle, RunMode::Task,
         [](const CallArgs&, CommandContext& ctx) { return switch_autostart(ctx, false); }},
        {"update_tray_status", handle, RunMode::Inline,
         [](const CallArgs&, CommandContext& ctx) -> CommandResult {
             // This row rejects a missing shell outright because update_tray_status takes a
             // reference, whereas the show and minimize rows tolerate null.
             if (ctx.shell == nullptr) return fail("no application handle");
             auto done = update_tray_status(*ctx.shell);
             if (!done) return fail(done.error());
             // Success replies with JSON null rather than a success object.
             return nlohmann::json(nullptr);
         }},
        {"is_autostart_enabled", handle, RunMode::Task,
         [](const CallArgs&, CommandContext& ctx) { return is_autostart_enabled(ctx); }},
        {"force_refresh_dock_icon", handle, RunMode::Task,
         [](const CallArgs&, CommandContext&) -> CommandResult {
             // Replies success without doing any work.
             return reply_success("Dock icon refresh completed");
         }},
    };
}

}  // namespace kp
