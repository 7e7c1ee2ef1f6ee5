// Starts the real agent under Xvfb and proves the page <-> native bridge: the page's start-up
// calls reach the dispatcher and their replies come back, and a page of another origin is
// refused. Needs DISPLAY (scripts/test-services/xvfb.sh); under CI a missing display fails.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>

#include "agent_process.hpp"
#include "test_support.hpp"

// Last: Xlib's macros (None, Status, Bool) would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;

// A page in `folder` whose only content is the module script assets/<script>, written after.
void write_script_page(const fs::path& folder, const std::string& script) {
    fs::create_directories(folder / "assets");
    kp::test::write_file(folder / "index.html",
                         "<!doctype html><html><head><script type=\"module\" src=\"/assets/" +
                             script + "\"></script></head><body></body></html>");
}
using namespace std::chrono_literals;
using kp::test::Agent;
using kp::test::need_display;
using kp::test::run_text;
using kp::test::wait_for_page_text;
using kp::test::WindowState;

// What a window made of one XDND drop.
struct DropOutcome {
    bool answered = false;  // the window sent its status for the position
    bool accepted = false;
};

// Drops a text/uri-list on the window at the root position (x, y) as a file manager does
// (XDND version 5), answering the window's request for the data; bounded by a deadline.
DropOutcome drop_uri_list(const std::string& window_id, int x, int y, const std::string& uris) {
    DropOutcome outcome;
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) return outcome;
    const Window target = std::stoul(window_id, nullptr, 16);
    const Window source = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1, 1, 0, 0, 0);
    auto atom = [&](const char* name) { return XInternAtom(dpy, name, False); };
    const Atom enter = atom("XdndEnter"), position = atom("XdndPosition"),
               status = atom("XdndStatus"), drop = atom("XdndDrop"), leave = atom("XdndLeave"),
               finished = atom("XdndFinished"), selection = atom("XdndSelection"),
               copy = atom("XdndActionCopy"), uri_list = atom("text/uri-list");
    XSetSelectionOwner(dpy, selection, source, CurrentTime);
    auto send = [&](Atom type, long l1, long l2, long l3, long l4) {
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.display = dpy;
        e.xclient.window = target;
        e.xclient.message_type = type;
        e.xclient.format = 32;
        e.xclient.data.l[0] = static_cast<long>(source);
        e.xclient.data.l[1] = l1;
        e.xclient.data.l[2] = l2;
        e.xclient.data.l[3] = l3;
        e.xclient.data.l[4] = l4;
        XSendEvent(dpy, target, False, NoEventMask, &e);
        XFlush(dpy);
    };
    send(enter, 5L << 24, static_cast<long>(uri_list), 0, 0);
    send(position, 0, (static_cast<long>(x) << 16) | y, CurrentTime, static_cast<long>(copy));
    bool dropped = false;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!XPending(dpy)) {
            std::this_thread::sleep_for(10ms);
            continue;
        }
        XEvent e;
        XNextEvent(dpy, &e);
        if (e.type == SelectionRequest) {
            const XSelectionRequestEvent& req = e.xselectionrequest;
            XEvent reply{};
            reply.xselection.type = SelectionNotify;
            reply.xselection.requestor = req.requestor;
            reply.xselection.selection = req.selection;
            reply.xselection.target = req.target;
            reply.xselection.time = req.time;
            reply.xselection.property = None;
            if (req.target == uri_list) {
                XChangeProperty(dpy, req.requestor, req.property, uri_list, 8, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(uris.data()),
                                static_cast<int>(uris.size()));
                reply.xselection.property = req.property;
            }
            XSendEvent(dpy, req.requestor, False, NoEventMask, &reply);
            XFlush(dpy);
        } else if (e.type == ClientMessage && e.xclient.message_type == status && !dropped) {
            outcome.answered = true;
            outcome.accepted = (e.xclient.data.l[1] & 1) != 0;
            if (outcome.accepted) {
                send(drop, 0, CurrentTime, 0, 0);
                dropped = true;
            } else {
                send(leave, 0, 0, 0, 0);
                break;
            }
        } else if (e.type == ClientMessage && e.xclient.message_type == finished) {
            break;
        }
    }
    XDestroyWindow(dpy, source);
    XCloseDisplay(dpy);
    return outcome;
}

// Serves the test page of the fixtures on the page's own origin instead of the built page.
const std::string kPlaceholderPage =
    "KP_TEST_PAGE_DIR=" + std::string(KP_TEST_FIXTURES) + "/placeholder-page";

