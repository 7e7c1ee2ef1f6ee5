#pragma once
// Everything the desktop shell starts with that is fixed when the program is built.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "context/embedded_assets.hpp"
#include "context/permissions.hpp"

namespace kp::context {

// The one window of the agent. Settings left at the shell's defaults are not listed.
struct MainWindowConfig {
    std::string label = "main";
    bool create = true;
    std::string url = "index.html";  // a page file of the embedded table
    std::string title = "Korvana Printer";
    int width = 1200;
    int height = 900;
    bool center = true;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool fullscreen = false;
    bool maximized = false;
    bool focus = true;
    bool visible = true;
    bool decorations = true;
    bool transparent = false;
    bool shadow = true;
    bool always_on_top = false;
    bool always_on_bottom = false;
    bool visible_on_all_workspaces = false;
    bool skip_taskbar = false;
    bool content_protected = false;
    bool drag_drop = true;
    bool incognito = false;
    bool zoom_hotkeys = false;
    bool browser_extensions = false;
    bool javascript_disabled = false;
    bool hidden_title = true;
};

struct ShellConfig {
    std::optional<std::string> product_name;
    std::string version;
    std::string identifier;
    std::vector<MainWindowConfig> windows;
    // Sent as a response header with every page file.
    std::optional<std::string> content_security_policy;
    // Read by the build only.
    std::string dev_url;
    std::string frontend_dist;
    std::vector<std::string> bundle_icons;
};

struct SemVer {
    unsigned major = 0, minor = 0, patch = 0;
    std::string pre, build;
};

struct AppPackage {
    std::string name;
    SemVer version;
    std::string authors;
    std::string description;
    std::string crate_name;
};

// 16 x 16 pixels, RGBA, rows top to bottom.
struct DefaultWindowIcon {
    static constexpr unsigned kWidth = 16;
    static constexpr unsigned kHeight = 16;
    std::span<const std::uint8_t> rgba;
};

struct AppContext {
    ShellConfig config;
    const EmbeddedAssetTable* assets = nullptr;
    DefaultWindowIcon default_window_icon;
    CommandPermissionTable permissions;
    AppPackage package;
};

// Builds the context from built-in constants; throws only when a constant does not parse.
AppContext create_app_context();

// What create_app_context runs on the context-builder thread; the error text on failure.
Result<AppContext> app_context_thread_body();

// "3.0.1" -> {3, 0, 1}; "-pre" and "+build" parts are kept apart.
Result<SemVer> parse_semver(std::string_view text);

// The policy of the page: its own files only, inline styles and data: images allowed.
inline constexpr std::string_view kPageContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "font-src 'self'; img-src 'self' data:";

}  // namespace kp::context
