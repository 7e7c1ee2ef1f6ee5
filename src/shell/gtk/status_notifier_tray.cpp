// The tray icon as a StatusNotifierItem of the program's own, with its menu over dbusmenu.
#include "shell/gtk/status_notifier_tray.hpp"

#include <gio/gio.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "core/log.hpp"
#include "shell/gtk/main_loop.hpp"

namespace kp::shell::gtk {

namespace {

// The object paths where the item and its menu are exported; the Menu property points hosts to
// kMenuPath.
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/StatusNotifierItem/Menu";
// The watcher's well-known name also serves as its interface name in the registration call.
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
// Introspection data for the one exported interface; property() has an answer for every property
// listed here, and on_method takes each method.
constexpr const char* kItemXml = R"XML(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)XML";

// A tray icon exported directly on the session bus. init builds the three state images and writes
// them as files, fills the menu server and asks for a bus name. Once the bus is acquired, the item
// object is registered and offered to every watcher that appears. After that, set_state and
// set_menu change what hosts read, but only from the main thread.
class NotifierTray final : public platform::TrayIcon {
  public:
    NotifierTray(platform::Shell& app, platform::TrayIconOptions options)
        : app_(app), options_(std::move(options)) {}

    // Must run on the main thread: set_menu refuses other threads, so init would fail there.
    Status init() {
        // Example: a 22x22 icon needs 22*22*4 = 1936 bytes; fewer bytes, or a side of zero, stop
        // here before any image is built.
        if (options_.width == 0 || options_.height == 0 ||
            options_.rgba.size() < static_cast<std::size_t>(options_.width) * options_.height * 4)
            return fail("the tray icon image is incomplete");
        images_[index(platform::TrayState::Active)].assign(options_.rgba.begin(),
                                                           options_.rgba.end());
        // Both derived images start from images_[0]; each helper takes its image by value and
        // returns a changed copy.
        images_[index(platform::TrayState::Error)] = with_error_mark(images_[0]);
        images_[index(platform::TrayState::Stopped)] = greyed(images_[0]);
        // The files are written before any bus work, so a directory or file that cannot be written
        // fails init with nothing exported.
        if (auto icons = write_icon_files(); !icons) return icons;
        GError* error = nullptr;
        info_ = g_dbus_node_info_new_for_xml(kItemXml, &error);
        if (!info_) return fail(gerror_text(error, "cannot describe the tray icon"));
        // The server must exist before set_menu, which gives it its root.
        menu_server_ = dbusmenu_server_new(kMenuPath);
        if (auto menu = set_menu(options_.menu); !menu) return menu;
        // The name follows the protocol's pattern; hosts learn it from the watcher.
        name_ = fmt::format("org.kde.StatusNotifierItem-{}-1", static_cast<long>(getpid()));
        // The name is owned asynchronously: on_bus_acquired exports the object later, and
        // on_name_lost reports a taken name or a missing bus. This object is the user data of both
        // callbacks, and no destroy notify is given.
        owner_id_ = g_bus_own_name(G_BUS_TYPE_SESSION, name_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
                                   on_bus_acquired, nullptr, on_name_lost, this, nullptr);
        // A clock handler, when set, runs once a second for as long as the loop runs, since the
        // source always continues.
        if (options_.on_clock)
            g_timeout_add_seconds(
                1,
                [](gpointer self) -> gboolean {
                    auto* tray = static_cast<NotifierTray*>(self);
                    tray->options_.on_clock(*tray);
                    return G_SOURCE_CONTINUE;
                },
                this);
        return {};
    }

    platform::Shell& app() override { return app_; }

    Status set_menu(const platform::TrayMenu& menu) override {
        // A change from another thread is refused, not posted to the main thread.
        if (!on_main_thread()) return fail("the tray menu can only change on the main thread");
        // A new root is built with every item and then set as a whole, replacing the previous
        // tree.
        DbusmenuMenuitem* root = dbusmenu_menuitem_new();
        for (const auto& item : menu.items) {
            DbusmenuMenuitem* entry = dbusmenu_menuitem_new();
            dbusmenu_menuitem_property_set(entry, DBUSMENU_MENUITEM_PROP_LABEL, item.label.c_str());
            dbusmenu_menuitem_property_set_bool(entry, DBUSMENU_MENUITEM_PROP_ENABLED,
                                                item.enabled);
            // The item's id rides on the entry as object data, freed along with it; on_item reads
            // it back when the entry is activated.
            g_object_set_data_full(G_OBJECT(entry), "kp-id", g_strdup(item.id.c_str()), g_free);
            g_signal_connect(entry, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(on_item),
                             this);
            dbusmenu_menuitem_child_append(root, entry);
            // The local references to each entry and to the root are dropped after they are handed
            // to their parent and to the server.
            g_object_unref(entry);
        }
        dbusmenu_server_set_root(menu_server_, root);
        g_object_unref(root);
        return {};
    }

