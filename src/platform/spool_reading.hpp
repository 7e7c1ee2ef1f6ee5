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
// A MaxEvents value: a whole number of at least 0; none for anything else.
std::optional<int> max_events_of(std::string_view value);

// The events the spooler gave, seen from the mark.
struct EventFollowOn {
    std::vector<SpoolEvent> events;  // those after the mark
    bool missed = false;
    bool restarted = false;  // numbered anew from below the mark
    // The mark's own event is gone: all the spooler has must be read (follow_on_all).
    bool read_all_again = false;
    SpoolEventMark next;  // where the following read goes on from
};
// From the events asked from the mark's own number on (all of them for the default mark).
EventFollowOn follow_on(const SpoolEventMark& mark, std::vector<SpoolEvent> got);
// From all the events the spooler has, once the mark's own event is gone (the spooler reloaded
// or started anew, or a mark without its event): any numbered at or below the mark were
// numbered anew. With none at all nothing is known yet: the next read judges again.
EventFollowOn follow_on_all(const SpoolEventMark& mark, std::vector<SpoolEvent> all);

}  // namespace kp::platform
