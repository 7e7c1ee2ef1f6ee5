#pragma once
// The desktop shell on Linux: one GTK window with the page's web view, the command bridge, the
// tray icon, notifications and the link opener, each in a file of its own; this class ties
// them together and keeps the print service alive (a page that stopped polling is loaded
// again, a close request while it runs only hides the window).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "context/app_context.hpp"
#include "core/command_table.hpp"
#include "platform/bridge_protocol.hpp"
#include "platform/shell.hpp"
#include "shell/gtk/main_window.hpp"
#include "shell/gtk/notifications.hpp"
#include "shell/gtk/page_scheme.hpp"
#include "shell/gtk/single_instance.hpp"
#include "shell/gtk/web_view.hpp"

namespace kp::shell::gtk {

// Polls come every 3 s; this long without one while the service runs means the page stopped.
inline constexpr std::chrono::seconds kPollSilence{15};
inline constexpr std::chrono::seconds kLongestSilence{240};
// A page that does not answer a script within this time is hung (a stopped process or a loop).
inline constexpr std::chrono::seconds kPageAnswer{2};

class GtkShell final : public platform::Shell, public PageViewEvents {
  public:
    GtkShell(platform::ShellSetup setup, const context::AppContext& ctx);

    // True when another agent of this user took over this start.
    bool hand_over_to_running_agent();
    Status open_windows();
    const platform::ShellSetup& setup() const { return setup_; }
    int exit_code() const { return exit_code_; }

    // Shell
    std::shared_ptr<platform::Window> first_window() override;
    Status emit(std::string_view event, const nlohmann::json& payload) override;
    void exit(int code) override;
    Result<std::shared_ptr<platform::TrayIcon>> create_tray_icon(
        platform::TrayIconOptions options) override;
    Status add_autostart(std::vector<std::string> launch_args) override;
    platform::Autostart* autostart() override;
    const context::AppContext& app_context() const override { return ctx_; }

    // PageViewEvents
    void page_message(WebKitJavascriptResult* message) override;
    void page_load_started() override;
    void web_process_ended(std::string_view reason) override;
    void outside_link(const std::string& url) override;

  private:
    bool has_plugin(platform::ShellPlugin p) const;
    Status create_window(const context::MainWindowConfig& config);
    std::string start_url(const context::MainWindowConfig& config) const;
    void show_window();
    void load_page_again(std::string_view why);
    void service_log(std::string_view line);

    // The print service's keeper.
    void start_watchdog();
    void watchdog_tick();
    void ask_page_for_life();
    static void on_page_answer(GObject* view, GAsyncResult* result, gpointer ask);
    void page_answered(std::uint64_t ask);
    static gboolean on_close_request(GtkWidget* window, GdkEvent*, gpointer self);
    static void on_window_destroyed(GtkWidget*, gpointer self);

    // The command bridge (bridge.cpp).
    void reply(std::uint64_t id, std::uint64_t load, CommandResult result);
    void refuse_call(const platform::BridgeRefusal& refusal);
    void handle_call(platform::BridgeMessage message);
    CommandResult run_service(const platform::BridgeMessage& message);
    Status open_outside(const std::string& url);

    // Test builds: the page's visible text to a file, a script file run in the page.
    void start_page_text_writer();
    void run_page_script_file();
    static void on_page_text(GObject* view, GAsyncResult* result, gpointer self);
    void evaluate(const std::string& script);

    platform::ShellSetup setup_;
    const context::AppContext& ctx_;
    std::string token_;
    bool trace_ = false;
    Notifications notifications_;
    bool notifications_ready_ = false;
    SingleInstance single_instance_;
    PageSource page_source_;
    WebKitWebContext* web_context_ = nullptr;
    WebKitWebView* view_ = nullptr;
    std::string page_url_;  // what the window shows and reloads
    std::shared_ptr<MainWindow> window_;
    std::shared_ptr<platform::TrayIcon> tray_;
    std::mutex autostart_mutex_;
    std::unique_ptr<platform::Autostart> autostart_;
    std::atomic<int> exit_code_{0};
    std::string test_start_url_;
    std::string page_text_file_;
    std::string page_script_file_;
    bool page_text_pending_ = false;
    // Main thread only.
    std::uint64_t page_load_ = 0;
    bool service_was_running_ = false;
    std::chrono::steady_clock::time_point last_poll_;
    std::chrono::seconds silence_limit_ = kPollSilence;
    // The watchdog's question to a silent page: its number and when it counts as unanswered.
    std::uint64_t page_ask_ = 0;
    std::optional<std::chrono::steady_clock::time_point> page_answer_due_;
    bool close_notice_given_ = false;
};

}  // namespace kp::shell::gtk
