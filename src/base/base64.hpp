#pragma once
// Standard-alphabet base64 with canonical "=" padding; no whitespace accepted.
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace kp {

std::string base64_encode(std::string_view bytes);

// Errors: "Invalid symbol {}, offset {}.", "Invalid input length: {}",
// "Invalid last symbol {}, offset {}.", "Invalid padding".
Result<std::string> base64_decode(std::string_view text);

}  // namespace kp
