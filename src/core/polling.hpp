#pragma once
// The process-wide flag that says whether the page's print service runs.

namespace kp {

bool polling_active();
void set_polling_active(bool active);

// Whether the page's latest polls failed; the tray's status item says so while the service runs.
bool polling_error();
void set_polling_error(bool failing);

}  // namespace kp
