#pragma once
// What commands and tray handlers may ask of the desktop shell (the application handle).
// The Linux implementation is the GTK shell in src/shell/gtk/; tests use a recording fake.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace kp {
struct CommandCall;
struct CommandContext;
namespace context {
struct AppContext;
}
}  // namespace kp

namespace kp::platform {

class Autostart;

// One plain item of the tray menu; the id is what the menu handler receives.
struct TrayMenuItem {
    std::string id;
    std::string label;
    bool enabled = true;
    bool operator==(const TrayMenuItem&) const = default;
};

struct TrayMenu {
    std::vector<TrayMenuItem> items;
    bool operator==(const TrayMenu&) const = default;
};

enum class MouseButton { Left, Right, Middle };
enum class MouseButtonState { Up, Down };

struct TrayIconEvent {
    enum class Kind { Click, DoubleClick, Enter, Move, Leave };
    Kind kind = Kind::Click;
    std::string icon_id;
    MouseButton button = MouseButton::Left;
    MouseButtonState state = MouseButtonState::Up;
    double x = 0, y = 0;
};

// The diagnostic form used in "Unhandled tray event: {}".
std::string describe_tray_icon_event(const TrayIconEvent& event);

// The first window of the application (the window "main").
class Window {
  public:
    virtual ~Window() = default;
    virtual std::string label() const = 0;
    virtual Result<bool> is_visible() = 0;
    virtual Status show() = 0;
    virtual Status unminimize() = 0;
    virtual Status set_focus() = 0;
    virtual Status hide() = 0;
};

class Shell;

// What the tray's icon shows of the print service.
enum class TrayState { Active, Error, Stopped };

class TrayIcon {
  public:
    virtual ~TrayIcon() = default;
    // The application the icon belongs to.
    virtual Shell& app() = 0;
    virtual Status set_menu(const TrayMenu& menu) = 0;
    // The icon's image and its tooltip's line for the state; main thread only.
    virtual Status set_state(TrayState state, std::string_view description) = 0;
};

struct TrayIconOptions {
    std::span<const std::uint8_t> rgba;  // the image, RGBA rows
    unsigned width = 0, height = 0;
    std::string tooltip;
    TrayMenu menu;
    std::function<void(Shell&, const std::string&)> on_menu_event;
    std::function<void(TrayIcon&, const TrayIconEvent&)> on_icon_event;
    // Called once a second on the main thread, so the icon can follow what changes with time
    // alone (polls that stop coming).
    std::function<void(TrayIcon&)> on_clock;
};

class Shell {
  public:
    virtual ~Shell() = default;
    // None when the application has no window.
    virtual std::shared_ptr<Window> first_window() = 0;
    // Sends an application event with its payload to every listener of the page.
    virtual Status emit(std::string_view event, const nlohmann::json& payload) = 0;
    // Ends the application with the code (the event loop returns it).
    virtual void exit(int code) = 0;
    virtual Result<std::shared_ptr<TrayIcon>> create_tray_icon(TrayIconOptions options) = 0;
    // The start-at-login service; absent until added.
    virtual Status add_autostart(std::vector<std::string> launch_args) = 0;
    virtual Autostart* autostart() = 0;
    virtual const context::AppContext& app_context() const = 0;
};

// The shell's own services, added in the order given.
enum class ShellPlugin { Opener, FileAccess, Notification };

// The print service as the shell keeps it alive: whether it is meant to run now, the command
// that each of its polls calls, where the shell's notes about it go, and what learns that the
// page was loaded again (it lists nothing until its polls tell it).
struct ShellService {
    std::function<bool()> running;
    std::string poll_command;
    std::function<void(std::string_view)> log;
    std::function<void()> page_loaded;
};

struct ShellSetup {
    std::vector<ShellPlugin> plugins;
    ShellService service;
    std::function<Status(Shell&)> setup;
    // Every call of the page that is not one of the shell's own services goes here; the
    // dispatcher answers each through its respond, an unknown name included.
    std::function<void(CommandCall, CommandContext)> dispatch;
    // Another process of this user holds the agent's lock (another session's agent): this
    // start only shows the running window when that agent is in this session, else ends.
    bool runs_elsewhere = false;
};

}  // namespace kp::platform
