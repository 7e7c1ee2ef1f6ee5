#include "shell/gtk/gtk_shell.hpp"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <random>
#include <utility>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "platform/autostart.hpp"
#include "platform/files.hpp"
#include "shell/gtk/main_loop.hpp"
#include "shell/gtk/run_shell.hpp"
#include "shell/gtk/status_notifier_tray.hpp"
#include "shell/gtk/test_hooks.hpp"

namespace kp::shell::gtk {

namespace {

constexpr const char* kHandlerName = "korvana";

// The configured size where the monitor's work area holds it; on a smaller screen the window
// would reach past its edges, with the page's buttons out of sight.
std::pair<int, int> fitted_size(int width, int height) {
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
    if (!monitor && display) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return {width, height};
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    if (area.width <= 0 || area.height <= 0) return {width, height};
    return {std::min(width, area.width), std::min(height, area.height)};
}

std::string random_token() {
    std::random_device rd;
    std::string out;
    static constexpr char kHex[] = "0123456789abcdef";
    for (int i = 0; i < 32; ++i) out += kHex[rd() % 16];
    return out;
}

}  // namespace

GtkShell::GtkShell(platform::ShellSetup setup, const context::AppContext& ctx)
    : setup_(std::move(setup)), ctx_(ctx), token_(random_token()) {
    TestHooks hooks = test_hooks_from_environment();
    trace_ = hooks.trace;
    page_source_.assets = ctx_.assets;
    // Tests may serve a page folder of their own on the page's origin instead of the embedded
    // table.
    page_source_.test_page = std::move(hooks.page);
    page_source_.content_security_policy = ctx_.config.content_security_policy;
    test_start_url_ = std::move(hooks.start_url);
    page_text_file_ = std::move(hooks.page_text_file);
    page_script_file_ = std::move(hooks.page_script_file);
}

bool GtkShell::has_plugin(platform::ShellPlugin p) const {
    for (auto q : setup_.plugins)
        if (q == p) return true;
    return false;
}

bool GtkShell::hand_over_to_running_agent() {
    if (!single_instance_.hand_over(ctx_.config.identifier)) {
        single_instance_.on_later_start([this] {
            print_line("The agent was started again: showing its window");
            show_window();
        });
        return false;
    }
    print_line("The agent already runs: its window is shown");
    return true;
}

Status GtkShell::open_windows() {
    if (has_plugin(platform::ShellPlugin::Notification))
        notifications_ready_ =
            notifications_.init(ctx_.config.product_name.value_or("Korvana Printer"));

    web_context_ = webkit_web_context_new();
    register_page_scheme(web_context_, &page_source_);

    for (const auto& config : ctx_.config.windows) {
        if (!config.create) continue;
        auto made = create_window(config);
        if (!made) return made;
    }
    start_page_text_writer();
    start_watchdog();
    return {};
}

std::shared_ptr<platform::Window> GtkShell::first_window() {
    if (window_ && window_->alive()) return window_;
    return nullptr;
}

Status GtkShell::emit(std::string_view event, const nlohmann::json& payload) {
    std::string script = platform::emit_event_script(event, payload);
    on_main([this, script = std::move(script)] { evaluate(script); });
    return {};
}

void GtkShell::exit(int code) {
    exit_code_ = code;
    on_main([] { quit_loop(); });
}

Result<std::shared_ptr<platform::TrayIcon>> GtkShell::create_tray_icon(
    platform::TrayIconOptions options) {
    auto tray = make_status_notifier_tray(*this, std::move(options));
    if (!tray) return tray;
    tray_ = *tray;
    return tray;
}

Status GtkShell::add_autostart(std::vector<std::string> launch_args) {
    auto service = platform::make_login_autostart(
        ctx_.config.product_name.value_or("Korvana Printer"), std::move(launch_args));
    if (!service) return fail(service.error());
    std::lock_guard lock(autostart_mutex_);
    autostart_ = std::move(*service);
    return {};
}

platform::Autostart* GtkShell::autostart() {
    std::lock_guard lock(autostart_mutex_);
    return autostart_.get();
}

Status GtkShell::create_window(const context::MainWindowConfig& config) {
    PageViewOptions options;
    options.handler_name = kHandlerName;
    options.scripts.push_back(platform::bridge_page_script(token_));
    for (auto plugin : setup_.plugins) {
        if (plugin == platform::ShellPlugin::Opener)
            options.scripts.push_back(platform::opener_page_script());
        if (plugin == platform::ShellPlugin::Notification)
            options.scripts.push_back(platform::notification_page_script());
    }
    options.javascript = !config.javascript_disabled;
    options.trace = trace_;
    if (!test_start_url_.empty()) options.extra_origin = context::uri_origin(test_start_url_);
    view_ = make_page_view(web_context_, options, this);
    if (!view_) return fail("cannot register the command bridge");
    GtkWidget* view = GTK_WIDGET(view_);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
    const auto [width, height] = fitted_size(config.width, config.height);
    gtk_window_set_default_size(GTK_WINDOW(window), width, height);
    if (config.center) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    gtk_window_set_resizable(GTK_WINDOW(window), config.resizable);
    gtk_window_set_decorated(GTK_WINDOW(window), config.decorations);
    gtk_window_set_deletable(GTK_WINDOW(window), config.closable);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), config.skip_taskbar);
    gtk_window_set_keep_above(GTK_WINDOW(window), config.always_on_top);
    gtk_window_set_focus_on_map(GTK_WINDOW(window), config.focus);
    if (GdkPixbuf* icon =
            pixbuf_from_rgba(ctx_.default_window_icon.rgba, context::DefaultWindowIcon::kWidth,
                             context::DefaultWindowIcon::kHeight)) {
        gtk_window_set_icon(GTK_WINDOW(window), icon);
        g_object_unref(icon);
    }
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "delete-event", G_CALLBACK(on_close_request), this);
    g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroyed), this);
    window_ = std::make_shared<MainWindow>(config.label, window);

    page_url_ = start_url(config);
    webkit_web_view_load_uri(view_, page_url_.c_str());
    gtk_widget_show(view);
    if (config.visible) {
        gtk_widget_show(window);
        if (config.focus) gtk_window_present(GTK_WINDOW(window));
    }
    return {};
}

