#pragma once
// The job journal: every job the poll pulls is committed here before any of it prints, with one
// delivery per local printer and its state, and the status reports that still have to reach
// the job service. It lives in an SQLite file in the agent's data folder, so a crash, a power
// cut or a spooler restart loses nothing and prints nothing twice.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "platform/printers.hpp"

struct sqlite3;

namespace kp {

enum class DeliveryState { Waiting, Printing, Printed, Failed, Expired };

// A pulled job as the journal keeps it.
struct JournalJob {
    std::int64_t seq = 0;  // the journal's own number, in order of arrival
    std::string key;       // the id's compact JSON, or "local:<seq>" for a job without a real one
    nlohmann::json job;    // as received
    bool has_id = false;   // an `id` member, null included: the service expects its reports
    SystemTime arrived;
    std::string routing_reason;  // a job not routed yet: why it waits ("" before its first try)
};

// What the agent last saw of a delivery's spooler job, for when the spooler forgets it. The
// hand-over itself is the sighting "queued": a job the spooler took is waiting in its queue as
// far as the agent knows, until it hears otherwise.
enum class SpoolSeen {
    Nothing = 0,     // waiting, never handed over
    Queued = 1,      // waiting in the queue (pending or held)
    Processing = 2,  // the device may have had some of it
};

// How the spooler said the delivery's job ended, journaled when it was heard, before the round
// decides: after a power cut that took the spooler's memory of it too, the journal still knows.
enum class SpoolHeard {
    Nothing = 0,
    Completed = 1,
    Canceled = 2,
    Aborted = 3,
};

// The spooler's generation: it begins anew each time the spooler's own word proves that it
// started again and lost what it had not saved. A job of an earlier generation that the spooler
// no longer knows was lost by such a restart.
using SpoolGeneration = std::int64_t;

// What a subscription was made for, by release: only the latest kind is kept in use.
enum class SubscriptionKind {
    EveryChange = 0,  // every change of every job's state
    Completions = 1,  // job completions alone, with a lease of a day
    // Job completions and the spooler's starts and reloads, marked as the journal's own, with
    // no end to its lease.
    CompletionsAndStarts = 2,
};

// Where the agent stands in the spooler's notifications: its subscription and the last event
// it has read.
struct SpoolEventPlace {
    int subscription = 0;
    platform::SpoolEventMark last;
    SubscriptionKind kind = SubscriptionKind::EveryChange;
    // When its lease runs out unless renewed, in seconds since 1970, by the agent's wall clock
    // and by the spooler's; none: unknown.
    std::optional<std::int64_t> lease_ends;
    std::optional<std::int64_t> lease_ends_spooler;
    // The spooler's generation when its mark was last read: a restart it shows after that is a
    // new one.
    SpoolGeneration generation = 0;
    bool operator==(const SpoolEventPlace&) const = default;
};

// Why the agent itself cancelled a delivery's spooler job, written before the cancel goes out:
// a job that ends cancelled follows it. None: a cancel of the job is someone else's.
enum class OwnCancel {
    None = 0,
    PrintAgain = 1,   // its document did not reach the spooler whole: it could not print
    Expire = 2,       // not printed in time; the device never took it
    ExpireTaken = 3,  // not printed in time; the device may have taken some of it
    // The spooler kept its job without the document (after its own crash): printed again; the
    // device may have had some of it before.
    DocumentLost = 4,
};

struct JournalDelivery {
    std::int64_t id = 0;
    JournalJob job;
    std::string printer;  // local printer
    DeliveryState state = DeliveryState::Waiting;
    std::optional<int> spool_job;    // the spooler's job id while printing
    SpoolGeneration generation = 0;  // the spooler's generation the job was made in
    SpoolSeen seen = SpoolSeen::Nothing;
    SpoolHeard heard = SpoolHeard::Nothing;
    OwnCancel cancel = OwnCancel::None;
    std::string reason;  // why it waits, or why it failed
};

// A status report on its way to the job service.
struct OutboxReport {
    std::int64_t id = 0;
    std::int64_t job = 0;
    nlohmann::json job_id;
    nlohmann::json update;  // the PATCH body; its "status" says which report it is
    SystemTime created;
    int attempts = 0;
};

// How a pulled job relates to what the journal already holds.
enum class Admission { New, AlreadyFinished, AlreadyPending };

// Times handed to the journal and read from it are wall-clock times, but what it keeps runs
// on the monotonic clock from when it was opened: `now_utc()` stands for this moment, so a
// jump of the wall clock during a run moves no duration (expiry, back-off, give-up, prune age).
// What was journaled before the start is at most as old as the wall clock says, never younger
// than the start.
class JobJournal {
  public:
    // Opens (creating and migrating) the journal at `path`, its files private to the user. A
    // file that is not a sound database is moved aside (its new name is in `notes`; the three
    // newest such copies are kept); a file that cannot be opened or written leaves the journal
    // in memory until the file takes writes again. A lock held by another program is waited
    // for. Never fails: printing goes on.
    static std::unique_ptr<JobJournal> open(const std::string& path,
                                            std::vector<std::string>& notes);
    static std::unique_ptr<JobJournal> open_in_memory();
    ~JobJournal();

