// The window and start-at-login commands through the dispatcher, with the XDG login entry.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <optional>
#include <set>

#include "app/dispatcher.hpp"
#include "command_call.hpp"
#include "core/log.hpp"
#include "fake_shell.hpp"
#include "platform/autostart.hpp"
#include "platform/linux/desktop_entry.hpp"
#include "test_support.hpp"

namespace kp {
namespace {

using Lines = std::vector<std::string>;

// Runs a task command and waits (bounded) for its reply.
CommandResult call(test::FakeShell* shell, const std::string& name) {
    // The promise is shared with the callback so it stays alive if the reply arrives after the 10
    // s wait has already given up and this function has returned.
    auto promise = std::make_shared<std::promise<CommandResult>>();
    auto future = promise->get_future();
    CommandCall c{name, nlohmann::json::object(), false,
                  [promise](CommandResult r) { promise->set_value(std::move(r)); }};
    EXPECT_TRUE(test::dispatch_command(std::move(c), CommandContext{shell}));
    // A bounded wait turns a lost reply into a failed result rather than a hung test.
    if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
        return fail("no reply");
    return future.get();
}

// Turns either outcome into one string: the reply value's text on success, or "rejected: " plus
// the error, so table cases compare just strings.
std::string reply_text(const CommandResult& r) {
    return r ? r->text() : "rejected: " + r.error();
}

class WindowCommandsTest : public ::testing::Test {
  protected:
    void SetUp() override { clear_log_for_tests(); }
    test::FakeShell shell;
    test::StdoutCapture out;
};

// Both commands reply the same success message whether or not a window exists; only the printed
// second line and the window calls differ.
TEST_F(WindowCommandsTest, ShowAndHideReplySuccessWithOrWithoutAWindow) {
    struct Case {
        std::string command;
        bool window;
        Lines calls;
        Lines printed;
        std::string reply;
    };
    const Case cases[] = {
        {"show_from_tray",
         true,
         {"show", "unminimize", "set_focus"},
         {"Showing application from tray", "Window shown successfully"},
         R"({"message":"Application shown from tray","success":true})"},
        {"show_from_tray",
         false,
         {},
         {"Showing application from tray", "No window found to show"},
         R"({"message":"Application shown from tray","success":true})"},
        {"minimize_to_tray",
         true,
         {"hide"},
         {"Hiding application to tray", "Window hidden successfully"},
         R"({"message":"Application hidden to tray","success":true})"},
        {"minimize_to_tray",
         false,
         {},
         {"Hiding application to tray", "No window found to hide"},
         R"({"message":"Application hidden to tray","success":true})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command + (c.window ? " with window" : " without window"));
        test::FakeShell app;
        // The window pointer is kept before the shell may drop it, so its (empty) call list can
        // still be checked in the no-window cases.
        auto window = app.window;
        if (!c.window) app.window = nullptr;
        test::StdoutCapture lines;
        clear_log_for_tests();
        EXPECT_EQ(reply_text(call(&app, c.command)), c.reply);
        EXPECT_EQ(window->calls(), c.calls);
        EXPECT_EQ(lines.lines(), c.printed);
        // One log line per command, and it ends with "] " followed by the first printed line, so
        // log lines carry a bracketed prefix before the message.
        ASSERT_EQ(latest_log_lines().size(), 1u);
        EXPECT_TRUE(latest_log_lines()[0].ends_with("] " + c.printed[0]));
    }
}

// This command only replies: it prints nothing, calls nothing on the window and logs nothing.
TEST_F(WindowCommandsTest, DockIconRefreshOnlyReplies) {
    EXPECT_EQ(reply_text(call(&shell, "force_refresh_dock_icon")),
              R"({"message":"Dock icon refresh completed","success":true})");
    EXPECT_TRUE(out.lines().empty());
    EXPECT_TRUE(shell.window->calls().empty());
    EXPECT_TRUE(latest_log_lines().empty());
}

TEST_F(WindowCommandsTest, AutostartEnableQueryDisableThroughTheLoginEntry) {
    test::TempDir home;
    // Points the XDG config directory at a temporary folder, so the login entry is written under
    // its autostart subfolder and no real one is touched.
    test::ScopedEnv config_home("XDG_CONFIG_HOME", home.str());
    shell.autostart_service = platform::make_login_autostart_for(
        "Korvana Printer", "/opt/korvana printer/korvana-printer", {"--hidden"});
    const auto entry = home.path() / "autostart" / "korvana-printer.desktop";

    EXPECT_EQ(reply_text(call(&shell, "is_autostart_enabled")),
              R"({"enabled":false,"success":true})");
    // Enabling twice succeeds both times; the directory check below shows the second pass rewrote
    // the one entry.
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(reply_text(call(&shell, "enable_autostart")),
                  R"({"message":"Autostart enabled successfully","success":true})");
    // The program path contains a space, so it is quoted in Exec, while --hidden stays bare.
    EXPECT_EQ(test::read_file(entry),
              "[Desktop Entry]\nType=Application\nVersion=1.0\nName=Korvana Printer\n"
              "Comment=Korvana Printer\nExec=\"/opt/korvana printer/korvana-printer\" --hidden\n"
              "Terminal=false\nX-GNOME-Autostart-enabled=true\n");
    // Exactly one file in the autostart folder: the entry and no leftovers from writing it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(entry.parent_path()),
                            std::filesystem::directory_iterator()),
              1);
    EXPECT_EQ(reply_text(call(&shell, "is_autostart_enabled")),
              R"({"enabled":true,"success":true})");

