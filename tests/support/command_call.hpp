#pragma once
// Calls a command through the dispatcher as the page does and waits for its answer.
#include <chrono>
#include <future>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "app/dispatcher.hpp"

namespace kp::test {

// The reply or the rejection text; "no answer" when none came within a minute (so a hung
// task ends the test instead of the run).
inline CommandResult call_command(const std::string& name, nlohmann::json args) {
    auto promise = std::make_shared<std::promise<CommandResult>>();
    auto answer = promise->get_future();
    CommandCall c;
    c.name = name;
    c.args = std::move(args);
    c.respond = [promise](CommandResult r) { promise->set_value(std::move(r)); };
    if (!dispatch_command(std::move(c), CommandContext{})) return fail("unknown command");
    if (answer.wait_for(std::chrono::minutes(1)) != std::future_status::ready)
        return fail("no answer");
    return answer.get();
}

}  // namespace kp::test
