// The command bridge: calls posted by the page's own origin go to the command handler or to the
// shell's services; replies return by script evaluation on the main thread.
#include <fmt/format.h>

#include "context/permissions.hpp"
#include "core/log.hpp"
#include "core/polling.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "shell/gtk/main_loop.hpp"

namespace kp::shell::gtk {

// The origin tested is the view's current address, so a message from a page that has navigated
// elsewhere is refused before its text is even read; with no view the address tested is empty.
void GtkShell::page_message(WebKitJavascriptResult* result) {
    const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
    const std::string page = uri ? uri : "";
    if (!context::is_page_origin(page)) {
        print_line(fmt::format("Refused a command call from another origin: {}",
                               context::uri_origin(page)));
        return;
    }
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) {
        print_line("Refused a command call: malformed bridge message");
        return;
    }
    // The text is parsed against token_, the random value given to the page's bridge script when
    // the window was made; the copy from jsc_value_to_string is freed right after parsing.
    char* text = jsc_value_to_string(value);
    auto message = platform::parse_bridge_message(text ? text : "", token_);
    g_free(text);
    // A refusal that names a call id is still answered through refuse_call, so the page's promise
    // does not hang.
    if (!message) {
        refuse_call(message.error());
        return;
    }
    handle_call(std::move(*message));
}

// Call numbers start afresh with each page load: a reply is delivered only to the load that
// made the call.
void GtkShell::reply(std::uint64_t id, std::uint64_t load, CommandResult result) {
    // An error becomes a JSON string made script-safe, and the promise is rejected with it.
    std::string script =
        result ? platform::resolve_call_script(id, true, result->text())
               : platform::resolve_call_script(
                     id, false, platform::script_safe_json(nlohmann::json(result.error())));
    // The script runs on the main thread, where page_load_ is read again: if the page has loaded
    // afresh since the call, the count differs and the reply is dropped.
    on_main([this, load, script = std::move(script)] {
        if (load == page_load_) evaluate(script);
    });
}

// A message that names the page's call is answered, so the page's promise settles.
void GtkShell::refuse_call(const platform::BridgeRefusal& refusal) {
    print_line(fmt::format("Refused a command call: {}", refusal.reason));
    // It uses the current load, because the refused message came from the page now shown.
    if (refusal.call) reply(*refusal.call, page_load_, fail(refusal.reason));
}

void GtkShell::handle_call(platform::BridgeMessage message) {
    if (trace_) print_line(fmt::format("command: {}", message.command));
    // Each poll moves last_poll_ and resets silence_limit_ to kPollSilence, which keeps the
    // watchdog from asking the page for life or loading it again.
    if (message.command == setup_.service.poll_command) {
        last_poll_ = std::chrono::steady_clock::now();
        silence_limit_ = kPollSilence;
        note_poll(last_poll_);
    }
    const std::uint64_t id = message.id;
    // The load is captured now, so a reply that comes after a reload is discarded by reply().
    const std::uint64_t load = page_load_;
    if (context::is_service_command(message.command)) {
        // Service commands are answered at once, on this thread.
        reply(id, load, run_service(message));
        return;
    }
    CommandCall call;
    call.name = message.command;
    call.args = std::move(message.args);
    // respond may run on any thread; reply() posts the script to the main thread.
    call.respond = [this, id, load](CommandResult result) { reply(id, load, std::move(result)); };
    // With no dispatcher the call still gets an answer, so the page's promise settles.
    if (!setup_.dispatch) {
        reply(id, load, fail(fmt::format("{} is not available", call.name)));
        return;
    }
    setup_.dispatch(std::move(call), CommandContext{this});
}

Status GtkShell::open_outside(const std::string& url) {
    // The opener scope is checked before anything is launched.
    if (!ctx_.permissions.opener_scope.allows(url))
        return fail(fmt::format("Not allowed to open url {}", url));
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error))
        return fail(gerror_text(error, "cannot open the address"));
    return {};
}

CommandResult GtkShell::run_service(const platform::BridgeMessage& message) {
    const std::string label = window_ ? window_->label() : std::string();
    // With no window the label checked is empty.
    if (auto allowed = ctx_.permissions.check(message.command, label, true); !allowed)
        return fail(allowed.error());
    // Missing args count as an empty object; text_arg gives nothing for a key that is absent or
    // not a string.
    const nlohmann::json args = message.args.value_or(nlohmann::json::object());
    auto text_arg = [&](const char* key) -> std::optional<std::string> {
        auto it = args.find(key);
        if (it == args.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    // A command whose plugin is not enabled falls through to the final "is not available" answer.
    if (message.command == context::kOpenUrlCommand && has_plugin(platform::ShellPlugin::Opener)) {
        auto url = text_arg("url");
        if (!url) return fail("open_url needs a url");
        if (auto opened = open_outside(*url); !opened) return fail(opened.error());
        return nlohmann::json(nullptr);
    }
    if (message.command == context::kNotifyCommand &&
        has_plugin(platform::ShellPlugin::Notification)) {
        // notifications_ready_ is set in open_windows from the result of notifications_.init().
        if (!notifications_ready_) return fail("desktop notifications are not available");
        auto shown =
            notifications_.show(text_arg("title").value_or(""), text_arg("body").value_or(""));
        if (!shown) return fail(shown.error());
        return nlohmann::json(nullptr);
    }
    return fail(fmt::format("{} is not available", message.command));
}

}  // namespace kp::shell::gtk