TEST(ShellE2E, PageCallsReachTheDispatcherAndRepliesReturn) {
    if (!need_display()) GTEST_SKIP() << "no DISPLAY";
    kp::test::TempDir home;
    // As the login entry starts it; the window opens all the same.
    Agent agent(home, {kPlaceholderPage}, {"--hidden"});
    ASSERT_TRUE(agent.started());

    // The placeholder reads the autostart state only after get_app_version has answered.
    ASSERT_TRUE(agent.wait_for("Autostart enabled: false")) << agent.output();
    const std::string out = agent.output();
    EXPECT_NE(out.find("command: get_app_version\n"), std::string::npos) << out;
    EXPECT_NE(out.find("command: is_autostart_enabled\n"), std::string::npos) << out;
    // new Notification(...) reached the shell's notification service.
    EXPECT_TRUE(agent.wait_for("command: plugin:notification|notify")) << agent.output();
    // The page's file-access call was refused (its rejection led to the log read).
    ASSERT_TRUE(agent.wait_for("command: get_latest_logs")) << agent.output();
    EXPECT_EQ(agent.output().find("command: get_config_path_command"), std::string::npos);
    EXPECT_EQ(out.find("Refused"), std::string::npos) << out;
    EXPECT_EQ(out.find("Page failed to load"), std::string::npos) << out;
    // Fonts, styles and scripts all come from the embedded table.
    EXPECT_EQ(out.find("Outside request:"), std::string::npos) << out;
    // Inline scripts are blocked by the page's content-security policy header.
    EXPECT_EQ(out.find("command: greet\n"), std::string::npos) << out;

    // 1200 x 900, centred on the 1280 x 1024 screen, visible, titled.
    ASSERT_TRUE(agent.window_becomes([](const WindowState& w) { return w.viewable; }));
    const WindowState w = *agent.window();
    EXPECT_EQ(w.name, "Korvana Printer");
    EXPECT_EQ(w.width, 1200);
    EXPECT_EQ(w.height, 900);
    EXPECT_EQ(w.x, 40);
    EXPECT_EQ(w.y, 62);
}

// The page built into the program, served from the embedded table.
TEST(ShellE2E, TheEmbeddedPageLoadsWithEverythingFromItsOwnOrigin) {
    if (!need_display()) GTEST_SKIP() << "no DISPLAY";
    kp::test::TempDir home;
    Agent agent(home, {});
    ASSERT_TRUE(agent.started());
    // Every version of the page asks for the version when it starts.
    ASSERT_TRUE(agent.wait_for("command: get_app_version")) << agent.output();
    std::this_thread::sleep_for(1s);  // let the fonts and images load
    const std::string out = agent.output();
    EXPECT_EQ(out.find("Outside request:"), std::string::npos) << out;
    EXPECT_EQ(out.find("Page failed to load"), std::string::npos) << out;
    EXPECT_EQ(out.find("Refused"), std::string::npos) << out;
    EXPECT_TRUE(agent.window_becomes([](const WindowState& w) { return w.viewable; }));

    if (const char* shot = std::getenv("KP_E2E_SCREENSHOT")) {
        std::string cmd = "import -window root '" + std::string(shot) + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
    }
}

TEST(ShellE2E, APageOfAnotherOriginIsRefused) {
    if (!need_display()) GTEST_SKIP() << "no DISPLAY";
    httplib::Server server;
    std::atomic<bool> posted{false};
    std::string bridge_seen;
    std::mutex mutex;
    server.Get("/", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"(<!doctype html><html><body><script>
const seen = typeof window.korvana;
try {
  window.webkit.messageHandlers.korvana.postMessage(JSON.stringify(
    {id: 1, token: "guess", command: "get_app_version", args: {}}));
} catch (e) {}
fetch("/posted?korvana=" + seen);
</script></body></html>)",
                        "text/html");
    });
    server.Get("/posted", [&](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mutex);
        bridge_seen = req.get_param_value("korvana");
        posted = true;
        res.set_content("ok", "text/plain");
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    std::thread serving([&] { server.listen_after_bind(); });

    kp::test::TempDir home;
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
    {
        Agent agent(home, {"KP_TEST_START_URL=" + url});
        ASSERT_TRUE(agent.started());
        const std::string refusal =
            "Refused a command call from another origin: http://127.0.0.1:" + std::to_string(port);
        EXPECT_TRUE(agent.wait_for(refusal)) << agent.output();
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!posted && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(50ms);
        EXPECT_TRUE(posted);
        {
            std::lock_guard lock(mutex);
            EXPECT_EQ(bridge_seen, "undefined");  // the bridge script is only in the own page
        }
        EXPECT_EQ(agent.output().find("command: "), std::string::npos) << agent.output();
        // Traced runs name loads from elsewhere; the own page's test relies on that.
        EXPECT_TRUE(agent.printed("Outside request: " + url)) << agent.output();
    }
    server.stop();
    serving.join();
}

