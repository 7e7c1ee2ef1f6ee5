// The desktop shell on Linux: a GTK window with WebKitGTK showing the embedded page through the
// korvana:// scheme, the command bridge, the tray icon (a StatusNotifierItem with its dbusmenu),
// notifications (libnotify) and the link opener.
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <libnotify/notify.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <unistd.h>

#include "app/dispatcher.hpp"
#include "context/app_context.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "platform/autostart.hpp"
#include "platform/bridge_protocol.hpp"
#include "platform/files.hpp"
#include "platform/shell.hpp"

namespace kp::platform {

namespace {

// URI scheme of the embedded page. on_page_request answers it, and open_windows registers it as
// secure and CORS-enabled.
constexpr const char* kScheme = "korvana";
// Name of the script message handler; it must match the "script-message-received::korvana" signal
// detail connected in create_window.
constexpr const char* kHandlerName = "korvana";

// Set by run_shell before anything else. Until then it holds a default id, which matches no
// thread, so on_main posts all work.
std::thread::id main_thread_id;
// True only while gtk_main runs. exit and on_window_destroyed swap it to false, so gtk_main_quit
// is called at most once.
std::atomic<bool> loop_running{false};

bool on_main_thread() {
    return std::this_thread::get_id() == main_thread_id;
}

// Work for the GTK main loop; dropped once the loop has ended.
void idle_post(std::function<void()> work) {
    // The work is boxed on the heap because GLib carries only a pointer; the destroy notify
    // deletes the box when the source is removed. G_SOURCE_REMOVE makes each post run once, and
    // exceptions are caught because they cannot cross the C callback.
    auto* boxed = new std::function<void()>(std::move(work));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
            try {
                (*static_cast<std::function<void()>*>(p))();
            } catch (const std::exception& e) {
                print_line(fmt::format("main-thread work failed: {}", e.what()));
            }
            return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

// Runs now on the main thread, or hands the work to it.
void on_main(std::function<void()> work) {
    // On the main thread the work runs before on_main returns; on any other thread it runs later,
    // in the loop.
    if (on_main_thread())
        work();
    else
        idle_post(std::move(work));
}

// 32 hex digits. bridge_page_script puts the token into the page, and parse_bridge_message checks
// every message against it.
std::string random_token() {
    std::random_device rd;
    std::string out;
    static constexpr char kHex[] = "0123456789abcdef";
    for (int i = 0; i < 32; ++i) out += kHex[rd() % 16];
    return out;
}

// Takes ownership of the error and frees it. The fallback is used when the error is null or has no
// message.
std::string gerror_text(GError* error, std::string_view fallback) {
    std::string text = error && error->message ? error->message : std::string(fallback);
    if (error) g_error_free(error);
    return text;
}

GdkPixbuf* pixbuf_from_rgba(std::span<const std::uint8_t> rgba, unsigned w, unsigned h) {
    // Returns null when the buffer is short; a 16x16 image needs 1024 bytes. The row stride is
    // w*4, and the pixels are used in place with no copy and no destroy function.
    if (rgba.size() < static_cast<std::size_t>(w) * h * 4) return nullptr;
    // The bytes belong to the context, which lives for the whole run.
    return gdk_pixbuf_new_from_data(rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(w),
                                    static_cast<int>(h), static_cast<int>(w * 4), nullptr, nullptr);
}

// One local page in one window: the smallest caches, no cache of pages to go back to, no
// spelling checks, and painting on the CPU, which for a page this simple starts sooner and
// holds far less memory than a GL compositor (about 150 MB less in the web process).
void set_up_light_web_view(WebKitWebContext* context, WebKitSettings* settings) {
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_set_spell_checking_enabled(context, FALSE);
    webkit_settings_set_enable_page_cache(settings, FALSE);
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}

class GtkShell;

// Switches that only test builds have: a traced run, a page folder of the test's own, a start
// page of another origin, and a file that receives the page's visible text.
struct TestHooks {
    // Prints each command and, through on_resource_load, each load from outside the page origin.
    bool trace = false;
    // Served instead of the embedded assets, on the same origin.
    std::optional<context::AssetLookup> page;
    // Replaces the configured start page when set.
    std::string start_url;
    std::string page_text_file;
    std::string page_script_file;
};

#ifdef KP_TEST_HOOKS
// Every file of a folder, keyed like the embedded table.
context::AssetLookup folder_lookup(const std::string& dir) {
    // A shared map, so copies of the returned lookup share one table. Keys use forward slashes,
    // for example "/css/app.css". The folder is read once, and an iteration error simply ends the
    // walk.
    auto files = std::make_shared<std::map<std::string, std::vector<std::uint8_t>>>();
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::end(it); it.increment(ec)) {
        if (!it->is_regular_file()) continue;
        std::ifstream in(it->path(), std::ios::binary);
        std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                        std::istreambuf_iterator<char>());
        (*files)["/" + std::filesystem::relative(it->path(), dir).generic_string()] =
            std::move(bytes);
    }
    // Each lookup returns a copy of the stored bytes.
    return [files](std::string_view key) -> std::optional<std::vector<std::uint8_t>> {
        auto it = files->find(std::string(key));
        if (it == files->end()) return std::nullopt;
        return it->second;
    };
}

// "http://127.0.0.1:<port>/..." and nothing that only starts like it (user info, other hosts).
bool is_loopback_url(std::string_view url) {
    constexpr std::string_view prefix = "http://127.0.0.1:";
    if (!url.starts_with(prefix)) return false;
    std::string_view rest = url.substr(prefix.size());
    std::size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    return digits > 0 && (digits == rest.size() || rest[digits] == '/');
}

TestHooks test_hooks_from_environment() {
    TestHooks hooks;
    const char* trace = std::getenv("KP_TRACE_COMMANDS");
    // Only the exact value "1" turns tracing on.
    hooks.trace = trace && std::string_view(trace) == "1";
    // Read once at start.
    if (const char* dir = std::getenv("KP_TEST_PAGE_DIR"); dir && *dir)
        hooks.page = folder_lookup(dir);
    // Only loopback pages: a test opens one to prove the bridge refuses other origins.
    if (const char* other = std::getenv("KP_TEST_START_URL"); other && is_loopback_url(other))
        hooks.start_url = other;
    if (const char* file = std::getenv("KP_TEST_PAGE_TEXT_FILE"); file && *file)
        hooks.page_text_file = file;
    // A script a test drops here is run once in the page (then removed), as a user's click.
    if (const char* file = std::getenv("KP_TEST_PAGE_SCRIPT_FILE"); file && *file)
        hooks.page_script_file = file;
    return hooks;
}
#else
TestHooks test_hooks_from_environment() {
    return {};
}
#endif

// Wraps the GTK window for any thread. Queries wait for the main loop to answer, while actions are
// posted and return at once.
class MainWindow final : public Window {
  public:
    MainWindow(std::string label, GtkWidget* window) : label_(std::move(label)), window_(window) {}
    std::string label() const override { return label_; }

