// The core's own commands: app information, the polling flag, the log, settings, environment.

#include <fmt/format.h>

#include "context/app_info.hpp"
#include "core/config_store.hpp"
#include "core/core_commands.hpp"
#include "core/env_files.hpp"
#include "core/log.hpp"
#include "core/polling.hpp"
#include "platform/files.hpp"

namespace kp {

namespace {
using json = nlohmann::json;

// Serializes the record in the compact layout and sends that text as the reply as it stands; a
// serialization error becomes the command's failure instead of a partial reply.
CommandResult compact_reply(const Config& config) {
    auto text = config_to_json(config, JsonLayout::Compact);
    if (!text) return fail(text.error());
    return Reply::from_text(std::move(*text));
}

CommandResult get_config(const CallArgs& args, CommandContext&) {
    // Any failure of load_config_file is passed to the page unchanged as the command's failure.
    auto config = load_config_file(args.text(0));
    if (!config) return fail(config.error());
    return compact_reply(*config);
}

CommandResult save_config(const CallArgs& args, CommandContext&) {
    const std::string& path = args.text(0);
    Config incoming = args.config(1);
    // The lock is held from the read through the write, so another read-modify-write of the same
    // file cannot land between the merge and the replacement and be lost.
    std::lock_guard lock(settings_file_lock());
    // The page never sends the usage-report fields; keep the stored ones.
    if (auto stored = load_config_file(path)) {
        // Only absent fields are filled: a value the caller did send wins over the stored one.
        if (!incoming.deviceId) incoming.deviceId = stored->deviceId;
        if (!incoming.clientSyncKey) incoming.clientSyncKey = stored->clientSyncKey;
    } else {
        // A file we cannot read may still hold settings worth saving by hand: keep it.
        auto kept = keep_unreadable_config(path);
        // When the unreadable file cannot be moved aside, nothing is written, so its contents are
        // not overwritten.
        if (!kept)
            return fail(fmt::format("Could not keep the unreadable settings file {}: {}", path,
                                    kept.error()));
        log_both(fmt::format("Settings file {} could not be read ({}); kept it as {}", path,
                             stored.error(), *kept));
    }
    // The write goes through write_config_file, the atomic temporary-file-then-rename path.
    if (auto written = write_config_file(path, incoming); !written) {
        // The page's own saves show no failure: the log is where the user can see it.
        log_both(fmt::format("Could not save the settings to {}: {}", path, written.error()));
        return fail(written.error());
    }
    // On success the reply is the object {"success": true}; save_printer_mappings replies null
    // instead.
    return json{{"success", true}};
}

CommandResult save_printer_mappings(const CallArgs& args, CommandContext&) {
    const std::string& path = args.text(0);
    std::lock_guard lock(settings_file_lock());
    Config record;
    // An existing file is read and parsed in full. A read or parse error fails the command without
    // writing, unlike save_config, which moves an unreadable file aside and carries on.
    if (platform::path_has_attributes(path)) {
        auto text = platform::read_text_file(path);
        if (!text) return fail(text.error());
        auto parsed = parse_config_json(*text);
        if (!parsed) return fail(parsed.error());
        record = std::move(*parsed);
    } else {
        // A record started from scratch gets both drawer flags set to false explicitly.
        record.openDrawerAfterPrint = false;
        record.drawerPin = false;
    }
    // Only the mapping field is replaced; every other field keeps its value from the file. A JSON
    // null from the page clears the field instead of storing null.
    record.printerMappings = args.json(1);
    if (record.printerMappings->is_null()) record.printerMappings.reset();
    // This command writes the indented layout; save_config's layout is whatever write_config_file
    // uses.
    auto text = config_to_json(record, JsonLayout::Indented);
    if (!text) return fail(text.error());
    // No folder is created here: a missing folder fails the write.
    if (auto written = platform::replace_file_atomically(path, *text); !written) {
        log_both(fmt::format("Could not save the settings to {}: {}", path, written.error()));
        return fail(written.error());
    }
    // The reply is JSON null.
    return json(nullptr);
}
}  // namespace

std::vector<CommandSpec> core_commands() {
    using K = ArgKind;
    return {
        {"greet",
         {{"name", K::Text}},
         RunMode::Inline,
         [](const CallArgs& a, CommandContext&) -> CommandResult {
             return json("Hello, " + a.text(0) + "! You've been greeted from C++!");
         }},
        {"get_config", {{"configPath", K::Text}}, RunMode::Inline, get_config},
        {"save_config",
         {{"configPath", K::Text}, {"config", K::SettingsRecord}},
         RunMode::Inline,
         save_config},
        {"get_latest_logs",
         {},
         RunMode::Inline,
         [](const CallArgs&, CommandContext&) -> CommandResult {
             return json(latest_log_lines());
         }},
        {"get_app_version",
         {},
         RunMode::Inline,
         [](const CallArgs&, CommandContext&) -> CommandResult {
             return json(std::string(kAppVersion));
         }},
        {"get_app_identifier",
         {{"", K::Handle}},
         RunMode::Inline,
         [](const CallArgs&, CommandContext&) -> CommandResult {
             return json(std::string(kAppIdentifier));
         }},
        {"set_polling_status",
         {{"isActive", K::Boolean}},
         RunMode::Inline,
         [](const CallArgs& a, CommandContext&) -> CommandResult {
             set_polling_active(a.boolean(0));
             return json(nullptr);
         }},
        {"set_polling_error",
         {{"hasError", K::Boolean}},
         RunMode::Inline,
         [](const CallArgs& a, CommandContext&) -> CommandResult {
             set_polling_error(a.boolean(0));
             return json(nullptr);
         }},
        {"get_polling_status",
         {},
         RunMode::Inline,
         [](const CallArgs&, CommandContext&) -> CommandResult { return json(polling_active()); }},
        {"save_printer_mappings",
         {{"configPath", K::Text}, {"printerMappings", K::JsonValue}},
         RunMode::Inline,
         save_printer_mappings},
        {"get_config_path_command",
         {},
         RunMode::Inline,
         [](const CallArgs&, CommandContext&) -> CommandResult {
             // config_file_path also creates the settings folder when it is missing, so this query
             // can change the disk.
             auto path = config_file_path();
             if (!path) return fail(path.error());
             return json(*path);
         }},
        {"get_environment_domain_url",
         {},
         RunMode::Inline,
         [](const CallArgs&, CommandContext&) -> CommandResult {
             // environment_domain_url runs load_env_files on every call before reading DOMAIN_URL.
             auto url = environment_domain_url();
             if (!url) return fail(url.error());
             return json(*url);
         }},
    };
}

}  // namespace kp
