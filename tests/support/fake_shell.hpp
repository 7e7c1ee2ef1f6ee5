/*
 * FakeShell hands out its one FakeWindow from first_window and a FakeTray from create_tray_icon.
 * Tests read the public fields to see what was emitted, which exit codes were asked for, what was
 * set on the tray and what was registered for autostart. Setting one of the *_error optionals
 * makes the matching call fail with that text. The window guards its call list with a mutex, while
 * the shell's and the tray's vectors are plain members with no lock of their own.
 */
#pragma once
// A recording stand-in for the desktop shell: window requests, events, exits, tray menus.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "context/app_context.hpp"
#include "platform/autostart.hpp"
#include "platform/shell.hpp"

namespace kp::test {

class FakeWindow : public platform::Window {
  public:
    // Starts true; show sets it true and hide sets it false.
    std::atomic<bool> visible{true};
    std::optional<std::string> visible_error;  // is_visible fails with this

    std::string label() const override { return "main"; }
    Result<bool> is_visible() override;
    Status show() override;
    Status unminimize() override;
    Status set_focus() override;
    Status hide() override;
    std::vector<std::string> calls() const;

  private:
    void record(std::string call);
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

class FakeShell;

class FakeTray : public platform::TrayIcon {
  public:
    // Holds a reference to the shell, so the shell must outlive the tray; app() returns that
    // shell.
    explicit FakeTray(FakeShell& app) : app_(app) {}
    platform::Shell& app() override;
    Status set_menu(const platform::TrayMenu& menu) override;
    Status set_state(platform::TrayState state, std::string_view description) override;
    std::vector<platform::TrayMenu> menus;  // every menu set after creation
    std::vector<std::pair<platform::TrayState, std::string>> states;  // every state set

  private:
    FakeShell& app_;
};

class FakeShell : public platform::Shell {
  public:
    FakeShell();

    // first_window returns this same window on every call.
    std::shared_ptr<FakeWindow> window = std::make_shared<FakeWindow>();
    std::optional<std::string> emit_error;
    std::optional<std::string> tray_error;
    std::optional<std::string> autostart_error;
    std::vector<std::pair<std::string, nlohmann::json>> events;
    // exit only records the code; nothing stops.
    std::vector<int> exits;
    std::optional<platform::TrayIconOptions> tray_options;
    std::shared_ptr<FakeTray> tray;
    // Empty until add_autostart is called. It is filled even when that call fails.
    std::optional<std::vector<std::string>> autostart_args;
    // Null unless a test sets it, so autostart() returns null by default.
    std::unique_ptr<platform::Autostart> autostart_service;
    // Built in the constructor by create_app_context and returned by app_context().
    context::AppContext ctx;

    std::shared_ptr<platform::Window> first_window() override { return window; }
    Status emit(std::string_view event, const nlohmann::json& payload) override;
    void exit(int code) override { exits.push_back(code); }
    Result<std::shared_ptr<platform::TrayIcon>> create_tray_icon(
        platform::TrayIconOptions options) override;
    Status add_autostart(std::vector<std::string> launch_args) override;
    platform::Autostart* autostart() override { return autostart_service.get(); }
    const context::AppContext& app_context() const override { return ctx; }
};

// Polls until the predicate holds or the time is up; true when it held.
bool eventually(const std::function<bool()>& pred,
                std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace kp::test
