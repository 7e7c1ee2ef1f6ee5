/*
 * Builds one command table from every room's rows and answers the page's calls from it. The
 * constructor indexes the table by name length. dispatch looks a name up, reads the call's
 * arguments in the order the command lists them, and runs the handler. An Inline command runs and
 * answers on the caller's thread; any other runs on a spawned task, and its answer is posted back
 * to the main thread. page_call adds a not-found answer for names the table lacks.
 */
#include "app/dispatcher.hpp"

#include <fmt/format.h>
#include <array>
#include <memory>

#include "base/json_describe.hpp"
#include "core/core_commands.hpp"
#include "core/runtime.hpp"
#include "discovery/discovery_commands.hpp"
#include "poll/poll_commands.hpp"
#include "printer/print_transport.hpp"
#include "printer/printer_commands.hpp"
#include "render/render_commands.hpp"
#include "updates/update_commands.hpp"

namespace kp {

namespace {

// Names the expected JSON type in a rejection. Kinds without their own wording fall back to "a
// value".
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

// A Handle argument takes nothing from the call and yields an empty ArgValue. Every other kind
// needs a JSON value under its key: a bytes payload is refused outright, and a value of the wrong
// type reaches the shared rejection at the end.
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
    // Args that are absent or not an object count as a missing key, so only OptionalText survives
    // them.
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
            // An explicit null reads the same as a missing key.
            if (value->is_null()) return ArgValue{std::optional<std::string>{}};
            if (value->is_string())
                return ArgValue{std::optional<std::string>{value->get<std::string>()}};
            break;
        case ArgKind::JsonValue:
            return ArgValue{*value};
        case ArgKind::JsonArray:
            if (value->is_array()) return ArgValue{*value};
            break;
        // A settings record that fails to convert is rejected with the converter's own message,
        // not a type message.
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

// Rows are appended room by room, and the index keeps that order. When two rooms share a name,
// find returns the earlier room's command. A name longer than kMaxNameLength stays in table() but
// is never indexed, so find cannot reach it.
Dispatcher::Dispatcher(PrintAgent& agent) {
    auto add = [this](std::vector<CommandSpec> rows) {
        for (auto& spec : rows) table_.push_back(std::move(spec));
    };
    add(core_commands());
    add(shell_commands());
    add(printer_commands());
    // The page's image prints reach the printer through printer access.
    add(render_commands(print_raw));
    add(poll_command_rows(agent));
    add(discovery_command_rows());
    add(update_command_rows());
    for (const auto& spec : table_)
        if (spec.name.size() <= kMaxNameLength) by_length_[spec.name.size()].push_back(&spec);
}

// The name and responder are copied first because the call is moved into dispatch.
void Dispatcher::page_call(CommandCall call, CommandContext context) const {
    const std::string name = call.name;
    auto respond = call.respond;
    if (!dispatch(std::move(call), context) && respond) respond(fail(not_found_text(name)));
}

std::string not_found_text(std::string_view name) {
    return fmt::format("Command {} not found", name);
}

// A name of length n is compared only with by_length_[n]; "print" is checked against the
// five-letter names alone.
const CommandSpec* Dispatcher::find(std::string_view name) const {
    if (name.size() > kMaxNameLength) return nullptr;
    for (const CommandSpec* spec : by_length_[name.size()])
        if (spec->name == name) return spec;
    return nullptr;
}

// Reading stops at the first argument that fails, and that argument's error is the whole
// rejection.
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

bool Dispatcher::dispatch(CommandCall call, CommandContext context) const {
    const CommandSpec* spec = find(call.name);
    if (spec == nullptr) return false;

    // Argument errors and handler exceptions both become failed results, so a responder always
    // receives a result.
    auto run = [spec](const CommandCall& c, CommandContext& ctx) -> CommandResult {
        auto args = read_call_args(*spec, c);
        if (!args) return fail(args.error());
        try {
            return spec->handler(*args, ctx);
        } catch (const std::exception& e) {
            return fail(e.what());
        }
    };

    // An inline command is answered before dispatch returns.
    if (spec->mode == RunMode::Inline) {
        CommandResult result = run(call, context);
        if (call.respond) call.respond(std::move(result));
        return true;
    }

    // The task owns the call through a shared pointer.
    auto shared = std::make_shared<CommandCall>(std::move(call));
    spawn_task([shared, context, run]() mutable {
        CommandResult result = run(*shared, context);
        // With no responder, the result is dropped. Otherwise the responder runs on the main
        // thread, not on the task's.
        auto respond = std::move(shared->respond);
        if (!respond) return;
        post_to_main([respond = std::move(respond), result = std::move(result)]() mutable {
            respond(std::move(result));
        });
    });
    return true;
}

}  // namespace kp
