#pragma once
// The settings record and its JSON forms (file: indented, protected; reply: compact).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_text.hpp"
#include "base/result.hpp"

namespace kp {

struct AdditionalPrinterMapping {
    std::string kitchenAlias;
    std::string printerName;
    bool operator==(const AdditionalPrinterMapping&) const = default;
};

struct Config {
    std::string domainUrl;
    std::string key;
    std::optional<std::string> printerName = std::nullopt;
    std::optional<nlohmann::json> printerMappings = std::nullopt;
    std::optional<std::vector<AdditionalPrinterMapping>> additionalPrinterMappings = std::nullopt;
    std::optional<bool> openDrawerAfterPrint = std::nullopt;
    std::optional<bool> drawerPin = std::nullopt;
    std::optional<std::string> deviceId = std::nullopt;
    std::optional<std::string> clientSyncKey = std::nullopt;
    bool operator==(const Config&) const = default;
};

// Reads one settings document; messages end with " at line {} column {}".
// Protected `key` and `clientSyncKey` come back as plain texts.
Result<Config> parse_config_json(std::string_view text);

// Reads a value the command bridge has already parsed; messages carry no position.
Result<Config> config_from_json_value(const nlohmann::json& value);

// Indented: the file form, `key` and `clientSyncKey` protected; fails only when protection
// fails (the key is never written in the clear). Compact: the reply form, never fails.
Result<std::string> config_to_json(const Config& config, JsonLayout layout);

}  // namespace kp
