#pragma once
// The connection test: does the job service at this domain answer this API key? A 2xx answer
// is also when the usage report goes out.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace kp {

// {"status": code, "success": 2xx}, after the usage report step for a 2xx answer; the
// client's text when no answer came.
Result<nlohmann::json> test_connection(std::string_view domain_url, std::string_view key,
                                       const std::string& config_path);

}  // namespace kp