// The page handles no drops: a file dropped on the window must not take the web view away
// from the page (and its poll timer with it).
TEST(ShellE2E, AFileDroppedOnTheWindowLeavesThePageInPlace) {
    if (!need_display()) GTEST_SKIP() << "no DISPLAY";
    kp::test::TempDir home;
    const auto dropped = home.path() / "dropped.html";
    kp::test::write_file(dropped, "<!doctype html><p>dropped</p>");
    Agent agent(home, {kPlaceholderPage});
    ASSERT_TRUE(agent.started());
    ASSERT_TRUE(agent.wait_for("Autostart enabled: false")) << agent.output();
    ASSERT_TRUE(agent.window_becomes([](const WindowState& w) { return w.viewable; }));
    const WindowState w = *agent.window();

    const DropOutcome outcome = drop_uri_list(w.id, w.x + w.width / 2, w.y + w.height / 2,
                                              "file://" + dropped.string() + "\r\n");
    EXPECT_TRUE(outcome.answered);
    EXPECT_FALSE(outcome.accepted);
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(agent.output().find("Outside request: file:"), std::string::npos) << agent.output();
}

// A reply that was still on its way when the page reloaded belongs to the old page: it must
// not settle the new page's call that happens to carry the same number.
TEST(ShellE2E, AReplyForTheOldPageNeverReachesTheReloadedOne) {
    if (!need_display()) GTEST_SKIP() << "no DISPLAY";
    httplib::Server server;
    server.Get("/slow-first", [](const httplib::Request&, httplib::Response& res) {
        std::this_thread::sleep_for(1500ms);
        res.status = 404;
    });
    server.Get("/slow-second", [](const httplib::Request&, httplib::Response& res) {
        std::this_thread::sleep_for(3s);
        res.status = 500;
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    std::thread serving([&] { server.listen_after_bind(); });

    kp::test::TempDir home;
    const fs::path page = home.path() / "page";
    write_script_page(page, "reload.js");
    // Call 1 of the first load is slow; the page reloads at once and its call 1 is slower.
    kp::test::write_file(
        page / "assets" / "reload.js",
        "const image = (path) => window.korvana.invoke('print_image_from_url',\n"
        "  { printerName: 'Kitchen', imageUrl: 'http://127.0.0.1:" +
            std::to_string(port) +
            "' + path });\n"
            "if (!location.search.includes('second')) {\n"
            "  image('/slow-first').catch(() => {});\n"
            "  location.replace('/index.html?second');\n"
            "} else {\n"
            "  image('/slow-second').then((reply) => window.korvana.invoke(\n"
            "    String(reply && reply.error).includes('500') ? 'report_fresh' : 'report_stale',\n"
            "    {})).catch(() => {});\n"
            "}\n");
    {
        Agent agent(home, {"KP_TEST_PAGE_DIR=" + page.string()});
        ASSERT_TRUE(agent.started());
        auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline &&
               agent.output().find("command: report_") == std::string::npos)
            std::this_thread::sleep_for(100ms);
        EXPECT_TRUE(agent.printed("command: report_fresh")) << agent.output();
        EXPECT_FALSE(agent.printed("command: report_stale")) << agent.output();
    }
    server.stop();
    serving.join();
}

// The tray menu as the agent exports it over D-Bus (dbusmenu), driven the way a tray host
// drives it. Xvfb has no tray host, but the exported menu is the real one.
TEST(ShellE2E, TrayMenuItemsAndQuit) {
    if (!need_display()) GTEST_SKIP() << "no DISPLAY";
    kp::test::TempDir home;
    Agent agent(home, {kPlaceholderPage});
    ASSERT_TRUE(agent.started());
    // A host finds the menu through the item's Menu property.
    const auto owner_name = agent.tray_item();
    ASSERT_TRUE(owner_name) << agent.output();
    const std::string owner = *owner_name;
    const auto menu = agent.tray_property(owner, "Menu");
    ASSERT_TRUE(menu);
    std::smatch path_match;
    ASSERT_TRUE(std::regex_search(*menu, path_match, std::regex("objectpath '([^']+)'"))) << *menu;
    const std::string menu_path = path_match[1];
    std::string layout;
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (layout.empty() && std::chrono::steady_clock::now() < deadline) {
        auto got = agent.gdbus("call --session --dest " + owner + " --object-path " + menu_path +
                               " --method com.canonical.dbusmenu.GetLayout 0 -- -1 '[]'");
        if (got && got->find("'label'") != std::string::npos)
            layout = *got;
        else
            std::this_thread::sleep_for(200ms);
    }
    ASSERT_FALSE(layout.empty()) << agent.output();

    // Items in order: (id, {'enabled': <false>, 'label': <'...'>}, ...).
    struct Item {
        int id;
        std::string label;
        bool enabled;
    };
    std::vector<Item> items;
    std::regex item(R"(\((\d+), \{([^}]*'label': <'([^']*)'>[^}]*)\})");
    for (std::sregex_iterator it(layout.begin(), layout.end(), item), end; it != end; ++it)
        items.push_back({std::stoi((*it)[1]), (*it)[3],
                         (*it)[2].str().find("'enabled': <false>") == std::string::npos});
    const std::vector<std::pair<std::string, bool>> expected{
        {"Show Window", true},       {"Hide Window", true},
        {"Version: 3.0.1", false},   {"Status: Polling Inactive", false},
        {"Check for Updates", true}, {"Quit", true}};
    ASSERT_EQ(items.size(), expected.size()) << layout;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(items[i].label, expected[i].first);
        EXPECT_EQ(items[i].enabled, expected[i].second) << items[i].label;
    }

    auto click = [&](int id) {
        return agent.gdbus("call --session --dest " + owner + " --object-path " + menu_path +
                           " --method com.canonical.dbusmenu.Event -- " + std::to_string(id) +
                           " clicked '<0>' 0");
    };
    // The page subscribes to check-for-updates before it asks for the version.
    ASSERT_TRUE(agent.wait_for("command: get_app_version")) << agent.output();
    ASSERT_TRUE(click(items[1].id));
    EXPECT_TRUE(agent.wait_for("Hide menu item clicked", 10s));
    EXPECT_TRUE(agent.window_becomes([](const WindowState& w) { return !w.viewable; }));
    ASSERT_TRUE(click(items[0].id));
    EXPECT_TRUE(agent.wait_for("Window shown successfully", 10s)) << agent.output();
    EXPECT_TRUE(agent.window_becomes([](const WindowState& w) { return w.viewable; }));
    // "Check for Updates" reaches the page's listener of check-for-updates, which asks the
    // native side for the polling state.
    ASSERT_TRUE(click(items[4].id));
    EXPECT_TRUE(agent.wait_for("Update menu item clicked", 10s));
    EXPECT_TRUE(agent.wait_for("command: get_polling_status", 10s)) << agent.output();

    // The agent may end before the bus has carried the answer to this call.
    (void)click(items[5].id);
    EXPECT_TRUE(agent.wait_for("Quit menu item clicked", 10s));
    EXPECT_EQ(agent.wait_exit(15s), std::optional<int>(0)) << agent.output();
}

