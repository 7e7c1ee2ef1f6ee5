#pragma once
// The setup step the shell runs once on the main thread after opening the window.
#include "base/result.hpp"
#include "platform/shell.hpp"

namespace kp {

inline constexpr std::string_view kAutostartArg = "--hidden";

// The tooltip: the configured product name, else "Printer App".
std::string tray_tooltip(const context::AppContext& ctx);

Status setup_app(platform::Shell& app);

}  // namespace kp