    Result<bool> is_visible() override {
        if (on_main_thread()) return visible_now();
        // The promise is held in a shared_ptr so that it outlives this call if the answer comes
        // after the wait has timed out.
        auto answer = std::make_shared<std::promise<Result<bool>>>();
        auto future = answer->get_future();
        idle_post([this, answer] { answer->set_value(visible_now()); });
        // A busy or ended main loop makes the wait time out, so the caller gets an error instead
        // of blocking forever.
        if (future.wait_for(std::chrono::seconds(5)) != std::future_status::ready)
            return fail("the window did not answer");
        return future.get();
    }
    Status show() override {
        return request([](GtkWindow* w) { gtk_widget_show(GTK_WIDGET(w)); });
    }
    Status unminimize() override {
        return request([](GtkWindow* w) { gtk_window_deiconify(w); });
    }
    Status set_focus() override {
        return request([](GtkWindow* w) { gtk_window_present(w); });
    }
    Status hide() override {
        return request([](GtkWindow* w) { gtk_widget_hide(GTK_WIDGET(w)); });
    }

    // Called from on_window_destroyed; afterwards posted actions do nothing and visible_now fails.
    void forget() { window_ = nullptr; }
    bool alive() const { return window_.load() != nullptr; }

  private:
    Result<bool> visible_now() {
        GtkWidget* window = window_.load();
        if (!window) return fail("the window is closed");
        return gtk_widget_get_visible(window) != FALSE;
    }
    // Always reports success, even when the window is gone by the time the action runs on the main
    // thread.
    Status request(void (*action)(GtkWindow*)) {
        // Requests from workers take effect on the main thread a moment later.
        on_main([this, action] {
            if (GtkWidget* window = window_.load()) action(GTK_WINDOW(window));
        });
        return {};
    }

    std::string label_;
    // Cleared on the main thread when the window is destroyed; workers only test it.
    std::atomic<GtkWidget*> window_;
};

// The tray icon is a StatusNotifierItem of our own, exported over D-Bus with its menu
// (dbusmenu). AppIndicator never hands the program a primary click, so a click on its icon
// could only open the menu; here the host's Activate reaches the icon-event handler.
constexpr const char* kItemPath = "/StatusNotifierItem";
// Object path of the dbusmenu server, which property() also returns as the item's Menu.
constexpr const char* kMenuPath = "/StatusNotifierItem/Menu";
// Bus name watched for the host. on_watcher_appeared also uses it as the interface name of the
// register call.
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
// Introspection data for the exported item; on_bus_acquired registers its single interface.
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

// Exports the tray item in stages. init writes the icon file, parses the interface, builds the
// menu and asks for a bus name. When the name is acquired, the object is registered and the
// watcher name is watched. Each time a watcher appears, the item registers with it. Host calls
// come back through on_method and property.
class NotifierTray final : public TrayIcon {
  public:
    NotifierTray(Shell& app, TrayIconOptions options) : app_(app), options_(std::move(options)) {}