    // Hosts read the properties again when told of the change.
    Status set_state(platform::TrayState state, std::string_view description) override {
        if (!on_main_thread()) return fail("the tray icon can only change on the main thread");
        // Only a changed state sends NewStatus and NewIcon; the tooltip signal goes out on every
        // call because the description may have changed.
        const bool status_changed = state_ != state;
        state_ = state;
        description_ = description;
        // Before the bus is acquired, the new state is only stored; hosts read it when they first
        // query the properties.
        if (!bus_) return {};
        if (status_changed) {
            emit_signal("NewStatus", g_variant_new("(s)", status_text()));
            emit_signal("NewIcon", nullptr);
        }
        emit_signal("NewToolTip", nullptr);
        return {};
    }

  private:
    // The enum's value is the index into images_.
    static std::size_t index(platform::TrayState state) { return static_cast<std::size_t>(state); }

    // The same image with a red mark in its lower right corner, ringed in white.
    std::vector<std::uint8_t> with_error_mark(std::vector<std::uint8_t> rgba) const {
        const double w = options_.width, h = options_.height;
        // Example: for a 22x22 icon the mark is centred at (15.4, 15.4) with a radius of 22*0.27 =
        // 5.94.
        const double cx = w * 0.7, cy = h * 0.7, r = std::min(w, h) * 0.27;
        for (unsigned y = 0; y < options_.height; ++y)
            for (unsigned x = 0; x < options_.width; ++x) {
                // Distances are measured from each pixel's centre, at x + 0.5 and y + 0.5.
                const double dx = x + 0.5 - cx, dy = y + 0.5 - cy;
                const double d = std::sqrt(dx * dx + dy * dy);
                if (d > r) continue;
                std::uint8_t* p = &rgba[(static_cast<std::size_t>(y) * options_.width + x) * 4];
                // The band one pixel wide at the disc's edge, from r - 1 to r, is painted white;
                // inside it the fill is red.
                const bool ring = d > r - 1.0;
                p[0] = ring ? 255 : 224;
                p[1] = ring ? 255 : 27;
                p[2] = ring ? 255 : 36;
                p[3] = 255;
            }
        return rgba;
    }

    // Grey and fainter: the service is not polling.
    static std::vector<std::uint8_t> greyed(std::vector<std::uint8_t> rgba) {
        for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
            // Weights of 30, 59 and 11 per hundred give the grey. Example: (200, 100, 50) gives
            // (6000 + 5900 + 550) / 100 = 124.
            const auto grey = static_cast<std::uint8_t>(
                (rgba[i] * 30 + rgba[i + 1] * 59 + rgba[i + 2] * 11) / 100);
            rgba[i] = rgba[i + 1] = rgba[i + 2] = grey;
            // Alpha drops to three fifths: 255 becomes 153.
            rgba[i + 3] = static_cast<std::uint8_t>(rgba[i + 3] * 3 / 5);
        }
        return rgba;
    }

    // These names match the PNG files that write_icon_files saves, which is how hosts that draw by
    // name find them through IconThemePath.
    static const char* icon_name(platform::TrayState state) {
        switch (state) {
            case platform::TrayState::Error:
                return "korvana-printer-tray-error";
            case platform::TrayState::Stopped:
                return "korvana-printer-tray-stopped";
            case platform::TrayState::Active:
                break;
        }
        return "korvana-printer-tray";
    }

    // An error asks for the user's attention; a stopped service keeps its icon in view, as
    // the icon is the way back to the window.
    const char* status_text() const {
        // Stopped maps to Active as well, so only an error changes the status the host sees.
        return state_ == platform::TrayState::Error ? "NeedsAttention" : "Active";
    }

    void emit_signal(const char* name, GVariant* parameters) {
        GError* error = nullptr;
        // The signal has no particular destination; a failed emit is cleared and goes unreported.
        if (!g_dbus_connection_emit_signal(bus_, nullptr, kItemPath, "org.kde.StatusNotifierItem",
                                           name, parameters, &error))
            g_clear_error(&error);
    }

