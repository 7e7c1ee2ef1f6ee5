/*
 * Shares the GTK main loop with the rest of the shell. It remembers which thread runs the loop,
 * lets any thread hand work to that thread through a GLib idle source, and ends the loop at most
 * once. Small helpers turn a GError into text and wrap RGBA bytes in a pixbuf.
 */
#include "shell/gtk/main_loop.hpp"

#include <gtk/gtk.h>

#include <thread>

#include <fmt/format.h>

#include "core/log.hpp"

namespace kp::shell::gtk {

namespace {
std::thread::id main_thread_id;
}

std::atomic<bool> loop_running{false};

void mark_main_thread() {
    main_thread_id = std::this_thread::get_id();
}

bool on_main_thread() {
    return std::this_thread::get_id() == main_thread_id;
}

void quit_loop() {
    // exchange hands true to the first caller only, so gtk_main_quit runs once even when several
    // threads ask to quit.
    if (loop_running.exchange(false)) gtk_main_quit();
}

void idle_post(std::function<void()> work) {
    // The function is boxed on the heap because GLib carries only a pointer. The destroy notify
    // deletes the box whether the source ran or was removed without running.
    auto* boxed = new std::function<void()>(std::move(work));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
            try {
                (*static_cast<std::function<void()>*>(p))();
            } catch (const std::exception& e) {
                print_line(fmt::format("main-thread work failed: {}", e.what()));
            }
            // Each post runs once; removing the source brings the destroy notify that frees the
            // box.
            return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

void on_main(std::function<void()> work) {
    if (on_main_thread())
        work();
    else
        idle_post(std::move(work));
}

std::string gerror_text(GError* error, std::string_view fallback) {
    std::string text = error && error->message ? error->message : std::string(fallback);
    if (error) g_error_free(error);
    return text;
}

GdkPixbuf* pixbuf_from_rgba(std::span<const std::uint8_t> rgba, unsigned w, unsigned h) {
    // Example: a 16x16 image needs 16*16*4 = 1024 bytes, and fewer gives null. No destroy function
    // is passed, so the pixbuf only borrows the bytes.
    if (rgba.size() < static_cast<std::size_t>(w) * h * 4) return nullptr;
    return gdk_pixbuf_new_from_data(rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(w),
                                    static_cast<int>(h), static_cast<int>(w * 4), nullptr, nullptr);
}

}  // namespace kp::shell::gtk
