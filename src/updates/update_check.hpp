#pragma once
// Whether the update host offers a newer release than this program.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace kp {

// The update host's origin, set at build time (the page holds the same one).
std::string_view default_update_base_url();

// "{base}/{username}/version.json", joined as given: nothing trimmed or escaped.
std::string update_manifest_url(std::string_view base, std::string_view username);

// The reply for the page: the comparison, the Windows download and the whole manifest, or
// {"error", "success": false} for an answer outside 200-299. Rejected with a text when no
// answer came, the manifest cannot be read or its version is not a semantic version.
Result<nlohmann::json> check_for_updates(const std::string& username,
                                         const std::optional<std::string>& base_url);

}  // namespace kp
