#pragma once
// Protection of secrets at rest for the current user (the settings file's API keys).
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace kp::platform {

// The protected bytes of `plain`; fails (never falls back to the plain text) when the user's
// protection key cannot be made or read.
Result<std::string> protect_for_current_user(std::string_view plain);

// The plain bytes, or none when the bytes were not protected by this user's key (other key,
// tampered, truncated, or no key at all).
std::optional<std::string> unprotect_for_current_user(std::string_view protected_bytes);

}  // namespace kp::platform