// A StatusNotifierWatcher on the agent's session bus, as a desktop panel runs one: it records
// the items that register with it. Its own thread runs its connection.
class TestWatcher {
  public:
    explicit TestWatcher(std::string address)
        : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
        thread_ = std::thread([this, address = std::move(address)] { run(address); });
    }
    ~TestWatcher() {
        // Quits from inside the loop, so a stop before the loop runs is not lost.
        GSource* stop = g_idle_source_new();
        g_source_set_callback(
            stop,
            [](gpointer loop) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            },
            loop_, nullptr);
        g_source_attach(stop, context_);
        g_source_unref(stop);
        thread_.join();
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }

    // The item names registered so far (bounded wait for the first).
    std::vector<std::string> wait_for_items(std::chrono::seconds limit = 20s) const {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            {
                std::lock_guard lock(mutex_);
                if (!items_.empty()) return items_;
            }
            std::this_thread::sleep_for(100ms);
        }
        std::lock_guard lock(mutex_);
        return items_;
    }

  private:
    void run(const std::string& address) {
        g_main_context_push_thread_default(context_);
        GError* error = nullptr;
        GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(R"XML(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
  </interface>
</node>)XML",
                                                           nullptr);
        static const GDBusInterfaceVTable vtable = {
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
               GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
                if (std::string_view(method) == "RegisterStatusNotifierItem") {
                    const gchar* service = nullptr;
                    g_variant_get(parameters, "(&s)", &service);
                    auto* me = static_cast<TestWatcher*>(self);
                    std::lock_guard lock(me->mutex_);
                    me->items_.emplace_back(service ? service : "");
                }
                g_dbus_method_invocation_return_value(invocation, nullptr);
            },
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
               GError**, gpointer) -> GVariant* {
                if (std::string_view(name) == "ProtocolVersion") return g_variant_new_int32(0);
                return g_variant_new_boolean(TRUE);
            },
            nullptr,
            {}};
        guint owner = 0;
        if (bus && info) {
            g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", info->interfaces[0],
                                              &vtable, this, nullptr, nullptr);
            owner = g_bus_own_name_on_connection(bus, "org.kde.StatusNotifierWatcher",
                                                 G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr,
                                                 nullptr, nullptr);
        }
        g_main_loop_run(loop_);
        if (owner) g_bus_unown_name(owner);
        if (info) g_dbus_node_info_unref(info);
        if (bus) g_object_unref(bus);
        g_clear_error(&error);
        g_main_context_pop_thread_default(context_);
    }

    GMainContext* context_;
    GMainLoop* loop_;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<std::string> items_;
};