    EXPECT_EQ(reply_text(call(&shell, "disable_autostart")),
              R"({"message":"Autostart disabled successfully","success":true})");
    EXPECT_FALSE(std::filesystem::exists(entry));
    EXPECT_EQ(reply_text(call(&shell, "is_autostart_enabled")),
              R"({"enabled":false,"success":true})");

    // Of these six lines only the two enables and the disable are logged, which gives the count of
    // 3 below.
    EXPECT_EQ(out.lines(), (Lines{"Autostart enabled: false", "Autostart enabled successfully",
                                  "Autostart enabled successfully", "Autostart enabled: true",
                                  "Autostart disabled successfully", "Autostart enabled: false"}));
    // The query logs nothing.
    EXPECT_EQ(latest_log_lines().size(), 3u);
}

// All eight enables are dispatched before any reply is awaited, so they may run at the same time;
// each must still succeed and leave a single entry.
TEST_F(WindowCommandsTest, OverlappingEnablesAllSucceed) {
    test::TempDir home;
    test::ScopedEnv config_home("XDG_CONFIG_HOME", home.str());
    shell.autostart_service =
        platform::make_login_autostart_for("Korvana Printer", "/usr/bin/kp", {"--hidden"});
    std::vector<std::shared_ptr<std::promise<CommandResult>>> replies;
    for (int i = 0; i < 8; ++i) {
        auto promise = std::make_shared<std::promise<CommandResult>>();
        replies.push_back(promise);
        CommandCall c{"enable_autostart", nlohmann::json::object(), false,
                      [promise](CommandResult r) { promise->set_value(std::move(r)); }};
        ASSERT_TRUE(test::dispatch_command(std::move(c), CommandContext{&shell}));
    }
    for (auto& reply : replies) {
        auto future = reply->get_future();
        ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        // Only success is checked here; the message text is covered by the sequential test above.
        EXPECT_TRUE(future.get());
    }
    // One entry and no temporary files left behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home.path() / "autostart"),
                            std::filesystem::directory_iterator()),
              1);
}

// The config directory is placed under a regular file, so creating the autostart folder fails for
// both enable and query.
TEST_F(WindowCommandsTest, AutostartFailuresReject) {
    test::TempDir dir;
    const auto blocker = dir.path() / "file";
    test::write_file(blocker, "x");
    test::ScopedEnv config_home("XDG_CONFIG_HOME", (blocker / "config").string());
    shell.autostart_service =
        platform::make_login_autostart_for("Korvana Printer", "/usr/bin/kp", {"--hidden"});

    auto enabled = call(&shell, "enable_autostart");
    ASSERT_FALSE(enabled);
    EXPECT_TRUE(enabled.error().starts_with("Failed to enable autostart: cannot create "))
        << enabled.error();
    auto queried = call(&shell, "is_autostart_enabled");
    ASSERT_FALSE(queried);
    EXPECT_TRUE(queried.error().starts_with("Failed to check autostart status: "))
        << queried.error();
    // Both rejections are printed as is, but only the enable failure is logged, which matches the
    // query never logging.
    EXPECT_EQ(out.lines(), (Lines{enabled.error(), queried.error()}));
    ASSERT_EQ(latest_log_lines().size(), 1u);

    // A shell whose start-at-login service could not be added.
    shell.autostart_service.reset();
    // With no service the command rejects; it does not report success.
    EXPECT_EQ(reply_text(call(&shell, "disable_autostart")),
              "rejected: Failed to disable autostart: the start-at-login service is not available");
}

