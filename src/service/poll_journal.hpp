#pragma once
// The poll's steps around the job journal: settling what a crash left printing, routing jobs
// that still wait for their printers, expiring what waited too long, printing the open
// deliveries and sending the reports still queued.
#include <chrono>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/config.hpp"
#include "service/job_journal.hpp"
#include "service/job_routing.hpp"
#include "service/print_run.hpp"

namespace kp {

struct JournalRunLimits {
    std::chrono::milliseconds expiry{std::chrono::minutes(15)};
    std::chrono::milliseconds report_retry_for{std::chrono::hours(24)};
};

// The agent's own journal in its data folder, opened on first use (and again when the folder
// changes); problems with the file are logged and leave a journal in memory.
JobJournal& agent_journal();

// Commits an answer's jobs and logs those the journal already holds (their last reports are
// queued again).
void admit_answer(JobJournal& journal, const nlohmann::json& jobs, PollTally& tally);

// Everything after the answer: settle, route, expire, print, send queued reports. `settings`
// is none when config.json could not be read (`problem` says why): then nothing is routed.
void run_journal(JobJournal& journal, const Config* settings, const std::string& problem,
                 const AvailabilityCheck& available, PrintRunSettings& run, PollTally& tally,
                 const JournalRunLimits& limits);

}  // namespace kp
