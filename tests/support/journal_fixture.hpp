#pragma once
// What the journal's tests share: settings as the page saves them (the given printer mappings,
// the drawer off), written to the settings folder the environment names, and the status
// reports a job service received.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/config_store.hpp"
#include "poll/print_agent.hpp"
#include "recording_server.hpp"

namespace kp::test {

inline void write_mapped_settings(nlohmann::json mappings) {
    Config c;
    c.domainUrl = "http://elsewhere.invalid";
    c.key = "k";
    c.printerMappings = std::move(mappings);
    c.openDrawerAfterPrint = false;
    c.drawerPin = false;
    auto path = config_file_path();
    ASSERT_TRUE(path) << path.error();
    ASSERT_TRUE(write_config_file(*path, c));
}

// Each PATCH as "<target> <body>", in the order they came, once the reports the agent's polls
// so far handed to the sender beside them have gone out.
inline std::vector<std::string> status_reports(PrintAgent& agent, const RecordingServer& service) {
    EXPECT_TRUE(agent.reports_settled(std::chrono::seconds(60)));
    std::vector<std::string> out;
    for (const auto& r : service.requests())
        if (r.method == "PATCH") out.push_back(r.target + " " + r.body);
    return out;
}

}  // namespace kp::test
