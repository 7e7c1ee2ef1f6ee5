#pragma once
// The job service as the print path speaks to it: one client holds the base address, the key
// and the time limits; it pulls the pending jobs and sends each job's status report.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace kp {

struct JobServiceLimits {
    std::chrono::milliseconds pull{std::chrono::seconds(10)};
    // Each status report's exchange; reports are sent beside the poll, so a service that does
    // not answer in time gets the report again later instead of holding anything.
    std::chrono::milliseconds report{std::chrono::seconds(5)};
};

// The pending jobs: one JSON array, white space around it allowed. The error is the reader's
// description with its position.
Result<nlohmann::json> parse_job_array(std::string_view body);

// The job's `id` as one path segment: its compact JSON text, percent-encoded but for the
// unreserved characters, so "/", "?" and "#" stay inside the segment.
std::string job_id_segment(const nlohmann::json& id);
std::string job_status_url(std::string_view base_url, const nlohmann::json& id);

// The bodies of a status report; its "status" says which report it is.
nlohmann::json done_status_update(std::string_view printer);
nlohmann::json failed_status_update(std::string_view error);

// What one pull brought.
struct PulledJobs {
    int status = 0;
    std::string body;                    // the answer's text unless it was a job array
    std::optional<nlohmann::json> jobs;  // a 200 answer's job array (it may be empty)
};

class JobServiceClient {
  public:
    JobServiceClient() = default;
    // `domain_url` as the page gives it: its trailing "/" characters are dropped.
    JobServiceClient(std::string_view domain_url, std::string key, JobServiceLimits limits = {});

    const std::string& base_url() const { return base_url_; }
    std::string pull_url() const;

    // One pull of the pending jobs. Fails with a plain text when no answer came, or when a 200
    // answer's body is no job array.
    Result<PulledJobs> pull() const;

    // Sends one status report and logs its outcome; true when the service took it (2xx).
    bool report(const nlohmann::json& id, const nlohmann::json& update) const;

  private:
    std::string base_url_;
    std::string key_;
    JobServiceLimits limits_;
};

}  // namespace kp
