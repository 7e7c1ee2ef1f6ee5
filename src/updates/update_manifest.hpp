#pragma once
// The update host's version.json: the newest release and its installers per platform.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace kp {

struct UpdateDownload {
    std::string filename;
    std::string size;  // for people, e.g. "84.2 MB"
    std::uint64_t sizeBytes = 0;
    std::string url;
    std::string platform;
    std::string architecture;
    std::string version;
    std::string app;
    bool operator==(const UpdateDownload&) const = default;
};

struct UpdateDownloads {
    std::optional<UpdateDownload> macos;
    std::optional<UpdateDownload> windows;
    bool operator==(const UpdateDownloads&) const = default;
};

struct UpdateChecksums {
    std::optional<std::string> macos;
    std::optional<std::string> windows;
    bool operator==(const UpdateChecksums&) const = default;
};

struct UpdateInfo {
    std::string app;
    std::string version;
    std::string releaseDate;
    UpdateDownloads downloads;
    UpdateChecksums checksums;
    bool operator==(const UpdateInfo&) const = default;
};

// The whole body, strictly: every record as an object or as the array of its fields in
// declaration order; undeclared keys skipped. Errors end in " at line {} column {}".
Result<UpdateInfo> read_update_manifest(std::string_view body);

// Objects with every declared key (none as null), keys in ascending order.
nlohmann::json update_manifest_to_json(const UpdateInfo& info);
nlohmann::json update_manifest_to_json(const UpdateDownloads& downloads);
nlohmann::json update_manifest_to_json(const UpdateDownload& download);
nlohmann::json update_manifest_to_json(const UpdateChecksums& checksums);

}  // namespace kp