std::string GtkShell::start_url(const context::MainWindowConfig& config) const {
    if (!test_start_url_.empty()) return test_start_url_;
    return std::string(context::kPageOrigin) + "/" + config.url;
}

void GtkShell::show_window() {
    if (!window_) return;
    (void)window_->show();
    (void)window_->unminimize();
    (void)window_->set_focus();
}

void GtkShell::service_log(std::string_view line) {
    if (setup_.service.log)
        setup_.service.log(line);
    else
        print_line(line);
}

// The page's start-up resumes the print service, so a page loaded afresh polls again.
void GtkShell::load_page_again(std::string_view why) {
    if (!view_) return;
    service_log(fmt::format("{}: loading the page again", why));
    last_poll_ = std::chrono::steady_clock::now();
    page_answer_due_.reset();
    webkit_web_view_load_uri(view_, page_url_.c_str());
}

void GtkShell::page_load_started() {
    ++page_load_;
    if (setup_.service.page_loaded) setup_.service.page_loaded();
}

void GtkShell::web_process_ended(std::string_view reason) {
    load_page_again(fmt::format("The web view's process {}", reason));
}

void GtkShell::outside_link(const std::string& url) {
    if (!has_plugin(platform::ShellPlugin::Opener)) return;
    if (auto opened = open_outside(url); !opened)
        print_line(fmt::format("Failed to open {}: {}", url, opened.error()));
}

void GtkShell::start_watchdog() {
    if (!setup_.service.running) return;
    g_timeout_add_seconds(
        1,
        [](gpointer self) -> gboolean {
            static_cast<GtkShell*>(self)->watchdog_tick();
            return G_SOURCE_CONTINUE;
        },
        this);
}

void GtkShell::watchdog_tick() {
    const bool running = setup_.service.running();
    const auto now = std::chrono::steady_clock::now();
    // The silence counts from the service's start, not from a poll before an earlier stop.
    if (running && !service_was_running_) {
        last_poll_ = now;
        silence_limit_ = kPollSilence;
    }
    service_was_running_ = running;
    if (!running) {
        page_answer_due_.reset();
        return;
    }
    if (page_answer_due_) {
        if (now < *page_answer_due_ || !view_) return;
        // A stopped web process or a script in a loop never loads anything again: only a new
        // process brings the page back (its end loads the page again).
        page_answer_due_.reset();
        service_log(
            fmt::format("No poll for {} s while the print service runs and the page does "
                        "not answer: ending the web view's process",
                        silence_limit_.count()));
        silence_limit_ = std::min(silence_limit_ * 2, kLongestSilence);
        webkit_web_view_terminate_web_process(view_);
        return;
    }
    if (now - last_poll_ < silence_limit_) return;
    ask_page_for_life();
}

// The page is asked to run a trivial script; one that answers is only loaded again.
void GtkShell::ask_page_for_life() {
    if (!view_) return;
    page_answer_due_ = std::chrono::steady_clock::now() + kPageAnswer;
    auto* ask = new std::pair<GtkShell*, std::uint64_t>(this, ++page_ask_);
    webkit_web_view_evaluate_javascript(view_, "true", -1, nullptr, nullptr, nullptr,
                                        on_page_answer, ask);
}

void GtkShell::on_page_answer(GObject* view, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::pair<GtkShell*, std::uint64_t>> ask(
        static_cast<std::pair<GtkShell*, std::uint64_t>*>(data));
    GError* error = nullptr;
    JSCValue* value =
        webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
    if (!value) {
        g_clear_error(&error);
        return;
    }
    g_object_unref(value);
    ask->first->page_answered(ask->second);
}

