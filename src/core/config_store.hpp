#pragma once
// config.json: where it lives, reading it (with defaults) and replacing it safely.
#include <mutex>
#include <string>

#include "base/result.hpp"
#include "core/config.hpp"

namespace kp {

// <roaming>/korvana-printer/config.json; creates the folder when missing.
Result<std::string> config_file_path();

// The default record used when no file exists.
Config default_config();

Result<Config> load_config_file(const std::string& path);

// Replaces the file atomically (temporary file in the same folder, then rename).
Status write_config_file(const std::string& path, const Config& config);

// Moves a settings file that cannot be read aside, to "<path>.unreadable-<UTC time>", so that
// writing a new record does not destroy what it held. Returns the new path.
Result<std::string> keep_unreadable_config(const std::string& path);

// Every read-modify-write of config.json holds this lock.
std::mutex& settings_file_lock();

}  // namespace kp
