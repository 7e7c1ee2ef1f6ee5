#pragma once
// The job journal: every job the poll pulls is committed here before any of it prints, with one
// delivery per local printer and its state, and the status reports that still have to reach
// the job service. It lives in an SQLite file in the agent's data folder, so a crash, a power
// cut or a spooler restart loses nothing and prints nothing twice.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "base/result.hpp"

struct sqlite3;

namespace kp {

enum class DeliveryState { Waiting, Printing, Printed, Failed, Expired };

// A pulled job as the journal keeps it.
struct JournalJob {
    std::int64_t seq = 0;  // the journal's own number, in order of arrival
    std::string key;       // the id's compact JSON, or "local:<seq>" for a job without one
    nlohmann::json job;    // as received
    bool has_id = false;   // whether the service expects status reports for it
    SystemTime arrived;
    std::string routing_reason;  // a job not routed yet: why it waits ("" before its first try)
};

struct JournalDelivery {
    std::int64_t id = 0;
    JournalJob job;
    std::string printer;  // local printer
    DeliveryState state = DeliveryState::Waiting;
    std::optional<int> spool_job;  // the spooler's job id while printing
    std::string reason;            // why it waits, or why it failed
};

// A status report on its way to the job service.
struct OutboxReport {
    std::int64_t id = 0;
    std::int64_t job = 0;
    nlohmann::json job_id;
    int kind = 0;           // the print run's report kind
    nlohmann::json update;  // the PATCH body
    SystemTime created;
    int attempts = 0;
};

// How a pulled job relates to what the journal already holds.
enum class Admission { New, AlreadyFinished, AlreadyPending };

class JobJournal {
  public:
    // Opens (creating and migrating) the journal at `path`. A file that is not a sound
    // database is moved aside (its new name is in `notes`); a file that cannot be opened or
    // written leaves the journal in memory for this run. Never fails: printing goes on.
    static std::unique_ptr<JobJournal> open(const std::string& path,
                                            std::vector<std::string>& notes);
    static std::unique_ptr<JobJournal> open_in_memory();
    ~JobJournal();

    const std::string& path() const { return path_; }  // empty when in memory
    // Tells journals apart for the life of the process (their job numbers are their own).
    std::uint64_t instance() const { return instance_; }
    bool in_memory() const { return path_.empty(); }

    // Commits the jobs of one answer in one transaction, before anything prints. Jobs with an
    // id the journal holds are not added again; `seq` gets each job's number.
    struct Admitted {
        Admission admission = Admission::New;
        std::int64_t seq = 0;
    };
    Result<std::vector<Admitted>> admit(const nlohmann::json& jobs, SystemTime now);

    // Whether anything waits: jobs to route or print, or reports due by `now`.
    bool has_work(SystemTime now);

    // Jobs not routed yet (their printers were unknown when they arrived), oldest first, with
    // why they wait.
    std::vector<JournalJob> unrouted_jobs();
    Status set_routing_reason(std::int64_t job, std::string_view reason);
    // Gives each job its deliveries (waiting), one per printer in order, in one transaction.
    using Routes = std::vector<std::pair<std::int64_t, std::vector<std::string>>>;
    Status route_all(const Routes& routes);
    // The job will never print (nothing to print, no printer named).
    Status skip(std::int64_t job, std::string_view reason);

    // Deliveries not finished (waiting or printing), oldest job first, in printer order.
    std::vector<JournalDelivery> open_deliveries();
    Status set_waiting(std::int64_t delivery, std::string_view reason);
    Status set_printing(std::int64_t delivery, std::optional<int> spool_job);
    // Finishes a delivery and, when there is one, queues its report in the same transaction;
    // the report's outbox number comes back (0 without a report).
    Result<std::int64_t> finish(std::int64_t delivery, DeliveryState state, std::string_view reason,
                                const std::optional<OutboxReport>& report, SystemTime now);
    // Expires a job that never got its printers, queuing its report.
    Result<std::int64_t> expire_unrouted(std::int64_t job, std::string_view reason,
                                         const std::optional<OutboxReport>& report, SystemTime now);

    // Queues the job's last reports again (a job served a second time).
    Status resend_last_reports(std::int64_t job, SystemTime now);
    // Reports due now, oldest first.
    std::vector<OutboxReport> due_reports(SystemTime now);
    // Removes reports the service took, in one transaction.
    Status reports_acknowledged(const std::vector<std::int64_t>& reports);
    Status report_failed(std::int64_t report, SystemTime next_try);
    // Removes one report: taken by the service, or too old to matter.
    Status drop_report(std::int64_t report);

    // Puts open deliveries back to waiting with their reasons, in one transaction.
    using Reasons = std::vector<std::pair<std::int64_t, std::string>>;
    Status set_waiting_all(const Reasons& deliveries);
    // Sets the routing reasons of jobs not routed yet, in one transaction.
    Status set_routing_reasons(const Reasons& jobs);

    // Removes finished jobs older than the cut-off, with their deliveries.
    Status prune(SystemTime finished_before);

    std::optional<int> schema_version();

    // What went wrong with the file since the last call, for the log.
    std::vector<std::string> take_notes();

  private:
    // Runs a change; when the file refuses it (disk full, read-only, failing), the journal moves
    // into memory with what it holds and runs the change there.
    template <class Op>
    auto write(Op op) -> decltype(op()) {
        auto r = op();
        if (!r && degrade(r.error())) r = op();
        return r;
    }
    bool degrade(std::string_view why);
    JobJournal(sqlite3* db, std::string path);
    Status exec(const char* sql);
    Status migrate();

    sqlite3* db_ = nullptr;
    std::string path_;
    std::vector<std::string> notes_;
    std::uint64_t instance_;
    std::mutex mutex_;
};

// The schema version this build writes.
inline constexpr int kJournalSchemaVersion = 2;

}  // namespace kp
