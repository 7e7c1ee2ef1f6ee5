// The tray handlers and update_tray_status against a recording shell.
#include <gtest/gtest.h>

#include "app/dispatcher.hpp"
#include "command_call.hpp"
#include "core/log.hpp"
#include "core/polling.hpp"
#include "core/tray.hpp"
#include "fake_shell.hpp"
#include "test_support.hpp"

namespace kp {
namespace {

using platform::MouseButton;
using platform::MouseButtonState;
using platform::TrayIconEvent;
using Calls = std::vector<std::string>;

const Calls kShowCalls{"show", "unminimize", "set_focus"};

class TrayTest : public ::testing::Test {
  protected:
    // Polling flags, the stored tray handle and the log are process-wide, so each test starts from
    // them cleared; otherwise a flag or handle left by an earlier test would change the status
    // label read here.
    void SetUp() override {
        clear_log_for_tests();
        set_polling_active(false);
        set_polling_error(false);
        store_tray_handle(nullptr);
    }
    // Empties the global handle slot again so a FakeTray built from this fixture's shell is not
    // left there for the next test.
    void TearDown() override {
        store_tray_handle(nullptr);
        set_polling_active(false);
        set_polling_error(false);
    }
    // Waits for the shown-window line of show_window_task, which runs on a worker.
    bool shown(const test::StdoutCapture& out, const std::string& line) {
        // The show task prints from a worker thread, so the check is repeated through
        // test::eventually instead of being read once right after the event.
        return test::eventually([&] { return out.contains(line); });
    }
    // out is declared after shell, so it is constructed after the shell is and captures everything
    // the test prints.
    test::FakeShell shell;
    test::StdoutCapture out;
};

// Only a left-button click on release toggles the window; EveryOtherIconEventIsUnhandled covers
// the other kinds, buttons and states.
TrayIconEvent left_release() {
    TrayIconEvent e;
    e.kind = TrayIconEvent::Kind::Click;
    e.icon_id = "tray";
    e.button = MouseButton::Left;
    e.state = MouseButtonState::Up;
    return e;
}

// The version and status items are disabled labels; the status sits at index 3, which is why later
// tests read items[3] of each menu the icon receives.
TEST_F(TrayTest, MenuHasSixItemsInOrderWithTheGivenStatus) {
    auto menu = build_tray_menu(shell, kStatusPollingInactive);
    ASSERT_TRUE(menu);
    const std::vector<platform::TrayMenuItem> expected{
        {"show", "Show Window", true},         {"hide", "Hide Window", true},
        {"version", "Version: 3.0.1", false},  {"status", "Status: Polling Inactive", false},
        {"update", "Check for Updates", true}, {"quit", "Quit", true},
    };
    EXPECT_EQ(menu->items, expected);
}

// The default fake window answers visible, so the toggle asks is_visible and then hides. The hide
// is checked at once with no waiting, so it happens on the calling thread.
TEST_F(TrayTest, LeftReleaseHidesAVisibleWindow) {
    test::FakeTray icon(shell);
    on_tray_icon_event(icon, left_release());
    EXPECT_EQ(shell.window->calls(), (Calls{"is_visible", "hide"}));
    EXPECT_EQ(out.lines(), (Calls{"Tray icon clicked - toggling window"}));
}

// A visibility query that fails is handled like a hidden window. Each pass builds its own shell,
// icon and capture so calls and printed lines from the first pass do not carry into the second.
TEST_F(TrayTest, LeftReleaseShowsAHiddenWindowOrOneThatCannotTell) {
    for (bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "visibility fails" : "hidden");
        test::FakeShell app;
        app.window->visible = false;
        if (fails) app.window->visible_error = "no answer";
        test::FakeTray icon(app);
        test::StdoutCapture lines;
        on_tray_icon_event(icon, left_release());
        // ASSERT, not EXPECT: if the worker never printed, the checks below would read a
        // half-finished call list.
        ASSERT_TRUE(shown(lines, "Window shown successfully"));
        Calls expected{"is_visible"};
        expected.insert(expected.end(), kShowCalls.begin(), kShowCalls.end());
        EXPECT_EQ(app.window->calls(), expected);
        EXPECT_EQ(lines.lines(),
                  (Calls{"Tray icon clicked - toggling window", "Showing application from tray",
                         "Window shown successfully"}));
        // A show writes exactly one log line; the log is cleared so the next pass counts from
        // zero.
        EXPECT_EQ(latest_log_lines().size(), 1u);
        clear_log_for_tests();
    }
}

// With no window the click is still printed, but no show task runs, so nothing else appears.
TEST_F(TrayTest, LeftReleaseWithoutAWindowOnlyPrints) {
    shell.window = nullptr;
    test::FakeTray icon(shell);
    on_tray_icon_event(icon, left_release());
    EXPECT_EQ(out.lines(), (Calls{"Tray icon clicked - toggling window"}));
}

// Each case prints one line naming the event, with fields that depend on its kind: Click shows
// button and state, DoubleClick only the button, and Enter, Move and Leave only the id and
// position, although every case sets a button and a state.
TEST_F(TrayTest, EveryOtherIconEventIsUnhandled) {
    struct Case {
        TrayIconEvent::Kind kind;
        MouseButton button;
        MouseButtonState state;
        std::string printed;
    };
    using K = TrayIconEvent::Kind;
    const Case cases[] = {
        {K::Click, MouseButton::Left, MouseButtonState::Down,
         "Unhandled tray event: Click { id: \"tray\", position: (3, 4), button: Left, "
         "button_state: Down }"},
        {K::Click, MouseButton::Right, MouseButtonState::Up,
         "Unhandled tray event: Click { id: \"tray\", position: (3, 4), button: Right, "
         "button_state: Up }"},
        {K::Click, MouseButton::Middle, MouseButtonState::Up,
         "Unhandled tray event: Click { id: \"tray\", position: (3, 4), button: Middle, "
         "button_state: Up }"},
        {K::DoubleClick, MouseButton::Left, MouseButtonState::Up,
         "Unhandled tray event: DoubleClick { id: \"tray\", position: (3, 4), button: Left }"},
        {K::Enter, MouseButton::Left, MouseButtonState::Up,
         "Unhandled tray event: Enter { id: \"tray\", position: (3, 4) }"},
        {K::Move, MouseButton::Left, MouseButtonState::Up,
         "Unhandled tray event: Move { id: \"tray\", position: (3, 4) }"},
        {K::Leave, MouseButton::Left, MouseButtonState::Up,
         "Unhandled tray event: Leave { id: \"tray\", position: (3, 4) }"},
    };
    test::FakeTray icon(shell);
    for (const auto& c : cases) {
        // Fields in order: kind, icon id, button, state, then the position (3, 4) that shows up in
        // every printed line.
        TrayIconEvent e{c.kind, "tray", c.button, c.state, 3, 4};
        // A fresh capture for each case, so each one expects exactly its own single line.
        test::StdoutCapture lines;
        on_tray_icon_event(icon, e);
        EXPECT_EQ(lines.lines(), (Calls{c.printed}));
    }
    // Unhandled events never touch the window, so its call list stays empty across all seven
    // cases.
    EXPECT_TRUE(shell.window->calls().empty());
}

// The show item calls show, unminimize and set_focus directly, with no is_visible first. The
// second half uses a shell with no window: the worker prints that none was found, again
// asynchronously.
TEST_F(TrayTest, ShowItemShowsTheWindowOrSaysThereIsNone) {
    on_tray_menu_event(shell, "show");
    ASSERT_TRUE(shown(out, "Window shown successfully"));
    EXPECT_EQ(shell.window->calls(), kShowCalls);
    EXPECT_EQ(out.lines().front(), "Show menu item clicked");
    EXPECT_EQ(latest_log_lines().size(), 1u);

    test::FakeShell bare;
    bare.window = nullptr;
    test::StdoutCapture lines;
    on_tray_menu_event(bare, "show");
    ASSERT_TRUE(shown(lines, "No window found to show"));
    EXPECT_EQ(lines.lines(), (Calls{"Show menu item clicked", "Showing application from tray",
                                    "No window found to show"}));
}

// Hide calls hide on the calling thread without asking for visibility; with the window removed the
// click is printed and nothing else happens.
TEST_F(TrayTest, HideItemHidesTheWindowWhenThereIsOne) {
    on_tray_menu_event(shell, "hide");
    EXPECT_EQ(shell.window->calls(), (Calls{"hide"}));
    shell.window = nullptr;
    on_tray_menu_event(shell, "hide");
    EXPECT_EQ(out.lines(), (Calls{"Hide menu item clicked", "Hide menu item clicked"}));
}

// The update item shows the window synchronously, so the calls are checked without waiting, and
// then emits check-for-updates with a null payload.
TEST_F(TrayTest, UpdateItemBringsTheWindowForwardThenSendsTheEvent) {
    shell.window->visible = false;
    on_tray_menu_event(shell, "update");
    EXPECT_EQ(shell.window->calls(), kShowCalls);
    ASSERT_EQ(shell.events.size(), 1u);
    EXPECT_EQ(shell.events[0].first, "check-for-updates");
    EXPECT_TRUE(shell.events[0].second.is_null());

    // Without a window the event still goes out; a failed send is only printed.
    shell.window = nullptr;
    on_tray_menu_event(shell, "update");
    EXPECT_EQ(shell.events.size(), 2u);
    // Makes the fake's emit fail with this text; the handler prints it after its prefix and does
    // not stop.
    shell.emit_error = "the page is gone";
    on_tray_menu_event(shell, "update");
    EXPECT_EQ(out.lines(),
              (Calls{"Update menu item clicked", "Update menu item clicked",
                     "Update menu item clicked", "Failed to emit update event: the page is gone"}));
}

// Quit exits with code 0 exactly once; an unknown id is printed quoted, does not exit, touches no
// window and logs nothing.
TEST_F(TrayTest, QuitExitsWithZeroAndUnknownIdsOnlyPrint) {
    on_tray_menu_event(shell, "quit");
    EXPECT_EQ(shell.exits, (std::vector<int>{0}));
    on_tray_menu_event(shell, "reload");
    EXPECT_EQ(out.lines(), (Calls{"Quit menu item clicked", "Unknown menu item: \"reload\""}));
    EXPECT_EQ(shell.exits.size(), 1u);
    EXPECT_TRUE(shell.window->calls().empty());
    EXPECT_TRUE(latest_log_lines().empty());
}

TEST_F(TrayTest, UpdateTrayStatusFollowsThePollingFlag) {
    auto icon = std::make_shared<test::FakeTray>(shell);
    store_tray_handle(icon);

    CommandContext ctx{&shell};
    // The reply is read as soon as dispatch_command returns, so this test expects these commands
    // to answer before it returns; a missing reply leaves the optional empty and fails the ASSERT
    // below.
    auto call = [&](std::string name, nlohmann::json args) {
        std::optional<CommandResult> reply;
        CommandCall c{std::move(name), std::move(args), false,
                      [&](CommandResult r) { reply = std::move(r); }};
        EXPECT_TRUE(test::dispatch_command(std::move(c), ctx));
        return reply;
    };

    // The flag alone leaves the menu as it is.
    call("set_polling_status", {{"isActive", true}});
    EXPECT_TRUE(icon->menus.empty());

    // The command replies success with a null value, whose text is "null", and installs exactly
    // one menu on the stored icon.
    auto reply = call("update_tray_status", nlohmann::json::object());
    // Both checks are needed: the optional must hold a reply, and that reply must be a success.
    ASSERT_TRUE(reply && *reply);
    EXPECT_EQ((*reply)->text(), "null");
    ASSERT_EQ(icon->menus.size(), 1u);
    EXPECT_EQ(icon->menus[0].items[3].label, "Status: Polling Active");
    EXPECT_FALSE(icon->menus[0].items[3].enabled);

    call("set_polling_status", {{"isActive", false}});
    // Called directly, update_tray_status sets a menu every time, even when the status is
    // unchanged; refresh_tray_status further down sets one only on change.
    ASSERT_TRUE(update_tray_status(shell));
    ASSERT_TRUE(update_tray_status(shell));
    // The icon starts as the menu built at setup: stopped.
    ASSERT_EQ(icon->menus.size(), 3u);
    EXPECT_EQ(icon->menus[0].items[3].label, "Status: Polling Active");
    EXPECT_EQ(icon->menus[1].items[3].label, "Status: Polling Inactive");
    // Two updates under the same flags give identical menus.
    EXPECT_EQ(icon->menus[1], icon->menus[2]);
    // Each update prints one line naming the status label it set.
    EXPECT_EQ(out.lines(), (Calls{"Updating tray status: Status: Polling Active",
                                  "Updating tray status: Status: Polling Inactive",
                                  "Updating tray status: Status: Polling Inactive"}));
}

// Failing polls show as an error while the service runs; a stopped service is inactive whatever
// its last polls did.
TEST_F(TrayTest, UpdateTrayStatusSaysErrorWhilePollsFail) {
    auto icon = std::make_shared<test::FakeTray>(shell);
    store_tray_handle(icon);
    CommandContext ctx{&shell};
    auto call = [&](std::string name, nlohmann::json args) {
        // The reply is ignored; only the menu the icon receives is checked.
        CommandCall c{std::move(name), std::move(args), false, [](CommandResult) {}};
        EXPECT_TRUE(test::dispatch_command(std::move(c), ctx));
    };
    struct Case {
        bool active, failing;
        const char* label;
    };
    // Cases run in order, and each sets both flags through commands before updating. The error
    // label shows only while the service is active; a stopped service reads inactive even with its
    // error flag set.
    for (const Case& c :
         {Case{true, true, "Status: Polling Error"}, Case{true, false, "Status: Polling Active"},
          Case{false, true, "Status: Polling Inactive"}}) {
        call("set_polling_status", {{"isActive", c.active}});
        call("set_polling_error", {{"hasError", c.failing}});
        ASSERT_TRUE(update_tray_status(shell));
        // back() because each case adds one menu to the icon.
        EXPECT_EQ(icon->menus.back().items[3].label, c.label);
    }
}

// The status follows the polls themselves: a flag that says the service runs while no poll has
// come for 15 s (the page gone or hung) is not polling.
TEST_F(TrayTest, TrayStatusFollowsThePollsAndTheirFailures) {
    using platform::TrayState;
    using std::chrono::seconds;
    // One fixed base time makes the elapsed time exact: tray_status is given t0 plus the case's
    // offset, never the real clock.
    const auto t0 = std::chrono::steady_clock::now();
    struct Case {
        const char* name;
        bool active, failing;
        seconds since_poll;
        TrayStatus expected;
    };
    // A TrayStatus holds the state, the menu's status label and the text that goes with the state
    // on the icon.
    const TrayStatus active{TrayState::Active, "Status: Polling Active", "Polling for print jobs"};
    const TrayStatus error{TrayState::Error, "Status: Polling Error", "Polls are failing"};
    const TrayStatus stopped{TrayState::Stopped, "Status: Polling Inactive",
                             "Not polling for print jobs"};
    // The limit is 15 s: a poll 14 s back is still active, at 15 s it reads stopped. Silence also
    // wins over failures: failing with no poll for 60 s reads stopped, not error.
    const Case cases[] = {
        {"polls come", true, false, seconds(2), active},
        {"the last poll 14 s ago", true, false, seconds(14), active},
        {"polls fail", true, true, seconds(2), error},
        {"no poll for 15 s", true, false, seconds(15), stopped},
        {"failing, then no poll at all", true, true, seconds(60), stopped},
        {"service off", false, false, seconds(0), stopped},
        {"service off after failures", false, true, seconds(0), stopped},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        set_polling_active(c.active);
        set_polling_error(c.failing);
        // Each case notes its poll at the same t0, so since_poll is the whole gap.
        note_poll(t0);
        EXPECT_EQ(tray_status(t0 + c.since_poll), c.expected);
    }
    // Starting the service counts as its latest poll: the first poll comes 3 s later.
    set_polling_active(false);
    set_polling_error(false);
    // A poll 600 s back would on its own read as stopped; only the switch to active below makes it
    // read active.
    note_poll(t0 - seconds(600));
    set_polling_active(true);
    EXPECT_EQ(tray_status(std::chrono::steady_clock::now()).state, TrayState::Active);
    // A page loaded again starts the service again: its new polls have not failed yet.
    set_polling_error(true);
    set_polling_active(true);
    EXPECT_EQ(tray_status(std::chrono::steady_clock::now()).state, TrayState::Active);
}

// The tray's clock sets the menu and the icon only when the status changes.
TEST_F(TrayTest, TheTraysClockFollowsAStatusThatChangesWithTime) {
    using platform::TrayState;
    using std::chrono::seconds;
    // Trace: the poll at t0 makes the refresh at 1 s active; at 2 s nothing changes; at 16 s the
    // 15 s limit has passed, so stopped; at 17 s nothing changes; the poll at 18 s makes 19 s
    // active again.
    auto icon = std::make_shared<test::FakeTray>(shell);
    store_tray_handle(icon);
    const auto t0 = std::chrono::steady_clock::now();
    set_polling_active(true);
    note_poll(t0);
    refresh_tray_status(shell, t0 + seconds(1));
    refresh_tray_status(shell, t0 + seconds(2));
    refresh_tray_status(shell, t0 + seconds(16));
    refresh_tray_status(shell, t0 + seconds(17));
    note_poll(t0 + seconds(18));
    refresh_tray_status(shell, t0 + seconds(19));
    using States = std::vector<std::pair<TrayState, std::string>>;
    // Three of the four state entries come from the refreshes at 1, 16 and 19 s; those at 2 and 17
    // s add none.
    EXPECT_EQ(icon->states, (States{{TrayState::Stopped, "Not polling for print jobs"},
                                    {TrayState::Active, "Polling for print jobs"},
                                    {TrayState::Stopped, "Not polling for print jobs"},
                                    {TrayState::Active, "Polling for print jobs"}}));
    // The icon starts as the menu built at setup: stopped.
    ASSERT_EQ(icon->menus.size(), 3u);
    EXPECT_EQ(icon->menus[0].items[3].label, "Status: Polling Active");
    EXPECT_EQ(icon->menus[1].items[3].label, "Status: Polling Inactive");
    EXPECT_EQ(icon->menus[2].items[3].label, "Status: Polling Active");
    EXPECT_EQ(out.lines(), (Calls{"Updating tray status: Status: Polling Active",
                                  "Updating tray status: Status: Polling Inactive",
                                  "Updating tray status: Status: Polling Active"}));
}

// SetUp left the handle slot empty: the update still succeeds and prints its line, with no icon to
// set.
TEST_F(TrayTest, UpdateTrayStatusWithAnEmptySlotChangesNothing) {
    ASSERT_TRUE(update_tray_status(shell));
    EXPECT_EQ(out.lines(), (Calls{"Updating tray status: Status: Polling Inactive"}));
}

}  // namespace
}  // namespace kp
