// Process start: the shell with its plugins, the setup step and the command dispatcher, the
// application context built on a thread of its own, then the event loop. A command of the
// command line runs instead, before any of it.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "app/dispatcher.hpp"
#include "app/remove_subscriptions.hpp"
#include "app/run.hpp"
#include "app/setup_app.hpp"
#include "context/app_context.hpp"
#include "core/log.hpp"
#include "core/polling.hpp"
#include "platform/clock.hpp"
#include "platform/folders.hpp"
#include "platform/instance_lock.hpp"
#include "platform/shell.hpp"
#include "platform/thread.hpp"
#include "poll/print_agent.hpp"
#include "shell/gtk/run_shell.hpp"

namespace kp {

namespace {
constexpr int kStartFailure = 101;
constexpr std::size_t kContextStack = 8 * 1024 * 1024;

void fail_start(const std::string& text) {
    std::fputs((text + "\n").c_str(), stderr);
    std::fflush(stderr);
}
}  // namespace

int run(int argc, char** argv) {
    // Opens no window and starts no poll: it only tidies the spooler before a removal.
    for (int i = 1; i < argc; ++i)
        if (std::string_view(argv[i]) == kRemoveSubscriptionsArg)
            return remove_spooler_subscriptions();

    // Durations count the time asleep: a night's sleep runs out a spooler lease and a ticket's
    // minutes as it runs out the time of day.
    set_monotonic_source(&platform::time_since_boot);
    platform::ShellSetup shell;
    shell.plugins = {platform::ShellPlugin::Opener, platform::ShellPlugin::FileAccess,
                     platform::ShellPlugin::Notification};
    shell.setup = [](platform::Shell& app) { return setup_app(app); };
    shell.service.running = [] { return polling_active(); };
    shell.service.poll_command = "poll_print_jobs";
    shell.service.log = [](std::string_view line) { log_both(line); };
    // The agent's state lives from here to the end: the page's polls all go to this agent.
    PrintAgent agent;
    const Dispatcher dispatcher(agent);
    shell.service.page_loaded = [&agent] { agent.page_loaded(); };
    shell.dispatch = [&dispatcher](CommandCall call, CommandContext context) {
        dispatcher.page_call(std::move(call), context);
    };

    // One agent per user across sessions: the lock comes before anything can open the job
    // journal (the first poll does). Without it the start only hands over to a running agent.
    if (auto folder = platform::local_app_data_dir()) {
        auto lock = platform::take_instance_lock(*folder);
        if (!lock)
            log_both(fmt::format("⚠️ Cannot tell whether the agent runs in another session: {}",
                                 lock.error()));
        else
            shell.runs_elsewhere = *lock == platform::InstanceLock::HeldElsewhere;
    }

    std::optional<Result<context::AppContext>> built;
    auto started = platform::run_on_thread_with_stack(
        kContextStack, "8MiB", [&built] { built = context::app_context_thread_body(); });
    if (!started) {
        fail_start(started.error());
        return kStartFailure;
    }
    if (!built || !*built) {
        fail_start("error while building the application context during creation: " +
                   (built ? built->error() : std::string("no context")));
        return kStartFailure;
    }

    auto code = shell::gtk::run_shell(std::move(shell), **built);
    // Lanes, then the sender, then the journal.
    agent.stop();
    std::fflush(stdout);
    if (!code) {
        fail_start("error while running the desktop shell: " + code.error());
        return kStartFailure;
    }
    // Task workers may still be inside a command; ending without static destructors keeps
    // them from touching torn-down globals on the way out (std::_Exit: quick_exit is missing
    // from the older Windows runtime).
    std::fflush(nullptr);
    std::_Exit(*code);
}

}  // namespace kp