    Status init() {
        // A 32x32 icon needs at least 4096 RGBA bytes.
        if (options_.width == 0 || options_.height == 0 ||
            options_.rgba.size() < static_cast<std::size_t>(options_.width) * options_.height * 4)
            return fail("the tray icon image is incomplete");
        if (auto icon = write_icon_file(); !icon) return icon;
        GError* error = nullptr;
        info_ = g_dbus_node_info_new_for_xml(kItemXml, &error);
        if (!info_) return fail(gerror_text(error, "cannot describe the tray icon"));
        menu_server_ = dbusmenu_server_new(kMenuPath);
        if (auto menu = set_menu(options_.menu); !menu) return menu;
        // The name follows the protocol's pattern; hosts learn it from the watcher.
        name_ = fmt::format("org.kde.StatusNotifierItem-{}-1", static_cast<long>(getpid()));
        // The bus callbacks run later in the main loop, so init returns before the name is owned
        // or the object is exported.
        owner_id_ = g_bus_own_name(G_BUS_TYPE_SESSION, name_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
                                   on_bus_acquired, nullptr, on_name_lost, this, nullptr);
        return {};
    }

    Shell& app() override { return app_; }

    Status set_menu(const TrayMenu& menu) override {
        // The menu objects are only touched on the main thread, so calls from other threads are
        // refused.
        if (!on_main_thread()) return fail("the tray menu can only change on the main thread");
        // Each call builds a new root and sets it, which replaces the whole menu. Each item keeps
        // its id as "kp-id" object data, which is freed with the item.
        DbusmenuMenuitem* root = dbusmenu_menuitem_new();
        for (const auto& item : menu.items) {
            DbusmenuMenuitem* entry = dbusmenu_menuitem_new();
            dbusmenu_menuitem_property_set(entry, DBUSMENU_MENUITEM_PROP_LABEL, item.label.c_str());
            dbusmenu_menuitem_property_set_bool(entry, DBUSMENU_MENUITEM_PROP_ENABLED,
                                                item.enabled);
            g_object_set_data_full(G_OBJECT(entry), "kp-id", g_strdup(item.id.c_str()), g_free);
            g_signal_connect(entry, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(on_item),
                             this);
            dbusmenu_menuitem_child_append(root, entry);
            // The parent now holds the item, so the local reference is dropped; the root's
            // reference is dropped the same way after set_root.
            g_object_unref(entry);
        }
        dbusmenu_server_set_root(menu_server_, root);
        g_object_unref(root);
        return {};
    }

  private:
    // Hosts that draw by name find the image in our own theme folder; the others take the
    // pixels of IconPixmap.
    Status write_icon_file() {
        std::error_code ec;
        const char* runtime = g_get_user_runtime_dir();
        // Uses the user's runtime folder, or the temporary folder when there is none.
        icon_dir_ = std::filesystem::path(runtime ? runtime : g_get_tmp_dir()) / "korvana-printer" /
                    "icons";
        std::filesystem::create_directories(icon_dir_, ec);
        if (ec) return fail(fmt::format("cannot create {}: {}", icon_dir_.string(), ec.message()));
        GdkPixbuf* pixbuf = pixbuf_from_rgba(options_.rgba, options_.width, options_.height);
        if (!pixbuf) return fail("the tray icon image is incomplete");
        GError* error = nullptr;
        const std::string file = (icon_dir_ / "korvana-printer-tray.png").string();
        // The file is written again at each init, under the name that IconName reports.
        gboolean saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", &error, nullptr);
        g_object_unref(pixbuf);
        if (!saved) return fail(gerror_text(error, "cannot write the tray icon"));
        return {};
    }

    // One ARGB32 image in network byte order, as the protocol carries pixels.
    GVariant* icon_pixmaps() const {
        GVariantBuilder images;
        g_variant_builder_init(&images, G_VARIANT_TYPE("a(iiay)"));
        std::vector<std::uint8_t> argb(options_.rgba.size());
        for (std::size_t i = 0; i + 3 < options_.rgba.size(); i += 4) {
            argb[i] = options_.rgba[i + 3];
            argb[i + 1] = options_.rgba[i];
            argb[i + 2] = options_.rgba[i + 1];
            argb[i + 3] = options_.rgba[i + 2];
        }
        // The fixed array copies the bytes, so argb may go out of scope once this returns.
        GVariant* bytes =
            g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
        g_variant_builder_add(&images, "(ii@ay)", static_cast<gint32>(options_.width),
                              static_cast<gint32>(options_.height), bytes);
        return g_variant_builder_end(&images);
    }

    // Returns a new floating value per read. An unknown name gives null, which the getter in
    // on_bus_acquired turns into an UnknownProperty error.
    GVariant* property(const char* name) const {
        const std::string_view n(name);
        const char* title = options_.tooltip.c_str();
        if (n == "Category") return g_variant_new_string("ApplicationStatus");
        if (n == "Id") return g_variant_new_string("korvana-printer");
        // Title and the tooltip's text both come from options_.tooltip.
        if (n == "Title") return g_variant_new_string(title);
        if (n == "Status") return g_variant_new_string("Active");
        if (n == "WindowId") return g_variant_new_int32(0);
        if (n == "IconThemePath") return g_variant_new_string(icon_dir_.c_str());
        if (n == "IconName") return g_variant_new_string("korvana-printer-tray");
        if (n == "IconPixmap") return icon_pixmaps();
        if (n == "OverlayIconName" || n == "AttentionIconName" || n == "AttentionMovieName")
            return g_variant_new_string("");
        if (n == "OverlayIconPixmap" || n == "AttentionIconPixmap")
            return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
        if (n == "ToolTip")
            return g_variant_new("(s@a(iiay)ss)", "",
                                 g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0), title,
                                 "");
        // A click activates the item; the menu opens on the host's menu gesture.
        if (n == "ItemIsMenu") return g_variant_new_boolean(FALSE);
        if (n == "Menu") return g_variant_new_object_path(kMenuPath);
        return nullptr;
    }

