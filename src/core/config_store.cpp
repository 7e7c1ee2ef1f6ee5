/*
 * Locates, loads, writes and sets aside the settings file kept in the user's roaming application
 * data folder. Loading falls back to defaults when no file exists. Writing serializes first, which
 * seals the keys, and then replaces the file atomically. An unreadable file can be renamed aside
 * under a UTC timestamp so that a fresh one can be written, and one process-wide mutex is
 * available to guard the file.
 */
#include "core/config_store.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/clock.hpp"
#include "base/utf8_path.hpp"
#include "core/env_files.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"

namespace kp {

namespace fs = std::filesystem;

// Creates the "korvana-printer" folder as a side effect and fails if the folder cannot be created
// or is not a directory.
Result<std::string> config_file_path() {
    auto roaming = platform::roaming_app_data_dir();
    if (!roaming) return fail("Could not find config directory");
    fs::path dir = path_from_utf8(*roaming) / "korvana-printer";
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec || !fs::is_directory(dir, ec)) return fail("Could not create config directory");
    return path_to_utf8(dir / "config.json");
}

// The defaults hold no key, an empty object for printerMappings and both drawer flags off;
// domainUrl comes from the environment or is empty.
Config default_config() {
    Config c;
    auto domain = environment_domain_url();
    c.domainUrl = domain ? *domain : std::string();
    c.printerName = "POS80";
    c.printerMappings = nlohmann::json::object();
    c.openDrawerAfterPrint = false;
    c.drawerPin = false;
    return c;
}

Result<Config> load_config_file(const std::string& path) {
    // Only a missing file gives defaults; read errors and parse errors are returned as failures.
    if (!platform::path_has_attributes(path)) return default_config();
    auto text = platform::read_text_file(path);
    if (!text) return fail(text.error());
    return parse_config_json(*text);
}

Status write_config_file(const std::string& path, const Config& config) {
    const fs::path p = path_from_utf8(path);
    if (p.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(p.parent_path(), ec);
        if (ec) return fail(platform::io_error_text(ec.value()));
    }
    // Serialization, including key protection, happens before the file is touched, so a protection
    // failure leaves the old file in place.
    auto text = config_to_json(config, JsonLayout::Indented);
    if (!text) return fail(text.error());
    return platform::replace_file_atomically(path, *text);
}

Result<std::string> keep_unreadable_config(const std::string& path) {
    // Basic ISO 8601 form: no colons, so the name is valid on every file system.
    std::string stamp;
    // A timestamp such as "YYYY-MM-DD hh:mm:ss" becomes "YYYYMMDDThhmmss", and the Z added below
    // marks it as UTC.
    for (char c : ymd_hms_utc(now_utc())) {
        if (c == ' ')
            stamp += 'T';
        else if (c != '-' && c != ':')
            stamp += c;
    }
    stamp += 'Z';
    std::string aside = path + ".unreadable-" + stamp;
    std::error_code ec;
    // Two saves within one second keep both files.
    for (int n = 2; fs::exists(path_from_utf8(aside), ec) || ec; ++n) {
        if (ec) return fail(platform::io_error_text(ec.value()));
        aside = path + ".unreadable-" + stamp + "-" + std::to_string(n);
    }
    fs::rename(path_from_utf8(path), path_from_utf8(aside), ec);
    if (ec) return fail(platform::io_error_text(ec.value()));
    return aside;
}

// A function-local static, so the mutex is created on first use and is the same object for every
// caller.
std::mutex& settings_file_lock() {
    static std::mutex m;
    return m;
}

}  // namespace kp