// Each argument becomes one Exec field. The program is always quoted, plain arguments such as
// --hidden stay bare, and arguments with a space or empty ones are quoted.
TEST(DesktopExecValue, QuotesTheExecutableAndReservedCharacters) {
    struct Case {
        std::vector<std::string> argv;
        std::string exec;
    };
    const Case cases[] = {
        {{"/usr/bin/korvana-printer", "--hidden"}, R"("/usr/bin/korvana-printer" --hidden)"},
        {{"/opt/my apps/kp", "--hidden"}, R"("/opt/my apps/kp" --hidden)"},
        // Inside quotes ", `, $ and \ take a backslash, and every backslash is then doubled
        // by the desktop-entry string escaping; % is doubled for the field codes.
        {{"/opt/a\"b`c$d/kp"}, R"("/opt/a\\"b\\`c\\$d/kp")"},
        {{"/opt/back\\slash/kp"}, R"("/opt/back\\\\slash/kp")"},
        {{"/opt/100%/kp", "50%"}, R"("/opt/100%%/kp" 50%%)"},
        {{"/usr/bin/kp", "two words", ""}, R"("/usr/bin/kp" "two words" "")"},
    };
    for (const auto& c : cases) {
        auto exec = platform::xdg::desktop_exec_value(c.argv);
        ASSERT_TRUE(exec) << exec.error();
        EXPECT_EQ(*exec, c.exec);
    }
    // A newline cannot be put in an Exec value, and an empty argv or an empty program name has
    // nothing to run, so all three fail.
    EXPECT_FALSE(platform::xdg::desktop_exec_value({"/opt/line\nbreak/kp"}));
    EXPECT_FALSE(platform::xdg::desktop_exec_value({}));
    EXPECT_FALSE(platform::xdg::desktop_exec_value({""}));
}

// The login entry names a program that is there: a program an upgrade replaced reads
// "<path> (deleted)" while it runs.
TEST(LoginProgram, NamesAProgramThatExists) {
    // Trace of the cases: the running path is named if it exists; otherwise a trailing "
    // (deleted)" is stripped and that path is named if it exists; otherwise the installed path if
    // it exists; otherwise an error.
    const std::string installed = "/usr/bin/korvana-printer";
    struct Case {
        const char* label;
        std::string running;
        std::set<std::string> programs;
        std::optional<std::string> named;
    };
    const Case cases[] = {
        {"running",
         "/opt/kp/korvana-printer",
         {"/opt/kp/korvana-printer", installed},
         "/opt/kp/korvana-printer"},
        {"replaced in place",
         "/opt/kp/korvana-printer (deleted)",
         {"/opt/kp/korvana-printer"},
         "/opt/kp/korvana-printer"},
        {"removed, installed there", "/tmp/b/korvana-printer (deleted)", {installed}, installed},
        {"removed, nothing installed", "/tmp/b/korvana-printer (deleted)", {}, std::nullopt},
        {"a folder's name only looks deleted",
         "/opt/kp (deleted)/korvana-printer",
         {},
         std::nullopt},
        {"a program named so",
         "/opt/kp/x (deleted)",
         {"/opt/kp/x (deleted)"},
         "/opt/kp/x (deleted)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto named = platform::xdg::login_program(
            c.running, installed, [&](const std::string& p) { return c.programs.contains(p); });
        if (c.named) {
            EXPECT_EQ(named, Result<std::string>(*c.named));
        } else {
            ASSERT_FALSE(named);
            // The error names the installed path that was looked for.
            EXPECT_NE(named.error().find(installed), std::string::npos) << named.error();
        }
    }
}

}  // namespace
}  // namespace kp
