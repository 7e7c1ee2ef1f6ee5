#pragma once
// .env files and the environment the agent reads (DOMAIN_URL and the usage-report settings).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace kp {

// Loads the first complete .env file of the candidate list into the environment overlay;
// never replaces a variable that is already set. Safe from any thread.
void load_env_files();

// A variable from the process environment, else from the loaded .env files.
std::optional<std::string> env_get(std::string_view name);

// DOMAIN_URL (after load_env_files), or the rejection text.
Result<std::string> environment_domain_url();

// The files tried in order before the upward search.
std::vector<std::filesystem::path> env_file_candidates();

// The last component of the native project folder recorded at build time.
std::string native_project_dir_name();

void clear_env_overlay_for_tests();

}  // namespace kp
