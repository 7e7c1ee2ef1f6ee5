#pragma once
// The process-wide flag that says whether the page's print service runs.
#include <chrono>

namespace kp {

bool polling_active();
// Turning the service on clears the error of earlier polls and, when it was off, counts as its
// latest poll: silence is measured from its start.
void set_polling_active(bool active);

// Whether the page's latest polls failed; the tray's status item says so while the service runs.
bool polling_error();
void set_polling_error(bool failing);

// When the page last called for a poll (or the service last started).
void note_poll(std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now());
std::chrono::steady_clock::time_point last_poll();

}  // namespace kp
