#pragma once
// The mark on the agent's spooler subscriptions: "korvana-printer " and the 16 hex digits that
// name the journal it was made for. A start finds what an earlier run of its journal left
// behind by it, and the removal command all of this user's.
#include <string>
#include <string_view>

namespace kp {

// The mark for a journal's name; empty for a journal without one (its subscription ends by
// itself).
std::string subscription_owner(const std::string& journal_name);

// Whether a subscription's mark is one an agent gives its own.
bool is_agent_subscription_mark(std::string_view mark);

}  // namespace kp