    // The host's gestures, as the shell's icon events: Activate is the primary click,
    // SecondaryActivate the middle one, ContextMenu the right one.
    void on_method(const char* method, GVariant* parameters) {
        TrayIconEvent event;
        event.icon_id = "korvana-printer";
        event.kind = TrayIconEvent::Kind::Click;
        event.state = MouseButtonState::Up;
        const std::string_view m(method);
        // Scroll carries (is) rather than (ii), so it returns before the two ints are read.
        if (m == "Scroll") return;
        gint32 x = 0, y = 0;
        g_variant_get(parameters, "(ii)", &x, &y);
        event.x = x;
        event.y = y;
        // Anything other than Activate and SecondaryActivate, meaning ContextMenu, is reported as
        // the right button.
        if (m == "Activate")
            event.button = MouseButton::Left;
        else if (m == "SecondaryActivate")
            event.button = MouseButton::Middle;
        else
            event.button = MouseButton::Right;
        if (options_.on_icon_event) options_.on_icon_event(*this, event);
    }

    static void on_bus_acquired(GDBusConnection* bus, const gchar*, gpointer self) {
        auto* tray = static_cast<NotifierTray*>(self);
        // Static because GDBus keeps the pointer to the table for the life of the registration;
        // the tray itself is passed as the user data.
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
        // interfaces[0] is the only interface in kItemXml.
        if (!g_dbus_connection_register_object(bus, kItemPath, tray->info_->interfaces[0], &vtable,
                                               tray, nullptr, &error)) {
            print_line(fmt::format("The tray icon could not be exported: {}",
                                   gerror_text(error, "unknown error")));
            return;
        }
        // Register with every watcher that appears (a panel started later, or restarted).
        tray->watch_id_ =
            g_bus_watch_name_on_connection(bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                           on_watcher_appeared, nullptr, tray, nullptr);
    }

    static void on_watcher_appeared(GDBusConnection* bus, const gchar*, const gchar*,
                                    gpointer self) {
        auto* tray = static_cast<NotifierTray*>(self);
        g_dbus_connection_call(bus, kWatcherName, "/StatusNotifierWatcher", kWatcherName,
                               "RegisterStatusNotifierItem",
                               g_variant_new("(s)", tray->name_.c_str()), nullptr,
                               G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_registered, nullptr);
    }

    // The outcome of the registration is only logged; nothing retries until the watcher appears
    // again.
    static void on_registered(GObject* bus, GAsyncResult* result, gpointer) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
        if (reply)
            g_variant_unref(reply);
        else
            print_line(fmt::format("The tray icon could not be registered: {}",
                                   gerror_text(error, "unknown error")));
    }

    // GDBus calls this with a null connection when it cannot connect to the session bus at all.
    static void on_name_lost(GDBusConnection* bus, const gchar* name, gpointer) {
        // Without a session bus there is no tray to show the icon in.
        print_line(bus ? fmt::format("The tray icon's bus name {} is taken", name)
                       : std::string("The tray icon is not shown: no session bus"));
    }

    // An item without a kp-id is reported with an empty id.
    static void on_item(DbusmenuMenuitem* item, guint, gpointer self) {
        auto* tray = static_cast<NotifierTray*>(self);
        const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "kp-id"));
        if (tray->options_.on_menu_event) tray->options_.on_menu_event(tray->app_, id ? id : "");
    }

    Shell& app_;
    TrayIconOptions options_;
    std::filesystem::path icon_dir_;
    // Parsed interface description; on_bus_acquired reads it when registering the object.
    GDBusNodeInfo* info_ = nullptr;
    DbusmenuServer* menu_server_ = nullptr;
    std::string name_;
    // The id of the bus-name request and the id of the watch, as GLib returns them.
    guint owner_id_ = 0;
    guint watch_id_ = 0;
};

// Runs one window whose page talks to native code through script messages. on_message checks the
// page origin and the token. handle_call then either runs a service command inline or hands the
// call to invoke_handler, whose respond callback may run on any thread. reply posts the answer to
// the main thread, where it is dropped if the page has reloaded since the call.
class GtkShell final : public Shell {
  public:
    GtkShell(ShellSetup setup, const context::AppContext& ctx)
        : setup_(std::move(setup)), ctx_(ctx), token_(random_token()) {
        TestHooks hooks = test_hooks_from_environment();
        trace_ = hooks.trace;
        // Tests may serve a page folder of their own on the page's origin instead of the
        // embedded table.
        test_page_ = std::move(hooks.page);
        test_start_url_ = std::move(hooks.start_url);
        page_text_file_ = std::move(hooks.page_text_file);
        page_script_file_ = std::move(hooks.page_script_file);
    }

