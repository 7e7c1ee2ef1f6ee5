#pragma once
// One poll of the job service: fetch the pending jobs, route them, print them, report each
// print and answer with a summary. What was pulled lives in the job journal until it printed
// (or expired) and its report reached the service.
#include <chrono>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "core/config.hpp"
#include "printer/printer_queries.hpp"
#include "service/content_dispatch.hpp"
#include "service/job_routing.hpp"
#include "service/job_service.hpp"
#include "service/poll_journal.hpp"

namespace kp {

// What a poll uses of the outside world; the defaults are the real ones and the real limits.
struct PollOptions {
    std::chrono::milliseconds request_limit{std::chrono::seconds(10)};
    // Each status report's exchange; reports are sent beside the poll, so a service that
    // does not answer in time gets the report again later instead of holding anything.
    std::chrono::milliseconds report_limit{std::chrono::seconds(5)};
    std::chrono::milliseconds print_bound{std::chrono::seconds(30)};
    // How long a poll waits at most for the tickets it handed to the spooler.
    std::chrono::milliseconds settle_wait{std::chrono::seconds(2)};
    AvailabilityCheck available = [](std::string_view p) { return check_printer_availability(p); };
    PrintPaths paths = PrintPaths::standard();
    // None: the agent's own journal in its data folder.
    JobJournal* journal = nullptr;
    JournalRunLimits limits;
};

// Resolves with the reply object, or rejects with a plain text (no answer, an answer that is
// not a job array, no settings folder, an availability check that cannot run).
Result<nlohmann::json> poll_print_jobs_body(const std::string& domain_url, const std::string& key,
                                            const PollOptions& options = {});

// The pending jobs: one JSON array, white space around it allowed. The error is the reader's
// description with its position.
Result<nlohmann::json> parse_job_array(std::string_view body);

// The settings a poll runs with when config.json is missing or invalid: nothing mapped.
Config empty_poll_config();

// The settings file as shown in the poll's dump: the values of `key`, `clientSyncKey` and
// `usageReportedFor` masked; a text that is no JSON object is not shown at all.
std::string masked_config_text(std::string_view raw);

// Reads config.json once (path from config_file_path) and prints what it found. A file that
// is there but cannot be read or is no valid settings record sets `unreadable` and gives the
// empty settings.
Result<Config> read_poll_settings(std::string* unreadable = nullptr);

}  // namespace kp
