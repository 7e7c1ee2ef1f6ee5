// What the benchmarks that run a spooler of their own share: the spooler, the ticket ids a
// device got, and the agent's lines.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.hpp"
#include "spooler_fixture.hpp"
#include "test_support.hpp"

namespace kp::bench {

// One spooler for the whole run, made before anything asks a spooler: the spooler library
// keeps the address it first reached. `conf` counts at the first call only.
inline test::OwnSpooler& run_spooler(std::vector<std::string> conf = {}) {
    static test::OwnSpooler s(std::move(conf));
    static test::ScopedEnv server("CUPS_SERVER", s.socket());
    static test::ScopedEnv root("CUPS_SERVERROOT", s.root().string());
    return s;
}

// The ticket ids ("Ticket " and six digits) in what reached a device, one document per
// connection.
inline std::vector<int> ids_in(const std::string& document) {
    std::vector<int> out;
    for (auto at = document.find("Ticket "); at != std::string::npos;
         at = document.find("Ticket ", at + 1)) {
        const std::string digits = document.substr(at + 7, 6);
        if (digits.size() == 6 && digits.find_first_not_of("0123456789") == std::string::npos)
            out.push_back(std::stoi(digits));
    }
    return out;
}

// Each line the agent writes to standard output goes to `seen` while this lives.
class AgentLines {
  public:
    explicit AgentLines(std::function<void(std::string_view)> seen) {
        set_stdout_sink_for_tests(std::move(seen));
    }
    ~AgentLines() {
        set_stdout_sink_for_tests([](std::string_view) {});
    }
    AgentLines(const AgentLines&) = delete;
    AgentLines& operator=(const AgentLines&) = delete;
};

}  // namespace kp::bench