    bool has_plugin(ShellPlugin p) const {
        for (auto q : setup_.plugins)
            if (q == p) return true;
        return false;
    }

    Status open_windows() {
        // notify_init's result is kept; false makes the notify command fail later.
        if (has_plugin(ShellPlugin::Notification))
            notifications_ =
                notify_init(ctx_.config.product_name.value_or("Korvana Printer").c_str());

        // One web context for all views, with the page scheme served by on_page_request.
        web_context_ = webkit_web_context_new();
        webkit_web_context_register_uri_scheme(web_context_, kScheme, on_page_request, this,
                                               nullptr);
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
        webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

        // Windows with create off are skipped. Each create_window overwrites window_ and view_, so
        // with several windows the shell tracks the last one.
        for (const auto& config : ctx_.config.windows) {
            if (!config.create) continue;
            auto made = create_window(config);
            if (!made) return made;
        }
        start_page_text_writer();
        return {};
    }

    // Shell
    std::shared_ptr<Window> first_window() override {
        // Returns null once the window has been destroyed.
        if (window_ && window_->alive()) return window_;
        return nullptr;
    }

    Status emit(std::string_view event, const nlohmann::json& payload) override {
        // The script is built on the caller's thread and run on the main thread. Success is
        // returned before it runs, and evaluate drops it when there is no view.
        std::string script = emit_event_script(event, payload);
        on_main([this, script = std::move(script)] { evaluate(script); });
        return {};
    }

    void exit(int code) override {
        // The code is stored first so run_shell can return it once gtk_main has ended.
        exit_code_ = code;
        on_main([] {
            if (loop_running.exchange(false)) gtk_main_quit();
        });
    }

    Result<std::shared_ptr<TrayIcon>> create_tray_icon(TrayIconOptions options) override {
        // A failed init drops the tray. tray_ keeps a tray that worked alive, because the GLib
        // callbacks hold a raw pointer to it.
        auto tray = std::make_shared<NotifierTray>(*this, std::move(options));
        if (auto ok = tray->init(); !ok) return fail(ok.error());
        tray_ = tray;
        return std::shared_ptr<TrayIcon>(tray);
    }

    Status add_autostart(std::vector<std::string> launch_args) override {
        auto service = make_login_autostart(ctx_.config.product_name.value_or("Korvana Printer"),
                                            std::move(launch_args));
        if (!service) return fail(service.error());
        // autostart() may be read from worker threads while add_autostart replaces the service, so
        // both take the mutex.
        std::lock_guard lock(autostart_mutex_);
        autostart_ = std::move(*service);
        return {};
    }

    Autostart* autostart() override {
        std::lock_guard lock(autostart_mutex_);
        return autostart_.get();
    }

    const context::AppContext& app_context() const override { return ctx_; }

    const ShellSetup& setup() const { return setup_; }
    int exit_code() const { return exit_code_; }

