#pragma once
// Facts about the machine that reports name: the system's version text, its time zone and
// the platform the agent was built for. Also the system's random source.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace kp::platform {

// "linux" on this build; "windows" on a Windows build.
std::string_view platform_name();

// The system's own account of its version, as its version tool prints it; none when it
// cannot be asked.
std::optional<std::string> system_version_text();

// The IANA name of the system's time zone ("Europe/Berlin"); none when the system names none.
std::optional<std::string> system_time_zone_name();

// Fills the buffer from the operating system's random source.
Status fill_random_bytes(unsigned char* out, std::size_t size);

}  // namespace kp::platform