    // Hosts that draw by name find the images in our own theme folder; the others take the
    // pixels of IconPixmap.
    Status write_icon_files() {
        std::error_code ec;
        // Without a runtime directory, the system's temporary directory is used.
        const char* runtime = g_get_user_runtime_dir();
        icon_dir_ = std::filesystem::path(runtime ? runtime : g_get_tmp_dir()) / "korvana-printer" /
                    "icons";
        // create_directories does not set an error when the folder already exists, so a later
        // start reuses it and saves over the files.
        std::filesystem::create_directories(icon_dir_, ec);
        if (ec) return fail(fmt::format("cannot create {}: {}", icon_dir_.string(), ec.message()));
        for (platform::TrayState state : {platform::TrayState::Active, platform::TrayState::Error,
                                          platform::TrayState::Stopped}) {
            // Each pixbuf borrows its state's bytes only until it has been saved and unreferenced.
            GdkPixbuf* pixbuf =
                pixbuf_from_rgba(images_[index(state)], options_.width, options_.height);
            if (!pixbuf) return fail("the tray icon image is incomplete");
            GError* error = nullptr;
            const std::string file =
                (icon_dir_ / (std::string(icon_name(state)) + ".png")).string();
            gboolean saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", &error, nullptr);
            g_object_unref(pixbuf);
            if (!saved) return fail(gerror_text(error, "cannot write the tray icon"));
        }
        return {};
    }

    // One ARGB32 image in network byte order, as the protocol carries pixels.
    GVariant* icon_pixmaps(platform::TrayState state) const {
        const std::vector<std::uint8_t>& rgba = images_[index(state)];
        GVariantBuilder images;
        g_variant_builder_init(&images, G_VARIANT_TYPE("a(iiay)"));
        // Example: the RGBA pixel (10, 20, 30, 255) becomes (255, 10, 20, 30), alpha first.
        std::vector<std::uint8_t> argb(rgba.size());
        for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
            argb[i] = rgba[i + 3];
            argb[i + 1] = rgba[i];
            argb[i + 2] = rgba[i + 1];
            argb[i + 3] = rgba[i + 2];
        }
        // g_variant_new_fixed_array copies the bytes, so the local buffer can go when this
        // returns.
        GVariant* bytes =
            g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
        // A single entry: width and height as int32, followed by the pixel bytes.
        g_variant_builder_add(&images, "(ii@ay)", static_cast<gint32>(options_.width),
                              static_cast<gint32>(options_.height), bytes);
        return g_variant_builder_end(&images);
    }

