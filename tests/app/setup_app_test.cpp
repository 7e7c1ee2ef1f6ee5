// The setup step against a recording shell, and the context-builder thread.
#include <gtest/gtest.h>
#include <pthread.h>

#include "app/setup_app.hpp"
#include "core/tray.hpp"
#include "fake_shell.hpp"
#include "platform/thread.hpp"
#include "test_support.hpp"

namespace kp {
namespace {

class SetupAppTest : public ::testing::Test {
  protected:
    void SetUp() override { store_tray_handle(nullptr); }
    void TearDown() override { store_tray_handle(nullptr); }
    test::FakeShell shell;
    test::StdoutCapture out;
};

TEST_F(SetupAppTest, BuildsTheTrayAndAddsStartAtLoginWithHidden) {
    ASSERT_TRUE(setup_app(shell));
    EXPECT_EQ(shell.autostart_args, (std::vector<std::string>{"--hidden"}));
    ASSERT_TRUE(shell.tray_options);
    const auto& options = *shell.tray_options;
    EXPECT_EQ(options.tooltip, "Korvana Printer");
    EXPECT_EQ(options.width, 16u);
    EXPECT_EQ(options.height, 16u);
    ASSERT_EQ(options.rgba.size(), 1024u);
    EXPECT_EQ(options.rgba.data(), shell.ctx.default_window_icon.rgba.data());
    ASSERT_EQ(options.menu.items.size(), 6u);
    EXPECT_EQ(options.menu.items[3].label, "Status: Polling Inactive");
    EXPECT_EQ(tray_handle_for_tests(), shell.tray);

    // The handlers given to the shell are the tray's own.
    options.on_menu_event(shell, "hide");
    EXPECT_EQ(shell.window->calls(), (std::vector<std::string>{"hide"}));
    EXPECT_EQ(out.lines(), (std::vector<std::string>{"Hide menu item clicked"}));
}

TEST_F(SetupAppTest, StartAtLoginFailureDoesNotStopSetupButATrayFailureDoes) {
    shell.autostart_error = "no login entries here";
    ASSERT_TRUE(setup_app(shell));

    test::FakeShell broken;
    broken.tray_error = "no tray host";
    auto done = setup_app(broken);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "no tray host");
    EXPECT_EQ(tray_handle_for_tests(), shell.tray);
}

TEST_F(SetupAppTest, TooltipFallsBackWithoutAProductName) {
    EXPECT_EQ(tray_tooltip(shell.ctx), "Korvana Printer");
    shell.ctx.config.product_name.reset();
    EXPECT_EQ(tray_tooltip(shell.ctx), "Printer App");
}

TEST(ContextThread, RunsTheBodyOnAnEightMebibyteStack) {
    std::size_t stack = 0;
    auto ran = platform::run_on_thread_with_stack(8 * 1024 * 1024, "8MiB", [&] {
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            pthread_attr_getstacksize(&attr, &stack);
            pthread_attr_destroy(&attr);
        }
    });
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_GE(stack, 8u * 1024 * 1024);

    auto refused = platform::run_on_thread_with_stack(1, "1B", [] {});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("unable to create thread with 1B stack: "));
}

}  // namespace
}  // namespace kp
