#pragma once
// The installer download into the user's Downloads folder, and showing that folder.
#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace kp {

// Installers are held in memory whole before they are written.
inline constexpr std::size_t kMaxInstallerBytes = std::size_t{512} << 20;

// The last component of a file name given by the page ("/" and "\" both separate), or why
// there is none to save under: empty, ".", "..", or holding a control character.
Result<std::string> installer_file_name(std::string_view filename);

// Saves the body under the file name's last component in the Downloads folder, through a
// temporary file and a rename, so a failed download never replaces an earlier file.
// {"file_path", "filename", "success": true}, or {"error", "success": false} for an answer
// outside 200-299; rejected with a text otherwise.
Result<nlohmann::json> download_update(const std::string& download_url, const std::string& filename,
                                       std::size_t max_bytes = kMaxInstallerBytes);

// Shows the Downloads folder in the desktop's file manager and waits for the opener.
Result<nlohmann::json> open_downloads_folder();

}  // namespace kp
