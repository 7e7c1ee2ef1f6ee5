/*
 * Each outcome becomes one JSON record holding the job id and a status, plus the fields that
 * outcome needs. It is appended to `records` and exactly one counter goes up: `skipped` for skips,
 * `failed` for failures and waits, `successful` for prints done.
 */
#include "printing/poll_tally.hpp"

namespace kp {

namespace {

// The job id is stored in whatever JSON form the caller passes.
nlohmann::json base_record(const nlohmann::json& job_id, std::string_view status) {
    return nlohmann::json{{"job_id", job_id}, {"status", status}};
}

}  // namespace

void PollTally::skipped_job(const nlohmann::json& job_id, std::string reason) {
    auto r = base_record(job_id, "skipped");
    r["reason"] = std::move(reason);
    records.push_back(std::move(r));
    ++skipped;
}

void PollTally::failed_job(const nlohmann::json& job_id, std::string error,
                           std::string printer_name) {
    auto r = base_record(job_id, "failed");
    r["error"] = std::move(error);
    r["printer_name"] = std::move(printer_name);
    records.push_back(std::move(r));
    ++failed;
}

void PollTally::failed_print(const nlohmann::json& job_id, std::string error,
                             std::string printer_name, std::string payload) {
    auto r = base_record(job_id, "failed");
    r["error"] = std::move(error);
    r["printer_name"] = std::move(printer_name);
    r["payload"] = std::move(payload);
    records.push_back(std::move(r));
    ++failed;
}

void PollTally::done_print(const nlohmann::json& job_id, std::string printer_name,
                           std::string payload) {
    auto r = base_record(job_id, "done");
    r["printer_name"] = std::move(printer_name);
    // The length is read before the payload is moved into the record, since a moved-from string's
    // size is unspecified.
    r["payload_length"] = payload.size();
    r["payload"] = std::move(payload);
    records.push_back(std::move(r));
    ++successful;
}

void PollTally::waiting(const nlohmann::json& job_id, std::string reason, std::string printer) {
    failed_job(job_id, std::move(reason), std::move(printer));
    // `back()` is the record `failed_job` just pushed, so a waiting delivery counts as failed.
    records.back()["waiting"] = true;
}

}  // namespace kp
