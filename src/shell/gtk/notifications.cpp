#include "shell/gtk/notifications.hpp"

#include <libnotify/notify.h>

#include "shell/gtk/main_loop.hpp"

namespace kp::shell::gtk {

bool Notifications::init(const std::string& app_name) {
    ready_ = notify_init(app_name.c_str());
    return ready_;
}

Status Notifications::show(const std::string& title, std::string body) {
    if (!ready_) return fail("desktop notifications are not available");
    // Servers that read markup in the body get the text escaped: it may carry printer names and
    // error texts from outside.
    if (server_reads_markup()) {
        gchar* escaped = g_markup_escape_text(body.c_str(), -1);
        body = escaped;
        g_free(escaped);
    }
    NotifyNotification* note =
        notify_notification_new(title.c_str(), body.empty() ? nullptr : body.c_str(), nullptr);
    GError* error = nullptr;
    gboolean shown = notify_notification_show(note, &error);
    g_object_unref(note);
    if (!shown) return fail(gerror_text(error, "cannot show the notification"));
    return {};
}

bool Notifications::server_reads_markup() {
    if (!markup_known_) {
        GList* caps = notify_get_server_caps();
        for (GList* c = caps; c; c = c->next)
            if (g_strcmp0(static_cast<const char*>(c->data), "body-markup") == 0) markup_ = true;
        // Without an answer (no server yet) ask again next time.
        markup_known_ = caps != nullptr;
        g_list_free_full(caps, g_free);
    }
    return markup_;
}

}  // namespace kp::shell::gtk