    const std::string& path() const { return path_; }  // empty while in memory
    // The file it keeps, also while it is held in memory after a failure; empty without one.
    const std::string& file() const { return file_; }
    bool in_memory() const { return path_.empty(); }
    // The journal's own name (16 hex digits), drawn at random when it is made (one made by an
    // earlier release is named after the path it was made at) and kept in its file wherever the
    // file moves; empty for a journal that never had a file.
    const std::string& name() const { return name_; }

    // Commits the jobs of one answer in one transaction, before anything prints. Jobs with an
    // id the journal holds are not added again (a null id names no job: each such job is new);
    // `seq` gets each job's number.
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
    // Many jobs' reasons in one transaction.
    using Reasons = std::vector<std::pair<std::int64_t, std::string>>;
    Status set_routing_reasons(const Reasons& reasons);
    // Gives each job its deliveries (waiting), one per printer in order, in one transaction.
    using Routes = std::vector<std::pair<std::int64_t, std::vector<std::string>>>;
    Status route_all(const Routes& routes);
    // The job will never print (nothing to print, no printer named).
    Status skip(std::int64_t job, std::string_view reason);

    // Deliveries not finished (waiting or printing), oldest job first, in printer order.
    std::vector<JournalDelivery> open_deliveries();
    // The spooler made the delivery's job in `generation`: printing, seen queued. Waits for the
    // disk, so that the job's document goes out only once a crash cannot lose its id.
    Status set_printing(std::int64_t delivery, int spool_job, SpoolGeneration generation);
    // The highest spooler job id a printing delivery of the generation holds; none when none
    // holds one.
    std::optional<int> highest_spool_job(SpoolGeneration generation);
    // The spooler's current generation, and a new one begun when it is still `seen` (however
    // many proofs of one restart arrive, it begins once); gives the current one.
    SpoolGeneration spool_generation();
    Result<SpoolGeneration> begin_generation(SpoolGeneration seen);
    // What was heard of printing deliveries' jobs, in one transaction that waits for the disk;
    // a delivery handed over again since (another job id) or ended is left alone.
    struct Heard {
        std::int64_t delivery = 0;
        int spool_job = 0;
        SpoolHeard heard = SpoolHeard::Nothing;
    };
    Status record_heard(const std::vector<Heard>& heard);
    // Records why the agent cancels the printing delivery's job, before the cancel goes out;
    // fails when no such delivery is printing.
    Status set_own_cancel(std::int64_t delivery, OwnCancel why);

