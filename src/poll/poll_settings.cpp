/*
 * Reads the poll's settings file and prints its path, its masked content and its key values only
 * when the path or the text differs from what was last shown, so repeated polls over an unchanged
 * file stay quiet. A missing file, or one that cannot be parsed, gives the empty settings.
 */
#include "poll/poll_settings.hpp"

#include <fmt/format.h>

#include "base/json_text.hpp"
#include "core/config_store.hpp"
#include "core/log.hpp"
#include "platform/files.hpp"
#include "printing/deliveries.hpp"

namespace kp {

namespace {

constexpr std::string_view kMask = "********";

// Renders an optional JSON value as Some(compact JSON) or None for the mappings line of the dump.
std::string debug_json(const std::optional<nlohmann::json>& value) {
    if (!value) return "None";
    std::string out = "Some(";
    append_json_value(out, *value, JsonLayout::Compact);
    out += ')';
    return out;
}

}  // namespace

Config empty_poll_config() {
    Config c;
    c.openDrawerAfterPrint = false;
    c.drawerPin = false;
    return c;
}

std::string masked_config_text(std::string_view raw) {
    auto value = parse_json_text(raw);
    if (!value || !value->is_object())
        return fmt::format("<not a JSON object, {} bytes not shown>", raw.size());
    // Only top-level fields are masked; a nested field with the same name is printed as it is.
    for (const char* secret : {"key", "clientSyncKey", "usageReportedFor"})
        if (auto it = value->find(secret); it != value->end()) *it = kMask;
    std::string out;
    append_json_value(out, *value, JsonLayout::Indented);
    return out;
}

// Stores the pair as shown and returns true only when it differs from the last one; the first call
// always returns true, so each appearance, removal or change of the file is announced once.
bool PollSettings::changed(const std::string& path, const std::optional<std::string>& text) {
    auto now = std::pair{path, text};
    if (shown_ && *shown_ == now) return false;
    shown_ = std::move(now);
    return true;
}

Result<Config> PollSettings::read(std::string* unreadable) {
    auto path = config_file_path();
    if (!path) return fail(path.error());
    if (!platform::path_has_attributes(*path)) {
        if (changed(*path, std::nullopt))
            print_line(fmt::format("📁 No config file found at: {}", *path));
        return empty_poll_config();
    }
    auto raw = platform::read_text_file(*path);
    // An unreadable file counts as empty text for the change check and the parse; the read error
    // itself still goes to unreadable below.
    const std::string text = raw ? std::move(*raw) : std::string();
    const bool show = changed(*path, text);
    if (show) print_line(fmt::format("📄 Raw config file content: {}", masked_config_text(text)));
    auto parsed = parse_config_json(text);
    if (unreadable) {
        if (!raw)
            *unreadable = fmt::format("Settings could not be read: {}", raw.error());
        else if (!parsed)
            *unreadable = fmt::format("Settings could not be read: {}", parsed.error());
    }
    Config settings = parsed ? std::move(*parsed) : empty_poll_config();
    if (!show) return settings;
    print_line(fmt::format("📁 Config loaded from: {}", *path));
    print_line(fmt::format("🔧 Config mappings: {}", debug_json(settings.printerMappings)));
    print_line(fmt::format("💰 Drawer config - open_after_print: {}, pin: {}",
                           optional_debug(settings.openDrawerAfterPrint),
                           optional_debug(settings.drawerPin)));
    return settings;
}

}  // namespace kp
