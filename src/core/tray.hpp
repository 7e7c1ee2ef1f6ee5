#pragma once
// The tray icon's menu and handlers, and the slot that keeps the icon.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "platform/shell.hpp"

namespace kp {

inline constexpr std::string_view kStatusPollingActive = "Status: Polling Active";
inline constexpr std::string_view kStatusPollingInactive = "Status: Polling Inactive";
inline constexpr std::string_view kStatusPollingError = "Status: Polling Error";

// Polls come every 3 s: the service counts as polling while one came within this time.
inline constexpr std::chrono::seconds kPollRecent{15};

// What the tray says of the print service: the icon's state, the status item, the tooltip's line.
struct TrayStatus {
    platform::TrayState state;
    std::string_view label;
    std::string_view description;
    bool operator==(const TrayStatus&) const = default;
};

// From the polling flags and the latest poll: active while polls come and succeed, error while
// they fail, stopped when the service is off or no poll came within kPollRecent.
TrayStatus tray_status(std::chrono::steady_clock::time_point now);

// The six items in menu order, the status item carrying the given label.
Result<platform::TrayMenu> build_tray_menu(platform::Shell& app, std::string_view status_label);

void on_tray_menu_event(platform::Shell& app, std::string_view id);
void on_tray_icon_event(platform::TrayIcon& icon, const platform::TrayIconEvent& event);

// Rebuilds the menu with the current polling status and sets it and the icon's state on the
// icon in tray_handle.
Status update_tray_status(platform::Shell& app);
// The same, only when the status differs from the one last set (the tray's clock calls it).
void refresh_tray_status(platform::Shell& app, std::chrono::steady_clock::time_point now);

// The process-wide slot of the tray icon.
void store_tray_handle(std::shared_ptr<platform::TrayIcon> icon);
std::shared_ptr<platform::TrayIcon> tray_handle_for_tests();

// The work of show_from_tray, started on the task runtime; its reply is dropped.
void show_window_task(platform::Shell* app);

// The work of show_from_tray and minimize_to_tray (printing, logging, window requests).
nlohmann::json show_from_tray_work(platform::Shell* app);
nlohmann::json minimize_to_tray_work(platform::Shell* app);

}  // namespace kp
