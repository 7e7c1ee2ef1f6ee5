#include "app/dispatcher.hpp"

#include <fmt/format.h>
#include <array>
#include <memory>

#include "base/json_describe.hpp"
#include "core/core_commands.hpp"
#include "core/runtime.hpp"
#include "printer/print_transport.hpp"
#include "printer/printer_commands.hpp"
#include "render/render_commands.hpp"
#include "service/service_rows.hpp"

namespace kp {

namespace {
constexpr std::size_t kMaxNameLength = 32;

struct Index {
    std::vector<CommandSpec> table;
    // Commands grouped by name length: a name is compared only with names of its length.
    std::array<std::vector<const CommandSpec*>, kMaxNameLength + 1> by_length;
};

const Index& index() {
    static const Index idx = [] {
        Index i;
        auto add = [&i](std::vector<CommandSpec> rows) {
            for (auto& spec : rows) i.table.push_back(std::move(spec));
        };
        add(core_commands());
        add(shell_commands());
        add(printer_commands());
        // The page's image prints reach the printer through printer access.
        add(render_commands(print_raw));
        add(service_commands());
        for (const auto& spec : i.table)
            if (spec.name.size() <= kMaxNameLength) i.by_length[spec.name.size()].push_back(&spec);
        return i;
    }();
    return idx;
}

std::string expected_text(ArgKind kind) {
    switch (kind) {
        case ArgKind::Text:
        case ArgKind::OptionalText:
            return "a string";
        case ArgKind::Boolean:
            return "a boolean";
        case ArgKind::JsonArray:
            return "a sequence";
        default:
            return "a value";
    }
}

Result<ArgValue> read_arg(const CommandSpec& spec, const ArgSpec& arg, const CommandCall& call) {
    if (arg.kind == ArgKind::Handle) return ArgValue{};
    auto reject = [&](const std::string& reason) {
        return fail(
            fmt::format("invalid args `{}` for command `{}`: {}", arg.key, spec.name, reason));
    };
    if (call.bytes_payload)
        return reject(
            fmt::format("command {} expected a value for key {} but the IPC call used a bytes "
                        "payload",
                        spec.name, arg.key));
    const nlohmann::json* value = nullptr;
    if (call.args && call.args->is_object()) {
        auto it = call.args->find(std::string(arg.key));
        if (it != call.args->end()) value = &*it;
    }
    if (value == nullptr) {
        if (arg.kind == ArgKind::OptionalText) return ArgValue{std::optional<std::string>{}};
        return reject(fmt::format("command {} missing required key {}", spec.name, arg.key));
    }
    switch (arg.kind) {
        case ArgKind::Text:
            if (value->is_string()) return ArgValue{value->get<std::string>()};
            break;
        case ArgKind::Boolean:
            if (value->is_boolean()) return ArgValue{value->get<bool>()};
            break;
        case ArgKind::OptionalText:
            if (value->is_null()) return ArgValue{std::optional<std::string>{}};
            if (value->is_string())
                return ArgValue{std::optional<std::string>{value->get<std::string>()}};
            break;
        case ArgKind::JsonValue:
            return ArgValue{*value};
        case ArgKind::JsonArray:
            if (value->is_array()) return ArgValue{*value};
            break;
        case ArgKind::SettingsRecord: {
            auto config = config_from_json_value(*value);
            if (!config) return reject(config.error());
            return ArgValue{std::move(*config)};
        }
        case ArgKind::Handle:
            break;
    }
    return reject(invalid_type_text(*value, expected_text(arg.kind)));
}
}  // namespace

void dispatch_page_call(CommandCall call, CommandContext context) {
    const std::string name = call.name;
    auto respond = call.respond;
    if (!dispatch_command(std::move(call), context) && respond) respond(fail(not_found_text(name)));
}

std::string not_found_text(std::string_view name) {
    return fmt::format("Command {} not found", name);
}

const std::vector<CommandSpec>& command_table() {
    return index().table;
}

const CommandSpec* find_command(std::string_view name) {
    if (name.size() > kMaxNameLength) return nullptr;
    for (const CommandSpec* spec : index().by_length[name.size()])
        if (spec->name == name) return spec;
    return nullptr;
}

Result<CallArgs> read_call_args(const CommandSpec& spec, const CommandCall& call) {
    std::vector<ArgValue> values;
    values.reserve(spec.args.size());
    for (const auto& arg : spec.args) {
        auto v = read_arg(spec, arg, call);
        if (!v) return fail(v.error());
        values.push_back(std::move(*v));
    }
    return CallArgs(std::move(values));
}

bool dispatch_command(CommandCall call, CommandContext context) {
    const CommandSpec* spec = find_command(call.name);
    if (spec == nullptr) return false;

    auto run = [spec](const CommandCall& c, CommandContext& ctx) -> CommandResult {
        auto args = read_call_args(*spec, c);
        if (!args) return fail(args.error());
        try {
            return spec->handler(*args, ctx);
        } catch (const std::exception& e) {
            return fail(e.what());
        }
    };

    if (spec->mode == RunMode::Inline) {
        CommandResult result = run(call, context);
        if (call.respond) call.respond(std::move(result));
        return true;
    }

    auto shared = std::make_shared<CommandCall>(std::move(call));
    spawn_task([shared, context, run]() mutable {
        CommandResult result = run(*shared, context);
        auto respond = std::move(shared->respond);
        if (!respond) return;
        post_to_main([respond = std::move(respond), result = std::move(result)]() mutable {
            respond(std::move(result));
        });
    });
    return true;
}

}  // namespace kp
