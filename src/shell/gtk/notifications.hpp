#pragma once
// Desktop notifications through libnotify.
#include <string>

#include "base/result.hpp"

namespace kp::shell::gtk {

class Notifications {
  public:
    // False when the notification library cannot start; show() then fails.
    bool init(const std::string& app_name);
    // Raises one notification; fails with the reason when none can be raised (no notification
    // service on the bus, for one).
    Status show(const std::string& title, std::string body);

  private:
    bool server_reads_markup();

    bool ready_ = false;
    bool markup_known_ = false;
    bool markup_ = false;
};

}  // namespace kp::shell::gtk
