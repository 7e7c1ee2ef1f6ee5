#pragma once
// The start-at-login service: one login entry per user that starts this executable.
#include <memory>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace kp::platform {

class Autostart {
  public:
    virtual ~Autostart() = default;
    virtual Status enable() = 0;
    virtual Status disable() = 0;
    virtual Result<bool> is_enabled() = 0;
};

// The login entry for the running executable, started with launch_args. The program is looked
// up at each enable, so that a program replaced or removed since the start is not named; an
// enable that finds no program to name fails and leaves the entry as it was.
Result<std::unique_ptr<Autostart>> make_login_autostart(std::string app_name,
                                                        std::vector<std::string> launch_args);

// The same for a given executable path (tests and packaging).
std::unique_ptr<Autostart> make_login_autostart_for(std::string app_name, std::string executable,
                                                    std::vector<std::string> launch_args);

}  // namespace kp::platform