void GtkShell::page_answered(std::uint64_t ask) {
    if (ask != page_ask_ || !page_answer_due_) return;
    const auto silence = silence_limit_;
    // A page that does not resume is loaded again less and less often, until a poll comes.
    silence_limit_ = std::min(silence_limit_ * 2, kLongestSilence);
    load_page_again(fmt::format("No poll for {} s while the print service runs", silence.count()));
}

// While the print service runs the close button hides the window, as "Minimize to Tray"
// does: closing would end the printing. The first time, a notification says so; without a
// notification service the page shows the notice, and hides the window once it has been read.
gboolean GtkShell::on_close_request(GtkWidget* window, GdkEvent*, gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    if (!shell->setup_.service.running || !shell->setup_.service.running()) return FALSE;
    if (!shell->close_notice_given_) {
        shell->close_notice_given_ = true;
        const std::string name = shell->ctx_.config.product_name.value_or("Korvana Printer");
        const std::string title = name + " is still running";
        const std::string body = fmt::format(
            "{} keeps printing in the background. To quit, choose \"Quit\" in the tray menu. To "
            "show the window again, click the tray icon or start {} again.",
            name, name);
        auto shown = shell->notifications_.show(title, body);
        if (!shown) {
            print_line(fmt::format(
                "The close notice was not shown as a notification ({}): the page shows it",
                shown.error()));
            (void)shell->emit("close-notice", {{"title", title}, {"body", body}});
            return TRUE;
        }
    }
    gtk_widget_hide(window);
    print_line("Close request while the print service runs: the window is hidden");
    return TRUE;
}

void GtkShell::on_window_destroyed(GtkWidget*, gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    // The last window closed: the application ends, as with no close handler.
    if (shell->window_) shell->window_->forget();
    shell->view_ = nullptr;
    quit_loop();
}

void GtkShell::evaluate(const std::string& script) {
    if (!view_) return;
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
}

// Every 500 ms the page's visible text goes to the test's file (whole, through a rename), so a
// whole-program test can read what the page shows.
void GtkShell::start_page_text_writer() {
    if (page_text_file_.empty() && page_script_file_.empty()) return;
    g_timeout_add(
        500,
        [](gpointer self) -> gboolean {
            auto* shell = static_cast<GtkShell*>(self);
            if (shell->view_) shell->run_page_script_file();
            if (shell->page_text_file_.empty()) return G_SOURCE_CONTINUE;
            if (!shell->view_ || shell->page_text_pending_) return G_SOURCE_CONTINUE;
            shell->page_text_pending_ = true;
            static constexpr char kScript[] = "document.body ? document.body.innerText : ''";
            webkit_web_view_evaluate_javascript(shell->view_, kScript, -1, nullptr, nullptr,
                                                nullptr, on_page_text, self);
            return G_SOURCE_CONTINUE;
        },
        this);
}

void GtkShell::run_page_script_file() {
    if (page_script_file_.empty() || !platform::path_has_attributes(page_script_file_)) return;
    auto script = platform::read_text_file(page_script_file_);
    std::remove(page_script_file_.c_str());
    if (script) evaluate(*script);
}

void GtkShell::on_page_text(GObject* view, GAsyncResult* result, gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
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
        (void)platform::replace_file_atomically(shell->page_text_file_, text ? text : "");
        g_free(text);
    }
    g_object_unref(value);
}

Result<int> run_shell(platform::ShellSetup setup, const context::AppContext& app_context) {
    mark_main_thread();
    // Nothing in this process draws with GL (the web view paints on the CPU), and GDK would
    // otherwise load and start the GL driver only to pick a visual: about a tenth of a second
    // at every start. GDK reads the switch once; programs started later do not inherit it.
    const bool gl_set_by_user = g_getenv("GDK_GL") != nullptr;
    if (!gl_set_by_user) g_setenv("GDK_GL", "disable", TRUE);
    const bool display_opened = gtk_init_check(nullptr, nullptr);
    if (!gl_set_by_user) g_unsetenv("GDK_GL");
    if (!display_opened) return fail("cannot open the display");

    // Never destroyed: task workers may still hold the handle while the process ends.
    auto* shell = new GtkShell(std::move(setup), app_context);
    if (shell->hand_over_to_running_agent()) return 0;
    if (shell->setup().runs_elsewhere) {
        print_line("The agent already runs for this user in another session; this start ends");
        return 0;
    }
    set_main_thread_poster(idle_post);
    if (auto opened = shell->open_windows(); !opened) return fail(opened.error());
    if (shell->setup().setup) {
        if (auto done = shell->setup().setup(*shell); !done)
            return fail(fmt::format("setup failed: {}", done.error()));
    }
    loop_running = true;
    gtk_main();
    loop_running = false;
    // Late replies of tasks have nowhere to go now.
    set_main_thread_poster([](std::function<void()>) {});
    return shell->exit_code();
}

}  // namespace kp::shell::gtk
