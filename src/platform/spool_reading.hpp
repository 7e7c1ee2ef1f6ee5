#pragma once
// What the spooler's answers mean, decided without asking it: its job history setting and how
// a subscription's events go on from what a reader took before.
#include <optional>
#include <string_view>
#include <vector>

#include "platform/printers.hpp"

namespace kp::platform {

// Whether a PreserveJobHistory value keeps ended jobs: Yes, On, True or Enabled, or a time
// above 0 (seconds, or a number with the unit s, m, h, d or w) for which they are kept. None
// for a value this cannot read. No value at all is the spooler's default, Yes.
std::optional<bool> keeps_job_history(std::optional<std::string_view> preserve_job_history);

// The events the spooler gave when asked from the mark's number on, seen from the mark.
struct EventFollowOn {
    std::vector<SpoolEvent> events;  // those after the mark
    bool missed = false;
    // The mark's own event is not where it was (the spooler restarted): all it has must be read
    // again, and every event of those counts as new.
    bool read_all_again = false;
};
EventFollowOn follow_on(const SpoolEventMark& mark, std::vector<SpoolEvent> got);

}  // namespace kp::platform
