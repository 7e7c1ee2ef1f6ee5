#pragma once
// The window "main" as commands and tray handlers see it; requests from workers take effect on
// the main thread.
#include <gtk/gtk.h>

#include <atomic>
#include <string>

#include "platform/shell.hpp"

namespace kp::shell::gtk {

class MainWindow final : public platform::Window {
  public:
    MainWindow(std::string label, GtkWidget* window) : label_(std::move(label)), window_(window) {}
    std::string label() const override { return label_; }

    Result<bool> is_visible() override;
    Status show() override;
    Status unminimize() override;
    Status set_focus() override;
    Status hide() override;

    void forget() { window_ = nullptr; }
    bool alive() const { return window_.load() != nullptr; }

  private:
    Result<bool> visible_now();
    Status request(void (*action)(GtkWindow*));

    std::string label_;
    // Cleared on the main thread when the window is destroyed; workers only test it.
    std::atomic<GtkWidget*> window_;
};

}  // namespace kp::shell::gtk
