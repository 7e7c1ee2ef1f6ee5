#pragma once
// The command table's types: each command's name, argument kinds, where it runs and its
// handler. Each subsystem declares the function that gives its rows in its own header; the
// dispatcher joins them into one table.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "core/config.hpp"

namespace kp {

namespace platform {
class Shell;
}

enum class ArgKind { Text, Boolean, OptionalText, JsonValue, JsonArray, SettingsRecord, Handle };
enum class RunMode { Inline, Task };

struct ArgSpec {
    std::string_view key;
    ArgKind kind;
};

using ArgValue = std::variant<std::monostate, std::string, bool, std::optional<std::string>,
                              nlohmann::json, Config>;

// The arguments as read, in the order of the command's argument list.
class CallArgs {
  public:
    explicit CallArgs(std::vector<ArgValue> values) : values_(std::move(values)) {}
    const std::string& text(std::size_t i) const { return std::get<std::string>(values_.at(i)); }
    bool boolean(std::size_t i) const { return std::get<bool>(values_.at(i)); }
    const std::optional<std::string>& optional_text(std::size_t i) const {
        return std::get<std::optional<std::string>>(values_.at(i));
    }
    // JSON value and array of JSON values.
    const nlohmann::json& json(std::size_t i) const {
        return std::get<nlohmann::json>(values_.at(i));
    }
    const Config& config(std::size_t i) const { return std::get<Config>(values_.at(i)); }

  private:
    std::vector<ArgValue> values_;
};

// What the shell supplies to commands (the "handle" argument); the shell may be absent in tests.
struct CommandContext {
    platform::Shell* shell = nullptr;
};

// A command's reply. Most replies are JSON values (objects with sorted keys); a reply whose key
// order is fixed by its writer (the settings record) travels as its JSON text.
struct Reply {
    nlohmann::json value;
    std::optional<std::string> raw;

    Reply(nlohmann::json v) : value(std::move(v)) {}  // NOLINT: implicit on purpose
    static Reply from_text(std::string json_text) {
        Reply r(nullptr);
        r.raw = std::move(json_text);
        return r;
    }
    // The JSON text sent to the page.
    std::string text() const {
        return raw ? *raw : value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
};

// A reply, or the rejection text.
using CommandResult = Result<Reply>;
using CommandHandler = std::function<CommandResult(const CallArgs&, CommandContext&)>;

// One call of the page: the shell reads it off the bridge and hands it to the dispatcher.
struct CommandCall {
    std::string name;
    // The arguments object; none when the page sent nothing.
    std::optional<nlohmann::json> args;
    // The page sent raw bytes instead of a JSON object.
    bool bytes_payload = false;
    // Receives the reply or the rejection text; task replies arrive through post_to_main.
    std::function<void(CommandResult)> respond;
};

struct CommandSpec {
    std::string_view name;
    std::vector<ArgSpec> args;
    RunMode mode;
    CommandHandler handler;
};

// {"message": m, "success": true} and {"error": e, "success": false}.
nlohmann::json reply_success(std::string_view message);
nlohmann::json reply_failure(std::string_view error);

}  // namespace kp
