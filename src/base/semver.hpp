#pragma once
// Semantic Versioning 2.0.0 versions: the strict text form and their ranking.
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace kp {

struct SemanticVersion {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre;    // dot-separated pre-release identifiers
    std::vector<std::string> build;  // dot-separated build identifiers
};

// "1.2.3", "1.2.3-rc.1+build.7"; nothing may stand before or after (no "v", no blanks).
// The error describes the first fault.
Result<SemanticVersion> parse_semantic_version(std::string_view text);

// Numbers, then pre-release precedence (a release ranks above its pre-releases), then, only
// between otherwise equal versions, build metadata (none ranks below some).
std::strong_ordering compare_versions(const SemanticVersion& a, const SemanticVersion& b);

}  // namespace kp
