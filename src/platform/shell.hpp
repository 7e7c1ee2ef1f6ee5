#pragma once
// What commands and tray handlers may ask of the desktop shell (the application handle).
// The Linux implementation lives in platform/linux/gui/; tests use a recording fake.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace kp::platform {

class Shell {
  public:
    virtual ~Shell() = default;
    // Filled in by the shell's own work; see the desktop shell module.
};

}  // namespace kp::platform
