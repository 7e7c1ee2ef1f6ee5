#pragma once
// The command that removes what the agent leaves in the print spooler: its subscriptions have
// no end of their own, so removing the program would leave them there for good.
#include <string_view>

namespace kp {

inline constexpr std::string_view kRemoveSubscriptionsArg = "--remove-spooler-subscriptions";

// Its exit statuses.
inline constexpr int kRemovedAll = 0;      // every marked subscription cancelled, or none found
inline constexpr int kAgentRuns = 1;       // this user's agent runs: nothing cancelled
inline constexpr int kSpoolerProblem = 2;  // the spooler or the lock could not be asked

// Cancels this user's subscriptions that carry an agent's mark, unless this user's agent runs
// (it would lose with its subscription the word of how its tickets ended). Says what it did on
// standard output, a refusal or failure on standard error; returns the exit status.
int remove_spooler_subscriptions();

}  // namespace kp
