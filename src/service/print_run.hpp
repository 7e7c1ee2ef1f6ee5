#pragma once
// The print run of one poll: every routed item printed in turn under a bound, the drawer
// pulsed after each print when the settings ask for it, every attempt reported back.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/config.hpp"
#include "service/content_dispatch.hpp"
#include "service/job_routing.hpp"

namespace kp {

inline constexpr std::string_view kPrintTimedOutText = "Print operation timed out after 30 seconds";

struct PrintRunSettings {
    std::string base_url;  // the job service, without trailing "/"
    std::string key;
    const Config* settings = nullptr;  // the poll's snapshot (drawer)
    PrintPaths paths = PrintPaths::standard();
    std::chrono::milliseconds print_bound{std::chrono::seconds(30)};
    std::chrono::milliseconds report_limit{std::chrono::seconds(10)};
};

// The job's `id` as one path segment: its compact JSON text, percent-encoded but for the
// unreserved characters, so "/", "?" and "#" stay inside the segment.
std::string job_id_segment(const nlohmann::json& id);
std::string job_status_url(std::string_view base_url, const nlohmann::json& id);

// Whether the drawer opens after a print and on which pin (absent settings count as false).
struct DrawerDecision {
    bool open = false;
    bool pin = false;
};
DrawerDecision drawer_decision(const Config& settings);

// "Some(true)", "Some(false)", "None": tells a present value from an absent one in log lines.
std::string optional_debug(const std::optional<bool>& value);

// The bodies of a status report.
nlohmann::json done_status_update(std::string_view printer);
nlohmann::json failed_status_update(std::string_view error);

enum class ReportKind { Done, PrintError, Timeout };

// Sends one report and logs its outcome; the outcome changes nothing else.
void send_status_report(const PrintRunSettings& run, const nlohmann::json& id, ReportKind kind,
                        const nlohmann::json& update);

// Prints every batch in order, items in order; records go to the tally.
void run_print_batches(const BatchMap& batches, const PrintRunSettings& run, PollTally& tally);

}  // namespace kp