    GVariant* property(const char* name) const {
        const std::string_view n(name);
        // The tooltip option serves both as the item's title and as the tooltip's title; the
        // description becomes the tooltip's body.
        const char* title = options_.tooltip.c_str();
        if (n == "Category") return g_variant_new_string("ApplicationStatus");
        if (n == "Id") return g_variant_new_string("korvana-printer");
        if (n == "Title") return g_variant_new_string(title);
        if (n == "Status") return g_variant_new_string(status_text());
        if (n == "WindowId") return g_variant_new_int32(0);
        // Points hosts that draw by name at the folder write_icon_files filled.
        if (n == "IconThemePath") return g_variant_new_string(icon_dir_.c_str());
        if (n == "IconName") return g_variant_new_string(icon_name(state_));
        if (n == "IconPixmap") return icon_pixmaps(state_);
        // The attention icon is the error image, whatever the current state.
        if (n == "AttentionIconName")
            return g_variant_new_string(icon_name(platform::TrayState::Error));
        if (n == "AttentionIconPixmap") return icon_pixmaps(platform::TrayState::Error);
        if (n == "OverlayIconName" || n == "AttentionMovieName") return g_variant_new_string("");
        if (n == "OverlayIconPixmap")
            return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
        if (n == "ToolTip")
            return g_variant_new("(s@a(iiay)ss)", "",
                                 g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0), title,
                                 description_.c_str());
        // A click activates the item; the menu opens on the host's menu gesture.
        if (n == "ItemIsMenu") return g_variant_new_boolean(FALSE);
        if (n == "Menu") return g_variant_new_object_path(kMenuPath);
        // Any other name yields null, which the property getter in on_bus_acquired turns into an
        // unknown-property error.
        return nullptr;
    }

    // The host's gestures, as the shell's icon events: Activate is the primary click,
    // SecondaryActivate the middle one, ContextMenu the right one.
    void on_method(const char* method, GVariant* parameters) {
        // Every event is an up click on the same icon id; only the button and the position differ.
        platform::TrayIconEvent event;
        event.icon_id = "korvana-printer";
        event.kind = platform::TrayIconEvent::Kind::Click;
        event.state = platform::MouseButtonState::Up;
        const std::string_view m(method);
        // Scroll carries (is) rather than (ii), so it returns before the coordinates are read.
        if (m == "Scroll") return;
        gint32 x = 0, y = 0;
        g_variant_get(parameters, "(ii)", &x, &y);
        event.x = x;
        event.y = y;
        // The last branch takes ContextMenu, the only other method the interface declares once
        // Scroll has returned.
        if (m == "Activate")
            event.button = platform::MouseButton::Left;
        else if (m == "SecondaryActivate")
            event.button = platform::MouseButton::Middle;
        else
            event.button = platform::MouseButton::Right;
        if (options_.on_icon_event) options_.on_icon_event(*this, event);
    }

    static void on_bus_acquired(GDBusConnection* bus, const gchar*, gpointer self) {
        auto* tray = static_cast<NotifierTray*>(self);
        // One table is shared by every tray; the tray itself arrives as user data, and no property
        // setter is given because every property is read-only.
        static const GDBusInterfaceVTable vtable = {
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
               GVariant* parameters, GDBusMethodInvocation* invocation, gpointer me) {
                // Answer first: the handler may show the window, which the caller need not
                // wait for.
                g_dbus_method_invocation_return_value(invocation, nullptr);
                static_cast<NotifierTray*>(me)->on_method(method, parameters);
            },
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
               GError** error, gpointer me) -> GVariant* {
                GVariant* value = static_cast<NotifierTray*>(me)->property(name);
                if (!value)
                    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY,
                                "no property %s", name);
                return value;
            },
            nullptr,
            {}};
        GError* error = nullptr;
        // Only the first interface is exported, and it is the only one kItemXml declares.
        if (!g_dbus_connection_register_object(bus, kItemPath, tray->info_->interfaces[0], &vtable,
                                               tray, nullptr, &error)) {
            print_line(fmt::format("The tray icon could not be exported: {}",
                                   gerror_text(error, "unknown error")));
            return;
        }
        // bus_ is set only after a successful export, so set_state emits nothing while no object
        // is exported.
        tray->bus_ = bus;
        // Register with every watcher that appears (a panel started later, or restarted).
        tray->watch_id_ =
            g_bus_watch_name_on_connection(bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                           on_watcher_appeared, nullptr, tray, nullptr);
    }

    static void on_watcher_appeared(GDBusConnection* bus, const gchar*, const gchar*,
                                    gpointer self) {
        auto* tray = static_cast<NotifierTray*>(self);
        // The item registers under its own bus name, with the bus's default timeout (-1); the
        // watcher's reply goes to on_registered.
        g_dbus_connection_call(bus, kWatcherName, "/StatusNotifierWatcher", kWatcherName,
                               "RegisterStatusNotifierItem",
                               g_variant_new("(s)", tray->name_.c_str()), nullptr,
                               G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_registered, nullptr);
    }

    // A failed registration is only logged; the item stays exported and is offered again when the
    // watcher's name appears again.
    static void on_registered(GObject* bus, GAsyncResult* result, gpointer) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
        if (reply)
            g_variant_unref(reply);
        else
            print_line(fmt::format("The tray icon could not be registered: {}",
                                   gerror_text(error, "unknown error")));
    }

    // Only logs; nothing is torn down.
    static void on_name_lost(GDBusConnection* bus, const gchar* name, gpointer) {
        // Without a session bus there is no tray to show the icon in.
        print_line(bus ? fmt::format("The tray icon's bus name {} is taken", name)
                       : std::string("The tray icon is not shown: no session bus"));
    }

    static void on_item(DbusmenuMenuitem* item, guint, gpointer self) {
        auto* tray = static_cast<NotifierTray*>(self);
        // A missing id reaches the handler as an empty string, and the handler receives the shell
        // rather than the tray.
        const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "kp-id"));
        if (tray->options_.on_menu_event) tray->options_.on_menu_event(tray->app_, id ? id : "");
    }

    platform::Shell& app_;
    platform::TrayIconOptions options_;
    // The image of each state, RGBA rows, in the order of TrayState.
    std::array<std::vector<std::uint8_t>, 3> images_;
    // Until the first status comes, the service is not polling.
    platform::TrayState state_ = platform::TrayState::Stopped;
    std::string description_;
    // Set once the item object is exported; null until then.
    GDBusConnection* bus_ = nullptr;
    std::filesystem::path icon_dir_;
    // on_bus_acquired reads the interface to export from here, so it has to be filled before the
    // bus name is asked for.
    GDBusNodeInfo* info_ = nullptr;
    DbusmenuServer* menu_server_ = nullptr;
    std::string name_;
    guint owner_id_ = 0;
    guint watch_id_ = 0;
};

}  // namespace

Result<std::shared_ptr<platform::TrayIcon>> make_status_notifier_tray(
    platform::Shell& app, platform::TrayIconOptions options) {
    auto tray = std::make_shared<NotifierTray>(app, std::move(options));
    // A failed init passes on only its error text, and the tray it built is dropped with the
    // shared pointer.
    if (auto ok = tray->init(); !ok) return fail(ok.error());
    return std::shared_ptr<platform::TrayIcon>(tray);
}

}  // namespace kp::shell::gtk
