#pragma once
// What the journal's tests share: settings as the page saves them (the given printer mappings,
// the drawer off unless asked for), written to the settings folder the environment names, and the
// status reports a job service received.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/config_store.hpp"
#include "poll/print_agent.hpp"
#include "recording_server.hpp"

namespace kp::test {

inline void write_mapped_settings(nlohmann::json mappings, bool open_drawer = false,
                                  bool drawer_pin = false) {
    Config c;
    c.domainUrl = "http://elsewhere.invalid";
    c.key = "k";
    c.printerMappings = std::move(mappings);
    c.openDrawerAfterPrint = open_drawer;
    c.drawerPin = drawer_pin;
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

// A job service that serves each listed answer once, in order of the pulls; later pulls get
// 204. Reports are taken.
inline RecordingServer serving(std::vector<std::string> answers) {
    auto left = std::make_shared<std::vector<std::string>>(std::move(answers));
    auto mutex = std::make_shared<std::mutex>();
    return RecordingServer([left, mutex](const RecordedRequest& r) {
        CannedResponse out;
        if (r.method != "GET") return out;
        std::lock_guard lock(*mutex);
        if (left->empty()) {
            out.status = 204;
        } else {
            out.body = left->front();
            left->erase(left->begin());
        }
        return out;
    });
}

// Polls (each waiting briefly for what it handed over) until `done` holds, at most `limit`.
template <class Done>
bool poll_until(PrintAgent& agent, const std::string& url, Done done,
                std::chrono::seconds limit = std::chrono::seconds(45)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        (void)agent.poll(url, "k");
        if (done()) return true;
    }
    return done();
}

// How many of the reports sent so far carry that status.
inline std::size_t reports_with(PrintAgent& agent, const RecordingServer& service,
                                std::string_view status) {
    const std::string wanted = "\"status\":\"" + std::string(status) + "\"";
    std::size_t n = 0;
    for (const auto& r : status_reports(agent, service)) n += r.find(wanted) != std::string::npos;
    return n;
}

}  // namespace kp::test
