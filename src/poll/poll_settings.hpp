#pragma once
// The settings a poll runs with, read from config.json once per poll; what was found is
// printed when it changed since it was last shown.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.hpp"
#include "core/config.hpp"

namespace kp {

// The settings a poll runs with when config.json is missing or invalid: nothing mapped.
Config empty_poll_config();

// The settings file as shown in the poll's dump: the values of `key`, `clientSyncKey` and
// `usageReportedFor` masked; a text that is no JSON object is not shown at all.
std::string masked_config_text(std::string_view raw);

class PollSettings {
  public:
    // Reads config.json once (path from config_file_path) and prints what it found when that
    // changed. A file that is there but cannot be read or is no valid settings record sets
    // `unreadable` and gives the empty settings.
    Result<Config> read(std::string* unreadable = nullptr);

  private:
    bool changed(const std::string& path, const std::optional<std::string>& text);

    // The path and text last shown (no text: there was no file).
    std::optional<std::pair<std::string, std::optional<std::string>>> shown_;
};

}  // namespace kp
