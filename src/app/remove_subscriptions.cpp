/*
 * Cancels the print spooler subscriptions that carry an agent's mark, for the current user only.
 * It first takes the instance lock in the data folder, so that no agent of this user is running.
 * It then lists the user's subscriptions and cancels each marked one. Finally it reports the
 * counts and returns kRemovedAll, kAgentRuns or kSpoolerProblem.
 */
#include "app/remove_subscriptions.hpp"

#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "platform/instance_lock.hpp"
#include "platform/printers.hpp"
#include "printing/subscription_mark.hpp"

namespace kp {

namespace {

// Each line is flushed at once, so it is written even if the process ends right after.
void say(std::FILE* to, const std::string& line) {
    std::fputs((line + "\n").c_str(), to);
    std::fflush(to);
}

// One gives "1 print spooler subscription"; two gives "2 print spooler subscriptions".
std::string subscriptions(std::size_t n) {
    return fmt::format("{} print spooler subscription{}", n, n == 1 ? "" : "s");
}

// Whenever it cannot check for a running agent, it reports a spooler problem and cancels nothing.
int cannot_tell(const std::string& why) {
    say(stderr, fmt::format("Cannot tell whether korvana-printer runs for this user ({}); "
                            "nothing was cancelled.",
                            why));
    return kSpoolerProblem;
}

}  // namespace

int remove_spooler_subscriptions() {
    // The lock is held to the end, so no agent of this user starts while the cancels go out.
    // Without the data folder no agent can hold it, and the folder is not made again.
    auto folder = platform::local_app_data_dir();
    if (!folder) return cannot_tell(folder.error());
    if (platform::path_has_attributes(*folder)) {
        auto lock = platform::take_instance_lock(*folder);
        if (!lock) return cannot_tell(lock.error());
        if (*lock == platform::InstanceLock::HeldElsewhere) {
            say(stderr,
                "korvana-printer runs for this user: quit it first (Quit in its tray menu), "
                "then run this again. Nothing was cancelled.");
            return kAgentRuns;
        }
    }

    // If the list cannot be read, nothing is cancelled and the status is 2.
    auto all = platform::my_spool_subscriptions();
    if (!all) {
        say(stderr,
            fmt::format("The print spooler could not be asked for this user's subscriptions: "
                        "{}. Nothing was cancelled.",
                        all.error().text));
        return kSpoolerProblem;
    }
    std::size_t marked = 0;
    std::size_t cancelled = 0;
    std::string first_error;
    // Unmarked subscriptions are left alone. A failed cancel does not stop the loop, and only the
    // first failure's text is kept.
    for (const auto& s : *all) {
        if (!is_agent_subscription_mark(s.mark)) continue;
        ++marked;
        if (auto done = platform::cancel_spool_subscription(s.id))
            ++cancelled;
        else if (first_error.empty())
            first_error = done.error().text;
    }
    // Finding no marked subscription counts as success.
    if (marked == 0) {
        say(stdout,
            "No print spooler subscriptions of korvana-printer were found for this "
            "user; nothing to cancel.");
        return kRemovedAll;
    }
    // A partial result still fails. With 3 marked and 2 cancelled, it reports "Cancelled 2 of this
    // user's 3 print spooler subscriptions" and returns 2.
    if (cancelled < marked) {
        say(stderr, fmt::format("Cancelled {} of this user's {} of korvana-printer; the others "
                                "could not be cancelled: {}",
                                cancelled, subscriptions(marked), first_error));
        return kSpoolerProblem;
    }
    say(stdout,
        fmt::format("Cancelled {} of korvana-printer for this user.", subscriptions(cancelled)));
    return kRemovedAll;
}

}  // namespace kp
