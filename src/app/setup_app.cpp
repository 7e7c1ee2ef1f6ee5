/*
 * Loads the environment files, registers an autostart entry that starts with kAutostartArg, then
 * builds the tray icon from the application context: its icon pixels and size, the tooltip and the
 * menu. Menu, icon and clock events from the shell are forwarded to the tray handlers. On success
 * the icon goes to store_tray_handle. A failure to build the menu or create the icon ends setup
 * with that error, and no icon is stored.
 */
#include "app/setup_app.hpp"

#include "context/app_context.hpp"
#include "core/env_files.hpp"
#include "core/tray.hpp"

namespace kp {

std::string tray_tooltip(const context::AppContext& ctx) {
    return ctx.config.product_name.value_or("Printer App");
}

Status setup_app(platform::Shell& app) {
    load_env_files();
    // Without the service the autostart commands report their own errors.
    (void)app.add_autostart({std::string(kAutostartArg)});

    const context::AppContext& ctx = app.app_context();
    // The menu is first built with the polling-inactive status; the clock callback later hands
    // refresh_tray_status the current steady time.
    auto menu = build_tray_menu(app, kStatusPollingInactive);
    if (!menu) return fail(menu.error());

    platform::TrayIconOptions options;
    options.rgba = ctx.default_window_icon.rgba;
    options.width = context::DefaultWindowIcon::kWidth;
    options.height = context::DefaultWindowIcon::kHeight;
    options.tooltip = tray_tooltip(ctx);
    options.menu = std::move(*menu);
    options.on_menu_event = [](platform::Shell& shell, const std::string& id) {
        on_tray_menu_event(shell, id);
    };
    options.on_icon_event = [](platform::TrayIcon& icon, const platform::TrayIconEvent& event) {
        on_tray_icon_event(icon, event);
    };
    options.on_clock = [](platform::TrayIcon& icon) {
        refresh_tray_status(icon.app(), std::chrono::steady_clock::now());
    };
    auto icon = app.create_tray_icon(std::move(options));
    if (!icon) return fail(icon.error());
    store_tray_handle(std::move(*icon));
    return {};
}

}  // namespace kp
