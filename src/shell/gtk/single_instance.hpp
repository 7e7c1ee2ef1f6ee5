#pragma once
// One agent per user: the first start owns the application's name on the session bus; a later
// start hands over to it (the running agent shows its window) and ends.
#include <gio/gio.h>

#include <functional>
#include <string>

namespace kp::shell::gtk {

class SingleInstance {
  public:
    // True when another agent of this user runs: it has been asked to show its window and this
    // start should end. Without a session bus every start runs on its own.
    bool hand_over(const std::string& app_id);
    // Called on the main thread when a later start hands over to this agent.
    void on_later_start(std::function<void()> handler);

  private:
    GApplication* app_ = nullptr;  // kept for the whole run
    std::function<void()> handler_;
};

}  // namespace kp::shell::gtk
