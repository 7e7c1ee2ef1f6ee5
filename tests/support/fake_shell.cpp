/*
 * Implements the recording fakes. Each FakeWindow request appends its name under the mutex before
 * acting, so calls() returns a copy in call order. show and hide also flip the atomic visible
 * flag. FakeShell's emit, create_tray_icon and add_autostart fail with the set error text when one
 * is given, and otherwise keep what they were handed. eventually polls a predicate every 5 ms
 * until a deadline.
 */
#include "fake_shell.hpp"

#include <thread>

namespace kp::test {

void FakeWindow::record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
}

std::vector<std::string> FakeWindow::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

Result<bool> FakeWindow::is_visible() {
    record("is_visible");
    // The name is recorded before the error check, so a failing is_visible still shows up in
    // calls().
    if (visible_error) return fail(*visible_error);
    return visible;
}

Status FakeWindow::show() {
    record("show");
    visible = true;
    return {};
}

Status FakeWindow::unminimize() {
    record("unminimize");
    return {};
}

Status FakeWindow::set_focus() {
    record("set_focus");
    return {};
}

Status FakeWindow::hide() {
    record("hide");
    visible = false;
    return {};
}

platform::Shell& FakeTray::app() {
    return app_;
}

Status FakeTray::set_menu(const platform::TrayMenu& menu) {
    menus.push_back(menu);
    return {};
}

Status FakeTray::set_state(platform::TrayState state, std::string_view description) {
    states.emplace_back(state, std::string(description));
    return {};
}

FakeShell::FakeShell() : ctx(context::create_app_context()) {}

Status FakeShell::emit(std::string_view event, const nlohmann::json& payload) {
    if (emit_error) return fail(*emit_error);
    events.emplace_back(std::string(event), payload);
    return {};
}

Result<std::shared_ptr<platform::TrayIcon>> FakeShell::create_tray_icon(
    platform::TrayIconOptions options) {
    if (tray_error) return fail(*tray_error);
    tray_options = std::move(options);
    // Each call replaces tray with a new FakeTray bound to this shell, so only the menus and
    // states of the latest icon stay reachable through tray.
    tray = std::make_shared<FakeTray>(*this);
    return std::shared_ptr<platform::TrayIcon>(tray);
}

Status FakeShell::add_autostart(std::vector<std::string> launch_args) {
    // The arguments are stored before the error check, so a failing add_autostart still shows what
    // it was asked to register.
    autostart_args = launch_args;
    if (autostart_error) return fail(*autostart_error);
    return {};
}

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One last check after the deadline counts a predicate that turned true during the final
    // sleep. With a zero limit the loop is skipped and this is the only check.
    return pred();
}

}  // namespace kp::test
