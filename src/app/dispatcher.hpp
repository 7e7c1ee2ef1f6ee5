#pragma once
// The single handler of the page's command calls, over the rows of every room.
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/command_table.hpp"

namespace kp {

class PrintAgent;

class Dispatcher {
  public:
    // The table joins every room's rows; the poll's rows answer through `agent`.
    explicit Dispatcher(PrintAgent& agent);
    Dispatcher(const Dispatcher&) = delete;
    Dispatcher& operator=(const Dispatcher&) = delete;

    // True when the name is a command (answered now or later); false for an unknown name.
    bool dispatch(CommandCall call, CommandContext context) const;
    // What the shell is handed for the page's calls: every call is answered, an unknown name
    // with not_found_text.
    void page_call(CommandCall call, CommandContext context) const;

    const std::vector<CommandSpec>& table() const { return table_; }
    const CommandSpec* find(std::string_view name) const;

    static constexpr std::size_t kMaxNameLength = 32;

  private:
    std::vector<CommandSpec> table_;
    // Commands grouped by name length: a name is compared only with names of its length.
    std::array<std::vector<const CommandSpec*>, kMaxNameLength + 1> by_length_;
};

std::string not_found_text(std::string_view name);

// Reads the arguments of one call by the command's list; the first failure is the rejection.
Result<CallArgs> read_call_args(const CommandSpec& spec, const CommandCall& call);

}  // namespace kp
