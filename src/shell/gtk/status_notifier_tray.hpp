#pragma once
// The tray icon: a StatusNotifierItem exported over D-Bus with its menu (dbusmenu).
// AppIndicator never hands the program a primary click, so a click on its icon could only open
// the menu; here the host's Activate reaches the icon-event handler.
#include <memory>

#include "base/result.hpp"
#include "platform/shell.hpp"

namespace kp::shell::gtk {

// Exports the icon on the session bus (registration with a watcher follows when one appears).
Result<std::shared_ptr<platform::TrayIcon>> make_status_notifier_tray(
    platform::Shell& app, platform::TrayIconOptions options);

}  // namespace kp::shell::gtk
