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

// Whether the bytes are long enough to be protected bytes at all; shorter ones are no one's.
bool has_protected_shape(std::string_view bytes);

// Why protected bytes do not unprotect for this user, for a person to act on: the user's key is
// missing or cannot be read, or it is not the key that protected them.
std::string unprotect_failure_reason();

}  // namespace kp::platform
