/*
 * Keeps the tray icon and the status it currently shows in process-wide state guarded by one
 * mutex, and maps the polling flags to one of three fixed statuses. store_tray_handle installs the
 * icon and marks it stopped. update_tray_status always pushes the freshly computed status, while
 * refresh_tray_status pushes only when it differs from shown_status, so repeated clock ticks do
 * nothing while nothing changes. Menu and icon events are dispatched here: showing a window goes
 * through a spawned task, while hiding happens at once on the caller's thread.
 */
#include "core/tray.hpp"

#include <fmt/format.h>
#include <mutex>
#include <optional>

#include "context/app_info.hpp"
#include "core/command_table.hpp"
#include "core/log.hpp"
#include "core/polling.hpp"
#include "core/runtime.hpp"

namespace kp {

namespace {
// Guards both tray_icon and shown_status; menus are built outside it.
std::mutex tray_mutex;
std::shared_ptr<platform::TrayIcon> tray_icon;
// What the icon shows now.
std::optional<TrayStatus> shown_status;

// The three statuses compare by value through TrayStatus's defaulted ==, which is how
// refresh_tray_status detects a change.
constexpr TrayStatus kActive{platform::TrayState::Active, kStatusPollingActive,
                             "Polling for print jobs"};
constexpr TrayStatus kError{platform::TrayState::Error, kStatusPollingError, "Polls are failing"};
constexpr TrayStatus kStopped{platform::TrayState::Stopped, kStatusPollingInactive,
                              "Not polling for print jobs"};

// The menu is built before the lock is taken, so the lock covers only the icon calls and
// shown_status. With no icon stored, the status is still recorded as shown. Failures of set_menu
// and set_state are ignored; only a menu-building failure is returned, and then shown_status is
// left untouched.
Status set_tray_status(platform::Shell& app, const TrayStatus& status) {
    print_line(fmt::format("Updating tray status: {}", status.label));
    auto menu = build_tray_menu(app, status.label);
    if (!menu) return fail(menu.error());
    std::lock_guard lock(tray_mutex);
    if (tray_icon) {
        (void)tray_icon->set_menu(*menu);
        (void)tray_icon->set_state(status.state, status.description);
    }
    shown_status = status;
    return {};
}
}  // namespace

TrayStatus tray_status(std::chrono::steady_clock::time_point now) {
    // Off or stale wins over error: with polling active and the last poll 20 s ago, 20 s >= 15 s
    // gives kStopped even if polling_error() is set; with the last poll 10 s ago, the error flag
    // gives kError.
    if (!polling_active() || now - last_poll() >= kPollRecent) return kStopped;
    return polling_error() ? kError : kActive;
}

// The Shell argument is unused, and nothing here fails, though the signature returns a Result.
Result<platform::TrayMenu> build_tray_menu(platform::Shell&, std::string_view status_label) {
    platform::TrayMenu menu;
    menu.items = {
        {"show", "Show Window", true},
        {"hide", "Hide Window", true},
        {"version", fmt::format("Version: {}", kAppVersion), false},
        {"status", std::string(status_label), false},
        {"update", "Check for Updates", true},
        {"quit", "Quit", true},
    };
    return menu;
}

void store_tray_handle(std::shared_ptr<platform::TrayIcon> icon) {
    std::lock_guard lock(tray_mutex);
    tray_icon = std::move(icon);
    // The menu built at setup says the service is off; the icon says so too.
    shown_status.reset();
    // A null icon clears the slot and leaves shown_status empty, so the next refresh pushes
    // whatever status it computes.
    if (!tray_icon) return;
    (void)tray_icon->set_state(kStopped.state, kStopped.description);
    shown_status = kStopped;
}

std::shared_ptr<platform::TrayIcon> tray_handle_for_tests() {
    std::lock_guard lock(tray_mutex);
    return tray_icon;
}

nlohmann::json show_from_tray_work(platform::Shell* app) {
    log_both("Showing application from tray");
    // A null app is handled like a missing window, and the reply is success either way.
    auto window = app ? app->first_window() : nullptr;
    if (window) {
        (void)window->show();
        (void)window->unminimize();
        (void)window->set_focus();
        print_line("Window shown successfully");
    } else {
        print_line("No window found to show");
    }
    return reply_success("Application shown from tray");
}

nlohmann::json minimize_to_tray_work(platform::Shell* app) {
    log_both("Hiding application to tray");
    auto window = app ? app->first_window() : nullptr;
    if (window) {
        (void)window->hide();
        print_line("Window hidden successfully");
    } else {
        print_line("No window found to hide");
    }
    return reply_success("Application hidden to tray");
}

void show_window_task(platform::Shell* app) {
    // The Shell pointer is captured by value, so the Shell must still exist when the task runs;
    // the JSON reply is discarded.
    spawn_task([app] { (void)show_from_tray_work(app); });
}

void on_tray_icon_event(platform::TrayIcon& icon, const platform::TrayIconEvent& event) {
    using platform::TrayIconEvent;
    // Only a left-button release toggles; presses, other buttons and other event kinds fall
    // through to the log line.
    if (event.kind == TrayIconEvent::Kind::Click && event.button == platform::MouseButton::Left &&
        event.state == platform::MouseButtonState::Up) {
        print_line("Tray icon clicked - toggling window");
        platform::Shell& app = icon.app();
        auto window = app.first_window();
        if (!window) return;
        // When is_visible yields no value, the window is treated as hidden and gets shown.
        auto visible = window->is_visible();
        if (visible && *visible) {
            (void)window->hide();
            return;
        }
        // Showing goes through a task, as the "show" menu item does, while hiding above runs on
        // this thread.
        show_window_task(&app);
        return;
    }
    print_line(fmt::format("Unhandled tray event: {}", platform::describe_tray_icon_event(event)));
}

void on_tray_menu_event(platform::Shell& app, std::string_view id) {
    if (id == "show") {
        print_line("Show menu item clicked");
        show_window_task(&app);
    } else if (id == "hide") {
        print_line("Hide menu item clicked");
        if (auto window = app.first_window()) (void)window->hide();
    } else if (id == "update") {
        print_line("Update menu item clicked");
        if (auto window = app.first_window()) {
            (void)window->show();
            (void)window->unminimize();
            (void)window->set_focus();
        }
        // The window is brought forward before the event is emitted with a null payload; a failed
        // emit is only logged.
        if (auto sent = app.emit("check-for-updates", nullptr); !sent)
            print_line(fmt::format("Failed to emit update event: {}", sent.error()));
    } else if (id == "quit") {
        print_line("Quit menu item clicked");
        app.exit(0);
    } else {
        // The id is JSON-encoded so that quotes and control characters print escaped.
        print_line(fmt::format("Unknown menu item: {}", nlohmann::json(std::string(id)).dump()));
    }
}

Status update_tray_status(platform::Shell& app) {
    return set_tray_status(app, tray_status(std::chrono::steady_clock::now()));
}

// The lock is released before set_tray_status, which takes the same non-recursive std::mutex
// itself.
void refresh_tray_status(platform::Shell& app, std::chrono::steady_clock::time_point now) {
    const TrayStatus status = tray_status(now);
    {
        std::lock_guard lock(tray_mutex);
        if (shown_status == status) return;
    }
    (void)set_tray_status(app, status);
}

}  // namespace kp