    using Seen = std::vector<std::pair<std::int64_t, SpoolSeen>>;
    // What one round of settling with the spooler decided, committed in one transaction so that
    // a crash keeps all of it or none: deliveries ended with their reports, deliveries back to
    // waiting with why, what was seen of spooler jobs, and the place in the spooler's
    // notifications that these were read up to.
    struct Settlement {
        struct End {
            std::int64_t delivery = 0;
            DeliveryState state = DeliveryState::Printed;
            std::string reason;
            std::optional<OutboxReport> report;
            std::optional<bool> pulse;  // printed: the pin of the drawer pulse it owes
        };
        std::vector<End> ends;
        Reasons waiting;
        Seen seen;
        // Printing deliveries whose job the spooler still listed after it started anew: it kept
        // them, so they belong to this generation.
        std::vector<std::pair<std::int64_t, SpoolGeneration>> kept;
        // Set: the place to keep (none: no subscription is known).
        std::optional<std::optional<SpoolEventPlace>> place;
        bool empty() const {
            return ends.empty() && waiting.empty() && seen.empty() && kept.empty() && !place;
        }
    };
    struct Settled {
        std::vector<std::int64_t> ended;    // the deliveries of `ends` ended now
        std::vector<std::int64_t> refused;  // those that had ended already: no second end
        std::vector<std::int64_t> reports;  // the outbox numbers of the reports queued
    };
    Result<Settled> settle(const Settlement& round, SystemTime now);
    // Drawer pulses owed after printed deliveries, in the order they were owed.
    struct OwedPulse {
        std::int64_t delivery = 0;
        std::string printer;
        bool pin = false;
        std::string job;  // its job's id as compact JSON, or "local:<seq>"
        // How long ago its receipt ended, by the journal's clock now (negative: the clock went
        // back since); none: owed by an earlier release, which did not say when.
        std::optional<std::chrono::milliseconds> age;
    };
    std::vector<OwedPulse> owed_pulses();
    // The pulse owed after the delivery is done with: sent, or given up.
    Status pulse_settled(std::int64_t delivery);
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

    // The spooler's notifications read so far; none: no subscription is known.
    std::optional<SpoolEventPlace> spool_event_place();

    // Removes finished jobs older than the cut-off, with their deliveries.
    Status prune(SystemTime finished_before);
    // Removes at most `max_jobs` of them in one short transaction; gives how many went.
    Result<int> prune_step(SystemTime finished_before, int max_jobs);
    // Folds the write-ahead log into the file and shortens it.
    Status checkpoint();

    // Outcomes, routes and acknowledgements are committed without waiting for the disk (a
    // crash before the next wait only repeats a report or a question to the spooler); this
    // waits for the disk once for all of them. Jobs and spooler ids always wait at once.
    Status sync();

    std::optional<int> schema_version();

    // What went wrong with the file since the last call, for the log.
    std::vector<std::string> take_notes();

  private:
    enum class Sync { Wait, Later };
    // Runs a change. A lock held by another program is waited for; when the file refuses the
    // change (disk full, read-only, failing), the journal moves into memory with what it holds
    // and runs the change there, and goes back to the file as soon as the file takes it.
    template <class Op>
    auto write(Sync sync, Op op) -> decltype(op()) {
        write_back();
        set_sync(sync);
        auto r = attempt(op);
        if (!r && file_refused() && degrade(r.error())) r = attempt(op);
        if (r && sync == Sync::Later && !in_memory()) unsynced_ = true;
        if (r && sync == Sync::Wait) unsynced_ = false;
        return r;
    }
    template <class Op>
    auto attempt(Op& op) -> decltype(op()) {
        for (;;) {
            begin_attempt();
            auto r = op();
            if (r || !lock_was_busy()) return r;
        }
    }
    void begin_attempt();
    bool lock_was_busy() const;
    bool file_refused() const;
    bool degrade(std::string_view why);
    void write_back();
    void set_sync(Sync sync);
    Status sync_locked();
    Status apply_connection_settings();
    void clamp_times_before_start();
    static int on_busy(void* self, int count);

    JobJournal(sqlite3* db, std::string path);
    Status exec(const char* sql);
    Status migrate();
    Status load_name();

    // The journal's own clock: the wall clock at open, advanced by the monotonic clock.
    SystemTime run_now() const;
    // How far the wall clock is from the journal's clock now.
    SystemTime::duration offset() const;
    std::int64_t stamp(SystemTime wall, SystemTime::duration off) const;
    SystemTime unstamp(std::int64_t ms, SystemTime::duration off) const;

    sqlite3* db_ = nullptr;
    std::string path_;
    std::string file_;  // the file, also while the journal is held in memory after a failure
    std::string name_;
    bool made_now_ = false;  // this open made the file
    SteadyTime next_write_back_{};
    bool unsynced_ = false;
    Sync sync_mode_ = Sync::Wait;
    bool busy_noted_ = false;
    std::chrono::steady_clock::time_point busy_since_{};
    SystemTime opened_wall_;
    SteadyTime opened_steady_;
    std::vector<std::string> notes_;
    std::mutex mutex_;
};

// The schema version this build writes.
inline constexpr int kJournalSchemaVersion = 9;

}  // namespace kp
