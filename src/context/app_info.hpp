#pragma once
// The application's fixed identity.
#include <string_view>

namespace kp {

inline constexpr std::string_view kProductName = "Korvana Printer";
inline constexpr std::string_view kAppVersion = "3.0.1";
inline constexpr std::string_view kAppIdentifier = "com.korvana.printer";

}  // namespace kp
