#pragma once
// Calls a command through the dispatcher as the page does and waits for its answer.
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/dispatcher.hpp"
#include "core/log.hpp"
#include "poll/print_agent.hpp"

namespace kp::test {

// The program's command table; its polls go to an agent of its own over the journal in the
// data folder of the first poll.
inline const Dispatcher& dispatcher() {
    static PrintAgent agent;
    static const Dispatcher table(agent);
    return table;
}

inline bool dispatch_command(CommandCall call, CommandContext context) {
    return dispatcher().dispatch(std::move(call), context);
}

// The reply or the rejection text, called through `table` as the page calls it; "no answer"
// when none came within a minute (so a hung task ends the test instead of the run).
inline CommandResult call_command(const Dispatcher& table, const std::string& name,
                                  nlohmann::json args) {
    auto promise = std::make_shared<std::promise<CommandResult>>();
    auto answer = promise->get_future();
    CommandCall c;
    c.name = name;
    c.args = std::move(args);
    c.respond = [promise](CommandResult r) { promise->set_value(std::move(r)); };
    if (!table.dispatch(std::move(c), CommandContext{})) return fail("unknown command");
    if (answer.wait_for(std::chrono::minutes(1)) != std::future_status::ready)
        return fail("no answer");
    return answer.get();
}

inline CommandResult call_command(const std::string& name, nlohmann::json args) {
    return call_command(dispatcher(), name, std::move(args));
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
