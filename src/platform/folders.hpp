#pragma once
// The user's folders: roaming settings, Downloads and temporary files.
#include <string>

#include "base/result.hpp"

namespace kp::platform {

// The folder under which the agent keeps its settings folder ("korvana-printer").
Result<std::string> roaming_app_data_dir();
// The agent's own data folder ("korvana-printer" under the local application data), where the
// key file and the job journal live. It may not exist yet.
Result<std::string> local_app_data_dir();
// The user's Downloads folder.
Result<std::string> downloads_dir();
// The folder for temporary print files.
std::string temp_dir();
// Shows the folder in the desktop's file manager; fails with the system's text when the
// opener cannot be started.
Status open_folder(const std::string& folder);

}  // namespace kp::platform
