#pragma once
// The GTK shell's entry, free of GTK's headers so that the program's start can call it.
#include "base/result.hpp"
#include "platform/shell.hpp"

namespace kp::shell::gtk {

// Opens the context's windows, runs setup once, then the event loop until the application
// exits; returns the exit code, or the shell's error text. When the user's agent already runs,
// its window is shown instead and 0 comes back at once; when it runs in another session
// (`runs_elsewhere` and no agent in this one), the start says so and 0 comes back.
Result<int> run_shell(platform::ShellSetup setup, const context::AppContext& app_context);

}  // namespace kp::shell::gtk