  private:
    Status create_window(const context::MainWindowConfig& config) {
        WebKitUserContentManager* content = webkit_user_content_manager_new();
        // Scripts are injected only into the top frame of pages under the page origin, so a test
        // start page on another origin gets none of them.
        const char* page_only[] = {"korvana://localhost/*", nullptr};
        auto add_script = [&](const std::string& source) {
            WebKitUserScript* script = webkit_user_script_new(
                source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, page_only, nullptr);
            webkit_user_content_manager_add_script(content, script);
            webkit_user_script_unref(script);
        };
        // The bridge script, which carries the token, is added before the plugin scripts.
        add_script(bridge_page_script(token_));
        for (auto plugin : setup_.plugins) {
            if (plugin == ShellPlugin::Opener) add_script(opener_page_script());
            if (plugin == ShellPlugin::Notification) add_script(notification_page_script());
        }
        // The signal's detail must equal kHandlerName, or messages would reach no callback.
        g_signal_connect(content, "script-message-received::korvana", G_CALLBACK(on_message), this);
        if (!webkit_user_content_manager_register_script_message_handler(content, kHandlerName))
            return fail("cannot register the command bridge");

        GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_,
                                                  "user-content-manager", content, nullptr));
        // The view keeps its own reference to the content manager, so the local one is dropped.
        g_object_unref(content);
        view_ = WEBKIT_WEB_VIEW(view);
        // The page handles no drops; left to WebKit, a dropped file or link would take the view
        // away from the page and stop its polling.
        gtk_drag_dest_unset(view);
        WebKitSettings* settings = webkit_web_view_get_settings(view_);
        webkit_settings_set_enable_javascript(settings, !config.javascript_disabled);
        set_up_light_web_view(web_context_, settings);
        g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), this);
        g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
        g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_process_ended), this);
        if (trace_)
            g_signal_connect(view, "resource-load-started", G_CALLBACK(on_resource_load), this);

        GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
        gtk_window_set_default_size(GTK_WINDOW(window), config.width, config.height);
        if (config.center) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
        gtk_window_set_resizable(GTK_WINDOW(window), config.resizable);
        gtk_window_set_decorated(GTK_WINDOW(window), config.decorations);
        gtk_window_set_deletable(GTK_WINDOW(window), config.closable);
        gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), config.skip_taskbar);
        gtk_window_set_keep_above(GTK_WINDOW(window), config.always_on_top);
        gtk_window_set_focus_on_map(GTK_WINDOW(window), config.focus);
        // If the default icon data is shorter than the stated size, no icon is set.
        if (GdkPixbuf* icon =
                pixbuf_from_rgba(ctx_.default_window_icon.rgba, context::DefaultWindowIcon::kWidth,
                                 context::DefaultWindowIcon::kHeight)) {
            gtk_window_set_icon(GTK_WINDOW(window), icon);
            g_object_unref(icon);
        }
        gtk_container_add(GTK_CONTAINER(window), view);
        // Destroying the window ends the application through on_window_destroyed.
        g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroyed), this);
        window_ = std::make_shared<MainWindow>(config.label, window);

        // The page starts loading even when the window stays hidden, so a hidden window still has
        // a live page.
        webkit_web_view_load_uri(view_, start_url(config).c_str());
        gtk_widget_show(view);
        if (config.visible) {
            gtk_widget_show(window);
            if (config.focus) gtk_window_present(GTK_WINDOW(window));
        }
        return {};
    }

    std::string start_url(const context::MainWindowConfig& config) const {
        if (!test_start_url_.empty()) return test_start_url_;
        // For example, the url "index.html" gives kPageOrigin + "/index.html".
        return std::string(context::kPageOrigin) + "/" + config.url;
    }

    // Every 500 ms the page's visible text goes to the test's file (whole, through a rename),
    // so a whole-program test can read what the page shows.
    void start_page_text_writer() {
        // With neither test file set, no timer is started at all.
        if (page_text_file_.empty() && page_script_file_.empty()) return;
        g_timeout_add(
            500,
            [](gpointer self) -> gboolean {
                auto* shell = static_cast<GtkShell*>(self);
                if (shell->view_) shell->run_page_script_file();
                // The script file is checked even when no text file is wanted.
                if (shell->page_text_file_.empty()) return G_SOURCE_CONTINUE;
                // The pending flag keeps at most one evaluation in flight; on_page_text clears it.
                if (!shell->view_ || shell->page_text_pending_) return G_SOURCE_CONTINUE;
                shell->page_text_pending_ = true;
                static constexpr char kScript[] = "document.body ? document.body.innerText : ''";
                webkit_web_view_evaluate_javascript(shell->view_, kScript, -1, nullptr, nullptr,
                                                    nullptr, on_page_text, self);
                return G_SOURCE_CONTINUE;
            },
            this);
    }

    void run_page_script_file() {
        // The file is removed after reading, even if reading failed, so each dropped script runs
        // at most once.
        if (page_script_file_.empty() || !path_has_attributes(page_script_file_)) return;
        auto script = read_text_file(page_script_file_);
        std::remove(page_script_file_.c_str());
        if (script) evaluate(*script);
    }

    static void on_page_text(GObject* view, GAsyncResult* result, gpointer self) {
        auto* shell = static_cast<GtkShell*>(self);
        // Cleared first, so that an evaluation error does not stop later polls.
        shell->page_text_pending_ = false;
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
        if (!value) {
            g_clear_error(&error);
            return;
        }
        if (jsc_value_is_string(value)) {
            char* text = jsc_value_to_string(value);
            (void)replace_file_atomically(shell->page_text_file_, text ? text : "");
            g_free(text);
        }
        g_object_unref(value);
    }

    void evaluate(const std::string& script) {
        // Without a view, before creation or after destruction, the script is silently dropped.
        if (!view_) return;
        webkit_web_view_evaluate_javascript(view_, script.c_str(),
                                            static_cast<gssize>(script.size()), nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
    }

    // Call numbers start afresh with each page load: a reply is delivered only to the load
    // that made the call.
    void reply(std::uint64_t id, std::uint64_t load, CommandResult result) {
        // A success carries the result's text as given; a failure carries its message as a JSON
        // string passed through script_safe_json.
        std::string script =
            result
                ? resolve_call_script(id, true, result->text())
                : resolve_call_script(id, false, script_safe_json(nlohmann::json(result.error())));
        on_main([this, load, script = std::move(script)] {
            // page_load_ changes only on the main thread, so the comparison is made there; a reply
            // to an earlier load is dropped.
            if (load == page_load_) evaluate(script);
        });
    }

    static void on_page_request(WebKitURISchemeRequest* request, gpointer self) {
        auto* shell = static_cast<GtkShell*>(self);
        const char* uri = webkit_uri_scheme_request_get_uri(request);
        // A null URI is treated as empty. A path that cannot be parsed is answered with a
        // not-found error.
        auto path = context::page_request_path(uri ? uri : "");
        if (!path) {
            GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such page: %s", uri);
            webkit_uri_scheme_request_finish_error(request, error);
            g_error_free(error);
            return;
        }
        auto served = shell->test_page_ ? context::serve_page_path(*shell->test_page_, *path)
                                        : context::serve_page_path(*shell->ctx_.assets, *path);
        if (!served) {
            GError* error =
                g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, served.error().c_str());
            webkit_uri_scheme_request_finish_error(request, error);
            g_error_free(error);
            return;
        }
        // The served bytes move to the heap, and the GBytes frees them. The stream and the
        // response take their own references, so the local ones are released once the request is
        // finished.
        auto* bytes = new std::vector<std::uint8_t>(std::move(served->bytes));
        GBytes* body = g_bytes_new_with_free_func(
            bytes->data(), bytes->size(),
            [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, bytes);
        GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
        WebKitURISchemeResponse* response =
            webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
        webkit_uri_scheme_response_set_content_type(response, served->content_type.c_str());
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        // The Content-Security-Policy header is added only when the configuration has one.
        if (const auto& csp = shell->ctx_.config.content_security_policy)
            soup_message_headers_append(headers, "Content-Security-Policy", csp->c_str());
        webkit_uri_scheme_response_set_http_headers(response, headers);
        webkit_uri_scheme_response_set_status(response, 200, nullptr);
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
        g_object_unref(stream);
        g_bytes_unref(body);
    }

    static void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                           gpointer self) {
        auto* shell = static_cast<GtkShell*>(self);
        // The origin checked is that of the view's current URI, not of the message, so messages
        // while a test page of another origin is loaded are refused and logged.
        const char* uri = shell->view_ ? webkit_web_view_get_uri(shell->view_) : nullptr;
        const std::string page = uri ? uri : "";
        if (!context::is_page_origin(page)) {
            print_line(fmt::format("Refused a command call from another origin: {}",
                                   context::uri_origin(page)));
            return;
        }
        JSCValue* value = webkit_javascript_result_get_js_value(result);
        if (!jsc_value_is_string(value)) {
            print_line("Refused a command call: malformed bridge message");
            return;
        }
        char* text = jsc_value_to_string(value);
        // parse_bridge_message checks the token. A refusal may still name the call's id, and
        // refuse_call answers it.
        auto message = parse_bridge_message(text ? text : "", shell->token_);
        g_free(text);
        if (!message) {
            shell->refuse_call(message.error());
            return;
        }
        shell->handle_call(std::move(*message));
    }

    // A message that names the page's call is answered, so the page's promise settles.
    void refuse_call(const BridgeRefusal& refusal) {
        print_line(fmt::format("Refused a command call: {}", refusal.reason));
        // The answer is tied to the current load, so it reaches the page that is showing.
        if (refusal.call) reply(*refusal.call, page_load_, fail(refusal.reason));
    }

    void handle_call(BridgeMessage message) {
        if (trace_) print_line(fmt::format("command: {}", message.command));
        const std::uint64_t id = message.id;
        // The load is captured at call time, so a reply that arrives after a reload is dropped in
        // reply.
        const std::uint64_t load = page_load_;
        if (context::is_service_command(message.command)) {
            reply(id, load, run_service(message));
            return;
        }
        CommandCall call;
        call.name = message.command;
        call.args = std::move(message.args);
        call.respond = [this, id, load](CommandResult result) {
            reply(id, load, std::move(result));
        };
        std::string name = call.name;
        // The name is copied before the call is moved. If there is no handler, or the handler
        // declines the call, the page gets a not-found reply.
        if (!setup_.invoke_handler || !setup_.invoke_handler(std::move(call), CommandContext{this}))
            reply(id, load, fail(not_found_text(name)));
    }

    CommandResult run_service(const BridgeMessage& message) {
        const std::string label = window_ ? window_->label() : std::string();
        // Permissions are checked against the window's label, which is empty when there is no
        // window.
        if (auto allowed = ctx_.permissions.check(message.command, label, true); !allowed)
            return fail(allowed.error());
        const nlohmann::json args = message.args.value_or(nlohmann::json::object());
        auto text_arg = [&](const char* key) -> std::optional<std::string> {
            auto it = args.find(key);
            if (it == args.end() || !it->is_string()) return std::nullopt;
            return it->get<std::string>();
        };
        // A service command whose plugin is off falls through to "is not available".
        if (message.command == context::kOpenUrlCommand && has_plugin(ShellPlugin::Opener)) {
            auto url = text_arg("url");
            if (!url) return fail("open_url needs a url");
            if (!ctx_.permissions.opener_scope.allows(*url))
                return fail(fmt::format("Not allowed to open url {}", *url));
            GError* error = nullptr;
            // The address opens with the desktop's default handler for it.
            if (!g_app_info_launch_default_for_uri(url->c_str(), nullptr, &error))
                return fail(gerror_text(error, "cannot open the address"));
            return nlohmann::json(nullptr);
        }
        if (message.command == context::kNotifyCommand && has_plugin(ShellPlugin::Notification)) {
            if (!notifications_) return fail("desktop notifications are not available");
            const std::string title = text_arg("title").value_or("");
            std::string body = text_arg("body").value_or("");
            // Servers that read markup in the body get the text escaped: it may carry printer
            // names and error texts from outside.
            if (server_reads_markup()) {
                gchar* escaped = g_markup_escape_text(body.c_str(), -1);
                body = escaped;
                g_free(escaped);
            }
            NotifyNotification* note = notify_notification_new(
                title.c_str(), body.empty() ? nullptr : body.c_str(), nullptr);
            GError* error = nullptr;
            gboolean shown = notify_notification_show(note, &error);
            g_object_unref(note);
            if (!shown) return fail(gerror_text(error, "cannot show the notification"));
            return nlohmann::json(nullptr);
        }
        return fail(fmt::format("{} is not available", message.command));
    }

    // Caches the answer once the notification server has given one.
    bool server_reads_markup() {
        if (!markup_known_) {
            GList* caps = notify_get_server_caps();
            for (GList* c = caps; c; c = c->next)
                if (g_strcmp0(static_cast<const char*>(c->data), "body-markup") == 0)
                    markup_ = true;
            // Without an answer (no server yet) ask again next time.
            markup_known_ = caps != nullptr;
            g_list_free_full(caps, g_free);
        }
        return markup_;
    }

    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
        // Each load start adds one, so the first page's calls belong to load 1 and earlier replies
        // no longer match.
        if (event == WEBKIT_LOAD_STARTED) ++static_cast<GtkShell*>(self)->page_load_;
    }

    static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error,
                                   gpointer) {
        print_line(fmt::format("Page failed to load: {}: {}", uri ? uri : "",
                               error && error->message ? error->message : ""));
        // Returning FALSE lets WebKit's default handling, its error page, go ahead.
        return FALSE;
    }

    // Traced runs name every load that leaves the page's own origin; an image written into the
    // style sheet (data:) comes from nowhere.
    static void on_resource_load(WebKitWebView*, WebKitWebResource* resource, WebKitURIRequest*,
                                 gpointer) {
        const char* uri = webkit_web_resource_get_uri(resource);
        if (uri && !context::is_page_origin(uri) && !g_str_has_prefix(uri, "data:"))
            print_line(fmt::format("Outside request: {}", uri));
    }

    static void on_process_ended(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                 gpointer) {
        // The end is only logged; the view is not reloaded.
        print_line(
            fmt::format("The web view's process ended (reason {})", static_cast<int>(reason)));
    }

    static void on_window_destroyed(GtkWidget*, gpointer self) {
        auto* shell = static_cast<GtkShell*>(self);
        // The last window closed: the application ends, as with no close handler.
        if (shell->window_) shell->window_->forget();
        shell->view_ = nullptr;
        // The exchange makes sure gtk_main_quit runs once, even if exit() has already asked.
        if (loop_running.exchange(false)) gtk_main_quit();
    }

    ShellSetup setup_;
    const context::AppContext& ctx_;
    std::string token_;
    bool trace_ = false;
    // Whether notify_init succeeded; checked before every notification.
    bool notifications_ = false;
    // Set only after the server listed its capabilities; markup_ is meaningful only once this is
    // true.
    bool markup_known_ = false;
    bool markup_ = false;
    WebKitWebContext* web_context_ = nullptr;
    WebKitWebView* view_ = nullptr;
    std::shared_ptr<MainWindow> window_;
    std::shared_ptr<NotifierTray> tray_;
    std::mutex autostart_mutex_;
    std::unique_ptr<Autostart> autostart_;
    std::atomic<int> exit_code_{0};
    std::optional<context::AssetLookup> test_page_;
    std::string test_start_url_;
    std::string page_text_file_;
    std::string page_script_file_;
    // Main-thread flag: set when a text evaluation starts and cleared by on_page_text.
    bool page_text_pending_ = false;
    std::uint64_t page_load_ = 0;  // main thread only
};

}  // namespace

