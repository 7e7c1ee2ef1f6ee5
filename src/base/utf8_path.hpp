#pragma once
// The one road between UTF-8 text and file-system paths. A path built from a plain std::string
// is read in the system code page on Windows, so every path goes through these two.
#include <filesystem>
#include <string>
#include <string_view>

namespace kp {

// The path the UTF-8 text names. Bytes that are not UTF-8 are kept where the system takes any
// bytes (Linux) and become U+FFFD where it needs Unicode (Windows).
std::filesystem::path path_from_utf8(std::string_view utf8);

// The path as UTF-8 text; what cannot be shown becomes U+FFFD, nothing throws.
std::string path_to_utf8(const std::filesystem::path& path);

}  // namespace kp