// The icon registers with the panel's watcher; the panel's click (Activate) toggles the window,
// and the other gestures leave it alone.
TEST(ShellE2E, ClickingTheTrayIconTogglesTheWindow) {
    if (!need_display()) GTEST_SKIP() << "no DISPLAY";
    kp::test::TempDir home;
    Agent agent(home, {kPlaceholderPage});
    ASSERT_TRUE(agent.started());
    const auto item = agent.tray_item();
    ASSERT_TRUE(item) << agent.output();
    // A panel that starts after the agent still learns of the icon.
    TestWatcher watcher(agent.bus_address());
    EXPECT_EQ(watcher.wait_for_items(), std::vector<std::string>{*item}) << agent.output();
    EXPECT_EQ(agent.tray_property(*item, "ItemIsMenu"), "(<false>,)\n");
    EXPECT_EQ(agent.tray_property(*item, "Title"), "(<'Korvana Printer'>,)\n");
    // The image travels as pixels too, one ARGB value per pixel of the 16 x 16 icon.
    const std::string pixmap = agent.tray_property(*item, "IconPixmap").value_or("");
    EXPECT_TRUE(pixmap.starts_with("(<[(16, 16, [byte ")) << pixmap;
    std::size_t bytes = 0;
    for (auto at = pixmap.find("0x"); at != std::string::npos; at = pixmap.find("0x", at + 1))
        ++bytes;
    EXPECT_EQ(bytes, 16u * 16u * 4u);
    ASSERT_TRUE(agent.window_becomes([](const WindowState& w) { return w.viewable; }));

    ASSERT_TRUE(agent.tray_gesture(*item, "Activate", 10, 20));
    EXPECT_TRUE(agent.wait_for("Tray icon clicked - toggling window", 10s)) << agent.output();
    EXPECT_TRUE(agent.window_becomes([](const WindowState& w) { return !w.viewable; }));
    ASSERT_TRUE(agent.tray_gesture(*item, "Activate", 10, 20));
    EXPECT_TRUE(agent.wait_for("Window shown successfully", 10s)) << agent.output();
    EXPECT_TRUE(agent.window_becomes([](const WindowState& w) { return w.viewable; }));

    struct Gesture {
        const char* method;
        const char* button;
    } gestures[] = {{"ContextMenu", "Right"}, {"SecondaryActivate", "Middle"}};
    for (const auto& g : gestures) {
        ASSERT_TRUE(agent.tray_gesture(*item, g.method, 3, 4)) << g.method;
        EXPECT_TRUE(agent.wait_for(std::string("Unhandled tray event: Click { id: "
                                               "\"korvana-printer\", position: (3, 4), button: ") +
                                       g.button + ", button_state: Up }",
                                   10s))
            << agent.output();
    }
    const std::string out = agent.output();
    std::size_t clicks = 0;
    for (auto at = out.find("Tray icon clicked"); at != std::string::npos;
         at = out.find("Tray icon clicked", at + 1))
        ++clicks;
    EXPECT_EQ(clicks, 2u) << out;
    EXPECT_TRUE(agent.window()->viewable);
}

// Test builds write what the page shows to a file; the stand-in page shows the replies of its
// start-up calls.
TEST(ShellE2E, ThePageTextFileShowsWhatThePageShows) {
    if (!need_display()) GTEST_SKIP() << "no DISPLAY";
    kp::test::TempDir home;
    const fs::path text_file = home.path() / "page.txt";
    Agent agent(home, {kPlaceholderPage, "KP_TEST_PAGE_TEXT_FILE=" + text_file.string()});
    ASSERT_TRUE(agent.started());
    const std::string text = wait_for_page_text(
        text_file,
        {"Printer Configuration", "v3.0.1", "com.korvana.printer", "Start at login: off"});
    EXPECT_NE(text.find("Start at login: off"), std::string::npos) << text << agent.output();
    EXPECT_NE(text.find("com.korvana.printer"), std::string::npos) << text;
    // Only whole files: no temporary file is left beside it.
    for (const auto& e : fs::directory_iterator(home.path()))
        EXPECT_FALSE(e.path().filename().string().starts_with(".page.txt")) << e.path();
}

