#pragma once
// The print run of one poll: every routed item printed in turn under a bound, the drawer
// pulsed after each print when the settings ask for it, every attempt reported back.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "core/config.hpp"
#include "service/content_dispatch.hpp"
#include "service/job_routing.hpp"

namespace kp {

class JobJournal;
struct JournalJob;

inline constexpr std::string_view kPrintTimedOutText = "Print operation timed out after 30 seconds";

struct PrintRunSettings {
    std::string base_url;  // the job service, without trailing "/"
    std::string key;
    const Config* settings = nullptr;  // the poll's snapshot (drawer)
    PrintPaths paths = PrintPaths::standard();
    std::chrono::milliseconds print_bound{std::chrono::seconds(30)};
    std::chrono::milliseconds report_limit{std::chrono::seconds(10)};
    // With a journal, items carry their delivery: each outcome is committed there, reports go
    // through its outbox, and a print the device never took waits for the next poll.
    JobJournal* journal = nullptr;
    // With a journal: how long a poll waits at most for what it handed to the spooler in that
    // poll; whatever is not done by then is asked about again on the next poll.
    std::chrono::milliseconds settle_wait{std::chrono::seconds(2)};
};

// When a report that did not go through is tried again: 3 s, doubling, at most 5 minutes.
SystemTime next_report_try(SystemTime now, int attempts);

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

// Sends one report and logs its outcome; true when the service took it (2xx).
bool send_status_report(const PrintRunSettings& run, const nlohmann::json& id, ReportKind kind,
                        const nlohmann::json& update);

// Sends a queued report and settles its outbox entry: gone once acknowledged, else tried later.
void deliver_queued_report(const PrintRunSettings& run, std::int64_t outbox,
                           const nlohmann::json& id, ReportKind kind, const nlohmann::json& update,
                           int attempts);

// A waiting delivery's record: shaped as an unavailable printer's, marked as waiting.
void waiting_record(PollTally& tally, const nlohmann::json& job_id, std::string reason,
                    std::string printer);

// Prints every batch in order, items in order, each awaited within the bound; records go to
// the tally. Without a journal.
void run_print_batches(const BatchMap& batches, const PrintRunSettings& run, PollTally& tally);

// How the journal's print step judges a delivery's age, and the text it expires with.
struct JournalPrintHooks {
    std::function<bool(const JournalJob&)> overdue;
    std::function<std::string(std::string_view reason)> expiry_text;
};

// The name of the spooler job that prints a delivery; a job under another name is not the
// agent's (the spooler may give a lost job's id to a new one).
std::string delivery_job_name(std::int64_t delivery);

// The spooler's word on the journal's deliveries: those handed over are finished once it says
// completed, printed again once it says their job ended unprinted or no longer knows it,
// and cancelled at the expiry; a spooler that cannot be asked is asked again on the next
// poll. Overdue waiting deliveries expire. Runs first in every poll.
void settle_with_spooler(JobJournal& journal, const PrintRunSettings& run, PollTally& tally,
                         const JournalPrintHooks& hooks);

// Hands the waiting deliveries of the printers that can take them to the spooler, in order per
// printer, each printer on its own thread, and waits at most `run.settle_wait` for what it
// handed over; no printer waits for another.
void print_waiting(JobJournal& journal, const BatchMap& open, const AvailabilityCheck& available,
                   const PrintRunSettings& run, PollTally& tally, const JournalPrintHooks& hooks);

// Whether a hand-over of the delivery is still running in this process.
bool handing_over(const JobJournal& journal, std::int64_t delivery);
// Waits until no hand-over runs in this process (at most `limit`); true when none does.
bool wait_for_hand_overs(std::chrono::milliseconds limit);

}  // namespace kp
