/*
 * Carries window requests from any thread to the GTK main thread. Each action goes through on_main
 * and runs only if the widget pointer is still set when it runs. The visibility query posts its
 * work from other threads and waits up to five seconds for the main thread's answer.
 */
#include "shell/gtk/main_window.hpp"

#include <chrono>
#include <future>
#include <memory>

#include "shell/gtk/main_loop.hpp"

namespace kp::shell::gtk {

Result<bool> MainWindow::is_visible() {
    if (on_main_thread()) return visible_now();
    // The promise is shared so that the posted lambda keeps it alive even after this call has
    // timed out and returned.
    auto answer = std::make_shared<std::promise<Result<bool>>>();
    auto future = answer->get_future();
    idle_post([this, answer] { answer->set_value(visible_now()); });
    if (future.wait_for(std::chrono::seconds(5)) != std::future_status::ready)
        return fail("the window did not answer");
    return future.get();
}

Status MainWindow::show() {
    return request([](GtkWindow* w) { gtk_widget_show(GTK_WIDGET(w)); });
}
Status MainWindow::unminimize() {
    return request([](GtkWindow* w) { gtk_window_deiconify(w); });
}
Status MainWindow::set_focus() {
    return request([](GtkWindow* w) { gtk_window_present(w); });
}
Status MainWindow::hide() {
    return request([](GtkWindow* w) { gtk_widget_hide(GTK_WIDGET(w)); });
}

Result<bool> MainWindow::visible_now() {
    GtkWidget* window = window_.load();
    if (!window) return fail("the window is closed");
    return gtk_widget_get_visible(window) != FALSE;
}

Status MainWindow::request(void (*action)(GtkWindow*)) {
    on_main([this, action] {
        if (GtkWidget* window = window_.load()) action(GTK_WINDOW(window));
    });
    // Success means only that the request ran or was queued; once the window is gone the action
    // does nothing.
    return {};
}

}  // namespace kp::shell::gtk