// A call the native side cannot read is still answered, so the page's promise settles with
// the reason instead of waiting for ever.
TEST(ShellE2E, AnUnreadableCallIsRejectedAndThePageHearsWhy) {
    if (!need_display()) GTEST_SKIP() << "no DISPLAY";
    kp::test::TempDir home;
    const fs::path page = home.path() / "page";
    fs::create_directories(page / "assets");
    kp::test::write_file(page / "index.html",
                         "<!doctype html><html><head><script type=\"module\" "
                         "src=\"/assets/calls.js\"></script></head><body><pre id=\"out\">"
                         "</pre></body></html>");
    kp::test::write_file(page / "assets" / "calls.js", R"JS(
const settle = (label, args) => window.korvana.invoke("greet", args).then(
  (value) => label + " resolved: " + value,
  (error) => label + " rejected: " + error);
let deep = [];
for (let i = 0; i < 200; i++) deep = [deep];
Promise.all([
  settle("surrogate", { name: "\ud800" }),
  settle("deep", { name: deep }),
  settle("plain", { name: 5 }),
]).then((lines) => { document.getElementById("out").textContent = lines.join("\n"); });
)JS");
    const fs::path text_file = home.path() / "page.txt";
    Agent agent(home, {"KP_TEST_PAGE_DIR=" + page.string(),
                       "KP_TEST_PAGE_TEXT_FILE=" + text_file.string()});
    ASSERT_TRUE(agent.started());
    const std::string text = wait_for_page_text(
        text_file, {"surrogate rejected: ", "deep rejected: ", "plain rejected: "});
    EXPECT_NE(text.find("surrogate rejected: malformed bridge message: "), std::string::npos)
        << text << agent.output();
    EXPECT_NE(text.find("deep rejected: malformed bridge message: recursion limit exceeded at "
                        "line 1 column "),
              std::string::npos)
        << text;
    // A readable call with a wrong argument is the dispatcher's own rejection, as before.
    EXPECT_NE(text.find("plain rejected: invalid args `name` for command `greet`: "),
              std::string::npos)
        << text;
    EXPECT_NE(agent.output().find("Refused a command call: malformed bridge message: "),
              std::string::npos)
        << agent.output();
}

