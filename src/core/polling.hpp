#pragma once
// The process-wide flag that says whether the page's print service runs.

namespace kp {

bool polling_active();
void set_polling_active(bool active);

}  // namespace kp
