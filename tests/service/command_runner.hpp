#pragma once
// Calls a command through the dispatcher and waits for its reply, as the page would.
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/dispatcher.hpp"
#include "core/log.hpp"

namespace kp::test {

inline CommandResult run_command(const std::string& name, nlohmann::json args) {
    std::promise<CommandResult> reply;
    auto done = reply.get_future();
    CommandCall call;
    call.name = name;
    call.args = std::move(args);
    call.respond = [&reply](CommandResult r) { reply.set_value(std::move(r)); };
    if (!dispatch_command(std::move(call), CommandContext{})) return fail("unknown command");
    return done.get();
}

// The log's lines without their time stamps.
inline std::vector<std::string> logged_messages() {
    std::vector<std::string> out;
    for (const auto& line : latest_log_lines()) {
        const auto end = line.find("] ");
        out.push_back(end == std::string::npos ? line : line.substr(end + 2));
    }
    return out;
}

}  // namespace kp::test