// The login entry starts the program that wrote it: the build tree's when it runs from there,
// the installed copy when it runs installed (found by its name in PATH, as a menu starts it).
TEST(ShellE2E, TheLoginEntryNamesTheProgramThatRuns) {
    if (!need_display()) GTEST_SKIP() << "no DISPLAY";
    kp::test::TempDir place;
    const fs::path installed = place.path() / "usr" / "bin" / "korvana-printer";
    fs::create_directories(installed.parent_path());
    fs::copy_file(KP_AGENT_EXE, installed);
    const fs::path page = place.path() / "page";
    write_script_page(page, "enable.js");
    kp::test::write_file(page / "assets" / "enable.js",
                         "window.korvana.invoke('enable_autostart', {});\n");

    struct Case {
        const char* label;
        std::vector<std::string> wrapper;
        std::string program;
        fs::path expected;
    };
    const std::vector<Case> cases{
        {"build tree", {}, KP_AGENT_EXE, KP_AGENT_EXE},
        {"installed",
         {"/usr/bin/env", "PATH=" + installed.parent_path().string() + ":/usr/bin:/bin"},
         "korvana-printer",
         installed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        kp::test::TempDir home;
        Agent agent(home, {"KP_TEST_PAGE_DIR=" + page.string()}, {}, true, c.wrapper, c.program);
        ASSERT_TRUE(agent.started());
        ASSERT_TRUE(agent.wait_for("Autostart enabled successfully")) << agent.output();
        const std::string entry =
            kp::test::read_file(home.path() / "config" / "autostart" / "korvana-printer.desktop");
        EXPECT_NE(entry.find("\nExec=\"" + fs::canonical(c.expected).string() + "\" --hidden\n"),
                  std::string::npos)
            << entry;
    }
}

// A program replaced or removed while it runs reads "<path> (deleted)" to itself. The entry then
// names the program now at that path (an upgrade put it there), else the installed one; with
// neither, turning start at login on fails and the entry written before stays.
TEST(ShellE2E, TheLoginEntryNeverNamesAProgramThatIsGone) {
    if (!need_display()) GTEST_SKIP() << "no DISPLAY";
    kp::test::TempDir place;
    const fs::path page = place.path() / "page";
    write_script_page(page, "start.js");
    kp::test::write_file(page / "assets" / "start.js",
                         "window.korvana.invoke('get_app_version', {});\n");
    const fs::path installed = "/usr/bin/korvana-printer";
    const bool installed_here = fs::is_regular_file(installed);

    for (const bool replaced : {true, false}) {
        SCOPED_TRACE(replaced ? "replaced in place" : "removed");
        kp::test::TempDir home;
        // As the program reads its own path: with no symbolic link in it.
        const fs::path program =
            fs::canonical(place.path()) / (replaced ? "new" : "gone") / "korvana-printer";
        fs::create_directories(program.parent_path());
        fs::copy_file(KP_AGENT_EXE, program);
        const fs::path entry = home.path() / "config" / "autostart" / "korvana-printer.desktop";
        fs::create_directories(entry.parent_path());
        const std::string previous = "[Desktop Entry]\nType=Application\nExec=/before\n";
        kp::test::write_file(entry, previous);
        const fs::path script = home.path() / "page.js";
        Agent agent(
            home,
            {"KP_TEST_PAGE_DIR=" + page.string(), "KP_TEST_PAGE_SCRIPT_FILE=" + script.string()},
            {}, true, {}, program.string());
        ASSERT_TRUE(agent.started());
        ASSERT_TRUE(agent.wait_for("command: get_app_version")) << agent.output();

        if (replaced) {
            // As the package manager does: the new file is renamed over the old one.
            fs::copy_file(KP_AGENT_EXE, program.string() + ".new");
            fs::rename(program.string() + ".new", program);
        } else {
            fs::remove(program);
        }
        kp::test::write_file(script, "window.korvana.invoke('enable_autostart', {});\n");
        ASSERT_TRUE(kp::test::eventually(
            [&] {
                return agent.output().find("Autostart enabled successfully\n") !=
                           std::string::npos ||
                       agent.output().find("Failed to enable autostart: ") != std::string::npos;
            },
            40s))
            << agent.output();

        const std::string text = kp::test::read_file(entry);
        if (replaced || installed_here) {
            const fs::path named = replaced ? program : installed;
            EXPECT_NE(text.find("\nExec=\"" + named.string() + "\" --hidden\n"), std::string::npos)
                << text << agent.output();
        } else {
            EXPECT_EQ(text, previous);
            EXPECT_NE(agent.output().find("Failed to enable autostart: the running program " +
                                          program.string() +
                                          " is gone and no program is "
                                          "installed at /usr/bin/korvana-printer"),
                      std::string::npos)
                << agent.output();
        }
        EXPECT_EQ(text.find(" (deleted)"), std::string::npos) << text;
    }
}

// A right click as the pointer makes one, at (x, y) inside the window. Other tests' windows
// may lie over it on the shared display: the window is raised first, and the click is only
// made when the window is the one at that point (false otherwise).
bool right_click(const WindowState& window, int x, int y) {
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) return false;
    const ::Window target = std::stoul(window.id, nullptr, 16);
    XRaiseWindow(dpy, target);
    XSync(dpy, False);
    ::Window child = 0;
    int cx = 0, cy = 0;
    XTranslateCoordinates(dpy, DefaultRootWindow(dpy), DefaultRootWindow(dpy), window.x + x,
                          window.y + y, &cx, &cy, &child);
    const bool ours = child == target;
    if (ours) {
        XTestFakeMotionEvent(dpy, -1, window.x + x, window.y + y, CurrentTime);
        XTestFakeButtonEvent(dpy, 3, True, CurrentTime);
        XTestFakeButtonEvent(dpy, 3, False, CurrentTime);
    }
    XFlush(dpy);
    XCloseDisplay(dpy);
    return ours;
}

// The root positions of the agent's mapped windows other than its main one (menus and other
// pop-ups).
std::vector<std::pair<int, int>> popups_of(const Agent& agent, const std::string& main_id) {
    std::vector<std::pair<int, int>> out;
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) return out;
    const Atom pid_atom = XInternAtom(dpy, "_NET_WM_PID", False);
    ::Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    XQueryTree(dpy, DefaultRootWindow(dpy), &root, &parent, &children, &count);
    for (unsigned i = 0; i < count; ++i) {
        XWindowAttributes a;
        if (!XGetWindowAttributes(dpy, children[i], &a) || a.map_state != IsViewable) continue;
        if (std::stoul(main_id, nullptr, 16) == children[i] || a.width <= 10) continue;
        Atom type = 0;
        int format = 0;
        unsigned long items = 0, left = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(dpy, children[i], pid_atom, 0, 1, False, XA_CARDINAL, &type, &format,
                               &items, &left, &data) == Success &&
            data && items == 1) {
            const pid_t pid = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data));
            if (getpgid(pid) == agent.pid()) out.emplace_back(a.x, a.y);
        }
        if (data) XFree(data);
    }
    if (children) XFree(children);
    XCloseDisplay(dpy);
    return out;
}

