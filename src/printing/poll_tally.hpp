#pragma once
// The records one poll gives the page: each delivery or job that finished, was skipped or began
// to wait in that poll, with one counter raised per record.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace kp {

struct PollTally {
    std::vector<nlohmann::json> records;
    std::int32_t successful = 0;
    std::int32_t failed = 0;
    std::int32_t skipped = 0;

    void skipped_job(const nlohmann::json& job_id, std::string reason);
    void failed_job(const nlohmann::json& job_id, std::string error, std::string printer_name);
    void failed_print(const nlohmann::json& job_id, std::string error, std::string printer_name,
                      std::string payload);
    void done_print(const nlohmann::json& job_id, std::string printer_name, std::string payload);
    // A waiting delivery's record: shaped as an unavailable printer's, marked as waiting.
    void waiting(const nlohmann::json& job_id, std::string reason, std::string printer);
};

// true: the printer is there; false: it is not; error: the check could not be run.
using AvailabilityCheck = std::function<Result<bool>(std::string_view printer)>;

}  // namespace kp
