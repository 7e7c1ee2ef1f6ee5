/*
 * Decides whether this start should give way to an agent that already owns the application id on
 * the session bus. Registering the GApplication reveals whether another process owns the id. If it
 * does, an activate call is sent and flushed. In the owning process, that activate signal runs the
 * handler set through on_later_start.
 */
#include "shell/gtk/single_instance.hpp"

#include <fmt/format.h>

#include "core/log.hpp"
#include "shell/gtk/main_loop.hpp"

namespace kp::shell::gtk {

bool SingleInstance::hand_over(const std::string& app_id) {
    // An invalid id or a failed registration both return false, so the start goes on by itself.
    if (!g_application_id_is_valid(app_id.c_str())) {
        print_line(fmt::format("Not a valid application id: {}", app_id));
        return false;
    }
    GApplication* app = g_application_new(app_id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
    app_ = app;
    g_signal_connect(app, "activate", G_CALLBACK(+[](GApplication*, gpointer self) {
                         auto* me = static_cast<SingleInstance*>(self);
                         if (me->handler_) me->handler_();
                     }),
                     this);
    GError* error = nullptr;
    if (!g_application_register(app, nullptr, &error)) {
        print_line(fmt::format("Cannot tell whether the agent already runs: {}",
                               gerror_text(error, "no session bus")));
        return false;
    }
    if (!g_application_get_is_remote(app)) return false;
    // The running agent shows its window; the call has to leave before this process ends.
    g_application_activate(app);
    if (GDBusConnection* bus = g_application_get_dbus_connection(app))
        g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    return true;
}

void SingleInstance::on_later_start(std::function<void()> handler) {
    handler_ = std::move(handler);
}

}  // namespace kp::shell::gtk