// A first run of the built page (no settings), with its text file and script file.
struct FirstRun {
    kp::test::TempDir home;
    fs::path text_file = home.path() / "page.txt";
    fs::path script_file = home.path() / "page.js";
    Agent agent{home,
                {"KP_TEST_PAGE_TEXT_FILE=" + text_file.string(),
                 "KP_TEST_PAGE_SCRIPT_FILE=" + script_file.string()}};
    bool page_shown() const {
        return agent.started() &&
               wait_for_page_text(text_file, {"Domain URL"}).find("Domain URL") !=
                   std::string::npos;
    }
};

// The page has no default context menu (its "Reload" would wipe the page's jobs and logs); a
// text field keeps its own (cut, copy, paste).
TEST(ShellE2E, OnlyTextFieldsHaveAContextMenu) {
    if (!need_display()) GTEST_SKIP() << "no DISPLAY";
    FirstRun run;
    ASSERT_TRUE(run.page_shown()) << run.agent.output();
    const Agent& agent = run.agent;
    const fs::path& text_file = run.text_file;
    const fs::path& script_file = run.script_file;
    // Where the field and a plain heading are, in the page.
    std::ofstream(script_file) << R"JS(
const at = (n) => { const r = n.getBoundingClientRect(); return Math.round(r.x + 8) + "," + Math.round(r.y + 8); };
const probe = document.createElement("div");
probe.textContent = "probe:" + at(document.querySelector("#domainUrl")) + ";" + at(document.querySelector("h1")) + ";";
document.body.appendChild(probe);)JS";
    const std::string text = wait_for_page_text(text_file, {"probe:"});
    int fx = 0, fy = 0, hx = 0, hy = 0;
    ASSERT_EQ(
        std::sscanf(text.c_str() + text.find("probe:"), "probe:%d,%d;%d,%d;", &fx, &fy, &hx, &hy),
        4)
        << text;
    const auto window = agent.window();
    ASSERT_TRUE(window && window->viewable);

    // Each click is made again if another window came over the point before it landed.
    ASSERT_TRUE(kp::test::eventually(
        [&] {
            return right_click(*window, hx, hy) &&
                   agent.wait_for("No context menu outside text fields", 2s);
        },
        30s))
        << agent.output();
    EXPECT_TRUE(popups_of(agent, window->id).empty());
    std::vector<std::pair<int, int>> popups;
    ASSERT_TRUE(kp::test::eventually(
        [&] {
            if (!right_click(*window, fx, fy)) return false;
            return kp::test::eventually(
                [&] {
                    popups = popups_of(agent, window->id);
                    return !popups.empty();
                },
                2s);
        },
        30s))
        << "the text field shows no menu";
    // The open menu holds the pointer of the shared display: Escape closes it.
    if (Display* dpy = XOpenDisplay(nullptr)) {
        const KeyCode escape = XKeysymToKeycode(dpy, XK_Escape);
        XTestFakeKeyEvent(dpy, escape, True, CurrentTime);
        XTestFakeKeyEvent(dpy, escape, False, CurrentTime);
        XFlush(dpy);
        XCloseDisplay(dpy);
    }
    ASSERT_EQ(popups.size(), 1u);
    // The menu opens at the pointer, over the field.
    EXPECT_LE(std::abs(popups[0].first - (window->x + fx)), 4) << popups[0].first;
    EXPECT_LE(std::abs(popups[0].second - (window->y + fy)), 4) << popups[0].second;
}

// The test's session bus has no notification service: a notification the shell cannot raise
// fires its error event, as the browser's own does, so the page can show the text itself.
TEST(ShellE2E, ANotificationThatCannotBeRaisedFiresItsErrorEvent) {
    if (!need_display()) GTEST_SKIP() << "no DISPLAY";
    FirstRun run;
    ASSERT_TRUE(run.page_shown()) << run.agent.output();
    const Agent& agent = run.agent;
    const fs::path& text_file = run.text_file;
    const fs::path& script_file = run.script_file;
    std::ofstream(script_file) << R"JS(
const note = new Notification("Cash Drawer Failed", { body: "Error: jammed" });
note.onerror = () => {
  const d = document.createElement("div");
  d.textContent = "notification error event";
  document.body.appendChild(d);
};)JS";
    const std::string text = wait_for_page_text(text_file, {"notification error event"});
    EXPECT_NE(text.find("notification error event"), std::string::npos) << text << agent.output();
}

TEST(ShellE2E, AStartWithoutADisplayEndsWith101) {
    kp::test::TempDir home;
    Agent agent(home, {}, {}, false);
    ASSERT_TRUE(agent.started());
    EXPECT_EQ(agent.wait_exit(30s), std::optional<int>(101));
    EXPECT_NE(agent.errors().find("error while running the desktop shell: cannot open the display"),
              std::string::npos)
        << agent.errors();
}

}  // namespace
