/*
 * Builds the mark for a journal's spooler subscriptions from a fixed prefix and the journal's
 * name, and recognises marks that have that prefix followed by exactly 16 lowercase hex digits.
 */
#include "printing/subscription_mark.hpp"

#include <fmt/format.h>

namespace kp {

namespace {
constexpr std::string_view kMarkPrefix = "korvana-printer ";
constexpr std::size_t kNameDigits = 16;
}  // namespace

std::string subscription_owner(const std::string& journal_name) {
    if (journal_name.empty()) return {};
    return fmt::format("{}{}", kMarkPrefix, journal_name);
}

// subscription_owner does not check the name, so its mark passes here only when the name is 16
// lowercase hex digits.
bool is_agent_subscription_mark(std::string_view mark) {
    if (mark.size() != kMarkPrefix.size() + kNameDigits || !mark.starts_with(kMarkPrefix))
        return false;
    for (char c : mark.substr(kMarkPrefix.size()))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

}  // namespace kp
