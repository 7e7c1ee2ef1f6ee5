#pragma once
// UUIDs of version 4 (RFC 4122) in their lower-case hyphenated text form.
#include <array>
#include <cstdint>
#include <string>

namespace kp {

using UuidBytes = std::array<std::uint8_t, 16>;

// Sets the version (4) and variant (10xx) bits of 16 random bytes and writes the
// 36-character 8-4-4-4-12 form.
std::string uuid_v4_text(UuidBytes random_bytes);

}  // namespace kp