// The order matters: record the main thread, start GTK, install the poster, create the shell, open
// its windows, run the setup callback, then run the loop and finally silence the poster.
Result<int> run_shell(ShellSetup setup, const context::AppContext& app_context) {
    main_thread_id = std::this_thread::get_id();
    // Nothing in this process draws with GL (the web view paints on the CPU), and GDK would
    // otherwise load and start the GL driver only to pick a visual: about a tenth of a second
    // at every start. GDK reads the switch once; programs started later do not inherit it.
    const bool gl_set_by_user = g_getenv("GDK_GL") != nullptr;
    if (!gl_set_by_user) g_setenv("GDK_GL", "disable", TRUE);
    const bool display_opened = gtk_init_check(nullptr, nullptr);
    // The variable is removed right after GTK starts, so child processes do not inherit it.
    if (!gl_set_by_user) g_unsetenv("GDK_GL");
    if (!display_opened) return fail("cannot open the display");
    // From here on, other code can post work to the main loop through idle_post.
    set_main_thread_poster(idle_post);

    // Never destroyed: task workers may still hold the handle while the process ends.
    auto* shell = new GtkShell(std::move(setup), app_context);
    if (auto opened = shell->open_windows(); !opened) return fail(opened.error());
    if (shell->setup().setup) {
        if (auto done = shell->setup().setup(*shell); !done)
            return fail(fmt::format("setup failed: {}", done.error()));
    }
    // Set just before the loop, so quit requests call gtk_main_quit only while gtk_main is
    // running.
    loop_running = true;
    gtk_main();
    loop_running = false;
    // Late replies of tasks have nowhere to go now.
    set_main_thread_poster([](std::function<void()>) {});
    return shell->exit_code();
}

}  // namespace kp::platform
