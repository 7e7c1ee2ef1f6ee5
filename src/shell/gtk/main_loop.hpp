#pragma once
// The GTK main loop as the shell's facilities share it: which thread it runs on, work handed to
// it from other threads, and small GLib conversions.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace kp::shell::gtk {

// Set once by run_shell on the thread that runs the loop.
void mark_main_thread();
bool on_main_thread();

// Whether gtk_main is running; cleared by whoever quits it first.
extern std::atomic<bool> loop_running;
// Ends the loop once, whoever asks.
void quit_loop();

// Work for the GTK main loop; dropped once the loop has ended.
void idle_post(std::function<void()> work);
// Runs now on the main thread, or hands the work to it.
void on_main(std::function<void()> work);

// The error's text (or the fallback), freeing the error.
std::string gerror_text(GError* error, std::string_view fallback);

// A pixbuf over the bytes, which must outlive it; none when the bytes are too few.
GdkPixbuf* pixbuf_from_rgba(std::span<const std::uint8_t> rgba, unsigned w, unsigned h);

}  // namespace kp::shell::gtk
