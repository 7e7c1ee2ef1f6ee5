/*
 * Keeps the job journal in SQLite: pulled jobs, one delivery row per printer, and an outbox of
 * status reports still owed to the service. Each public change takes the mutex and runs inside
 * write(), usually as one BEGIN IMMEDIATE transaction. If the file refuses a change, degrade()
 * copies the database into memory and the change runs once more there. open() creates or migrates
 * the file, moves an unsound file aside and retries once, and otherwise falls back to memory. Jobs
 * move from admit to route_all, skip or expire_unrouted. Deliveries move from waiting and printing
 * to finish, which queues the report and marks the job finished once none is open; prune later
 * deletes old finished jobs whose reports are all gone.
 */
#include "service/job_journal.hpp"

#include <sqlite3.h>

#include <fmt/format.h>
#include <atomic>
#include <filesystem>
#include <system_error>
#include <utility>

#include "base/json_text.hpp"
#include "base/utf8_path.hpp"

namespace kp {

namespace {

// Schema steps: step N brings a journal of version N-1 to version N.
constexpr const char* kSchemaSteps[] = {
    // 1: jobs and their deliveries.
    "CREATE TABLE jobs("
    " seq INTEGER PRIMARY KEY AUTOINCREMENT,"
    " id_key TEXT UNIQUE,"
    " job TEXT NOT NULL,"
    " arrived_ms INTEGER NOT NULL,"
    " routed INTEGER NOT NULL DEFAULT 0,"
    " route_reason TEXT NOT NULL DEFAULT '',"
    " finished_ms INTEGER);"
    "CREATE TABLE deliveries("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " job INTEGER NOT NULL REFERENCES jobs(seq) ON DELETE CASCADE,"
    " printer TEXT NOT NULL,"
    " state INTEGER NOT NULL,"
    " spool_job INTEGER,"
    " reason TEXT NOT NULL DEFAULT '');",
    // 2: the outbox of status reports and each delivery's last report.
    "ALTER TABLE deliveries ADD COLUMN report TEXT;"
    "ALTER TABLE jobs ADD COLUMN report TEXT;"
    "CREATE TABLE outbox("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " job INTEGER NOT NULL REFERENCES jobs(seq) ON DELETE CASCADE,"
    " kind INTEGER NOT NULL,"
    " body TEXT NOT NULL,"
    " created_ms INTEGER NOT NULL,"
    " next_ms INTEGER NOT NULL,"
    " attempts INTEGER NOT NULL DEFAULT 0);"
    "CREATE INDEX deliveries_by_state ON deliveries(state, job);"
    "CREATE INDEX jobs_unrouted ON jobs(routed);",
};
// Each schema version needs exactly one step, so adding a version without its SQL fails to
// compile.
static_assert(std::size(kSchemaSteps) == kJournalSchemaVersion);

// The values of jobs.routed. The queries write them as the literals 0 to 3, so these numbers must
// not change.
enum Routed { kUnrouted = 0, kRouted = 1, kSkipped = 2, kExpired = 3 };

std::int64_t to_ms(SystemTime t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

SystemTime from_ms(std::int64_t ms) {
    return SystemTime(std::chrono::milliseconds(ms));
}

// Text that does not parse becomes JSON null rather than an error, so one bad stored row does not
// stop a listing.
nlohmann::json parse_or_null(std::string_view text) {
    auto value = parse_json_text(text);
    return value ? std::move(*value) : nlohmann::json(nullptr);
}

// Returns the job's "id" member, or null for a non-object or a job without one; such jobs get no
// id_key.
const nlohmann::json* id_of(const nlohmann::json& job) {
    if (!job.is_object()) return nullptr;
    auto it = job.find("id");
    return it == job.end() ? nullptr : &*it;
}

// A null handle means sqlite3_open could not even allocate the connection, and then no message can
// be asked for.
std::string db_error(sqlite3* db) {
    return db ? sqlite3_errmsg(db) : "out of memory";
}

// One prepared statement; binds by position from 1, reads columns from 0.
class Stmt {
  public:
    // A failed prepare leaves stmt_ null. Every bind then does nothing, and step() reports the
    // connection's error message from the prepare.
    Stmt(sqlite3* db, const char* sql) : db_(db) {
        if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) stmt_ = nullptr;
    }
    // sqlite3_finalize accepts a null statement, so a failed prepare needs no special case here.
    ~Stmt() { sqlite3_finalize(stmt_); }
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;

    bool ok() const { return stmt_ != nullptr; }
    Stmt& bind(int i, std::int64_t v) {
        if (stmt_) sqlite3_bind_int64(stmt_, i, v);
        return *this;
    }
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so temporaries such as the result of
    // compact_json_text can be bound directly.
    Stmt& bind(int i, std::string_view v) {
        if (stmt_)
            sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Stmt& bind_null(int i) {
        if (stmt_) sqlite3_bind_null(stmt_, i);
        return *this;
    }
    // true: a row is there; false: done; error: the statement failed.
    Result<bool> step() {
        if (!stmt_) return fail(db_error(db_));
        int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        return fail(db_error(db_));
    }
    // For statements that return no rows, a row or done both count as success.
    Status run() {
        auto r = step();
        if (!r) return fail(r.error());
        return {};
    }
    std::int64_t integer(int col) const { return sqlite3_column_int64(stmt_, col); }
    bool is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
    // Uses the byte count rather than stopping at the first NUL, and gives an empty string for a
    // NULL column.
    std::string text(int col) const {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
        return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)))
                 : std::string();
    }

  private:
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

// BEGIN IMMEDIATE .. COMMIT; rolled back unless committed.
class Transaction {
  public:
    // IMMEDIATE takes the write lock at once, so a busy file fails here (after the busy timeout)
    // instead of partway through the writes.
    explicit Transaction(sqlite3* db) : db_(db) {
        ok_ = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    // Any early return from a write lambda rolls back here, before write() calls degrade(). The
    // in-memory copy therefore never holds half a change.
    ~Transaction() {
        if (ok_ && !done_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    Status begun() const {
        if (!ok_) return fail(db_error(db_));
        return {};
    }
    Status commit() {
        if (!ok_) return fail(db_error(db_));
        if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
            return fail(db_error(db_));
        done_ = true;
        return {};
    }

  private:
    sqlite3* db_;
    bool ok_ = false;
    bool done_ = false;
};

void close_db(sqlite3* db) {
    if (db) sqlite3_close_v2(db);
}

// Opens and checks a file journal; the error tells whether the file itself is unsound.
struct OpenFailure {
    // An unsound file is renamed and open() tries once more; any other failure goes straight to
    // memory.
    bool unsound = false;  // not a database, damaged, or from a newer build
    std::string text;
};

// Renames the file to "<path>.broken-<unix seconds>" and its -wal and -shm files with it, so a
// fresh file at the path does not pick up the old write-ahead log. Only the main file's rename
// error is reported, because the side files may not exist.
void move_aside(const std::string& path, std::vector<std::string>& notes, std::string_view why) {
    const std::string aside = fmt::format("{}.broken-{}", path, unix_seconds(now_utc()));
    std::error_code ec;
    std::filesystem::rename(path_from_utf8(path), path_from_utf8(aside), ec);
    for (const char* suffix : {"-wal", "-shm"}) {
        std::error_code ignored;
        std::filesystem::rename(path_from_utf8(path + suffix), path_from_utf8(aside + suffix),
                                ignored);
    }
    if (ec)
        notes.push_back(
            fmt::format("Job journal {} is unusable ({}) and could not be moved aside: {}", path,
                        why, ec.message()));
    else
        notes.push_back(
            fmt::format("Job journal {} was unusable ({}); kept as {}", path, why, aside));
}

}  // namespace

// The function-local atomic counter starts at 1 and gives every journal in the process a distinct
// number, even when journals are created on several threads.
JobJournal::JobJournal(sqlite3* db, std::string path)
    : db_(db), path_(std::move(path)), instance_([] {
          static std::atomic<std::uint64_t> next{1};
          return next++;
      }()) {}

JobJournal::~JobJournal() {
    close_db(db_);
}

// sqlite3_exec allocates its error text, so it must be released with sqlite3_free once copied.
Status JobJournal::exec(const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        std::string text = message ? message : db_error(db_);
        sqlite3_free(message);
        return fail(text);
    }
    return {};
}

std::optional<int> JobJournal::schema_version() {
    Stmt s(db_, "PRAGMA user_version");
    auto row = s.step();
    if (!row || !*row) return std::nullopt;
    return static_cast<int>(s.integer(0));
}

// Step v is applied in its own transaction together with user_version = v+1, so a crash leaves the
// file at a whole version. For example, a version-1 file runs only kSchemaSteps[1] and ends at 2.
// A newer file is refused rather than written.
Status JobJournal::migrate() {
    auto version = schema_version();
    if (!version) return fail(db_error(db_));
    if (*version > kJournalSchemaVersion)
        return fail(fmt::format("it was written by a newer version (schema {})", *version));
    for (int v = *version; v < kJournalSchemaVersion; ++v) {
        Transaction t(db_);
        if (auto b = t.begun(); !b) return b;
        if (auto r = exec(kSchemaSteps[v]); !r) return r;
        const std::string set = fmt::format("PRAGMA user_version = {}", v + 1);
        if (auto r = exec(set.c_str()); !r) return r;
        if (auto r = t.commit(); !r) return r;
    }
    return {};
}

// foreign_keys is a per-connection setting, and ON DELETE CASCADE in prune needs it.
std::unique_ptr<JobJournal> JobJournal::open_in_memory() {
    sqlite3* db = nullptr;
    if (sqlite3_open(":memory:", &db) != SQLITE_OK) {
        close_db(db);
        return nullptr;
    }
    std::unique_ptr<JobJournal> journal(new JobJournal(db, std::string()));
    journal->exec("PRAGMA foreign_keys = ON");
    if (!journal->migrate()) return nullptr;
    return journal;
}

std::unique_ptr<JobJournal> JobJournal::open(const std::string& path,
                                             std::vector<std::string>& notes) {
    // Returns nullopt and fills `out` on success. On failure it reports whether the file itself is
    // unsound, which decides whether it is moved aside.
    auto try_open = [&](std::unique_ptr<JobJournal>& out) -> std::optional<OpenFailure> {
        std::error_code ec;
        // A missing folder would make the open fail. Its own error is ignored because the open
        // reports the outcome.
        std::filesystem::create_directories(path_from_utf8(path).parent_path(), ec);
        sqlite3* db = nullptr;
        int rc =
            sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
        if (rc != SQLITE_OK) {
            OpenFailure f{false, db_error(db)};
            close_db(db);
            return f;
        }
        std::unique_ptr<JobJournal> journal(new JobJournal(db, path));
        // Waits up to five seconds for another connection's lock before a statement fails as busy.
        sqlite3_busy_timeout(db, 5000);
        // Only SQLite's "not a database" and "corrupt" codes from the last call mark the file
        // unsound; other errors, such as I/O or permissions, leave it in place.
        auto unsound_code = [&] {
            int code = sqlite3_errcode(db);
            return code == SQLITE_NOTADB || code == SQLITE_CORRUPT;
        };
        if (auto r = journal->exec("PRAGMA journal_mode = WAL"); !r)
            return OpenFailure{unsound_code(), r.error()};
        if (auto r = journal->exec("PRAGMA synchronous = FULL; PRAGMA foreign_keys = ON"); !r)
            return OpenFailure{unsound_code(), r.error()};
        {
            // quick_check answers one row "ok" when the file is sound, or rows that describe the
            // damage; the first row's text becomes the failure note.
            Stmt check(db, "PRAGMA quick_check");
            auto row = check.step();
            if (!row) return OpenFailure{unsound_code(), row.error()};
            if (!*row || check.text(0) != "ok")
                return OpenFailure{true, *row ? check.text(0) : "no integrity answer"};
        }
        // Checked here as well as in migrate so that a file from a newer build counts as unsound
        // and is kept aside instead of being overwritten.
        auto version = journal->schema_version();
        if (version && *version > kJournalSchemaVersion)
            return OpenFailure{
                true, fmt::format("it was written by a newer version (schema {})", *version)};
        // A migration error counts as unsound only when SQLite's code says the file is damaged.
        if (auto r = journal->migrate(); !r) return OpenFailure{unsound_code(), r.error()};
        // A write proves the folder and the file take changes (a read-only file opens fine).
        if (auto r = journal->exec("BEGIN IMMEDIATE; COMMIT"); !r)
            return OpenFailure{false, r.error()};
        out = std::move(journal);
        return std::nullopt;
    };

    std::unique_ptr<JobJournal> journal;
    auto failure = try_open(journal);
    // Only one retry, after the move aside; a second failure of any kind falls through to memory.
    if (failure && failure->unsound) {
        move_aside(path, notes, failure->text);
        failure = try_open(journal);
    }
    if (!failure) return journal;
    notes.push_back(fmt::format(
        "Job journal {} cannot be used ({}): jobs are kept in memory only until the agent stops",
        path, failure->text));
    return open_in_memory();
}

// Looks up each job with an id by its compact JSON key before inserting it, so a job pulled again
// comes back as AlreadyFinished or AlreadyPending with its old seq. Two jobs with the same id in
// one batch also match: the second finds the row the first just inserted in this transaction and
// comes back AlreadyPending.
Result<std::vector<JobJournal::Admitted>> JobJournal::admit(const nlohmann::json& jobs,
                                                            SystemTime now) {
    std::lock_guard lock(mutex_);
    return write([&]() -> Result<std::vector<JobJournal::Admitted>> {
        Transaction t(db_);
        if (auto b = t.begun(); !b) return fail(b.error());
        std::vector<Admitted> out;
        for (const auto& job : jobs) {
            const nlohmann::json* id = id_of(job);
            if (id) {
                // compact_json_text makes the key; the same id must always produce the same text
                // for the lookup and the UNIQUE constraint to match.
                const std::string key = compact_json_text(*id);
                Stmt find(db_, "SELECT seq, finished_ms IS NOT NULL FROM jobs WHERE id_key = ?1");
                find.bind(1, key);
                auto row = find.step();
                if (!row) return fail(row.error());
                if (*row) {
                    out.push_back(
                        {find.integer(1) ? Admission::AlreadyFinished : Admission::AlreadyPending,
                         find.integer(0)});
                    continue;
                }
            }
            Stmt insert(db_, "INSERT INTO jobs(id_key, job, arrived_ms) VALUES(?1, ?2, ?3)");
            // Jobs without an id store NULL. SQLite's UNIQUE allows many NULLs, so each such job
            // is always inserted as new.
            if (id)
                insert.bind(1, compact_json_text(*id));
            else
                insert.bind_null(1);
            insert.bind(2, compact_json_text(job)).bind(3, to_ms(now));
            if (auto r = insert.run(); !r) return fail(r.error());
            // The row id just inserted is the job's seq, because seq is the INTEGER PRIMARY KEY.
            out.push_back({Admission::New, sqlite3_last_insert_rowid(db_)});
        }
        if (auto c = t.commit(); !c) return fail(c.error());
        return out;
    });
}

namespace {

// Reads four columns starting at `first`: seq, job text, id_key and arrived_ms. A job without an
// id gets a key such as "local:7" for seq 7.
JournalJob job_from(const Stmt& s, int first) {
    JournalJob j;
    j.seq = s.integer(first);
    j.job = parse_or_null(s.text(first + 1));
    j.has_id = !s.is_null(first + 2);
    j.key = j.has_id ? s.text(first + 2) : fmt::format("local:{}", j.seq);
    j.arrived = from_ms(s.integer(first + 3));
    return j;
}

}  // namespace

// Unrouted jobs, waiting or printing deliveries (states 0 and 1), or outbox rows due by now all
// count as work.
bool JobJournal::has_work(SystemTime now) {
    std::lock_guard lock(mutex_);
    Stmt s(db_,
           "SELECT EXISTS(SELECT 1 FROM jobs WHERE routed = 0) OR EXISTS(SELECT 1 FROM deliveries "
           "WHERE state IN (0, 1)) OR EXISTS(SELECT 1 FROM outbox WHERE next_ms <= ?1)");
    auto row = s.bind(1, to_ms(now)).step();
    // A failed query counts as work, so the caller goes on to the listings instead of taking the
    // journal as idle.
    return !row || (*row && s.integer(0) != 0);
}

std::vector<JournalJob> JobJournal::unrouted_jobs() {
    std::lock_guard lock(mutex_);
    std::vector<JournalJob> out;
    Stmt s(db_,
           "SELECT seq, job, id_key, arrived_ms, route_reason FROM jobs WHERE routed = 0 "
           "ORDER BY seq");
    while (true) {
        auto row = s.step();
        // A read error ends the list early, and the caller gets the rows read so far.
        if (!row || !*row) break;
        out.push_back(job_from(s, 0));
        out.back().routing_reason = s.text(4);
    }
    return out;
}

Status JobJournal::set_routing_reason(std::int64_t job, std::string_view reason) {
    std::lock_guard lock(mutex_);
    return write([&]() -> Status {
        Stmt s(db_, "UPDATE jobs SET route_reason = ?2 WHERE seq = ?1");
        return s.bind(1, job).bind(2, reason).run();
    });
}

// Inserts each job's deliveries as Waiting in the given printer order, then marks the job routed
// and clears its reason. Everything is one transaction, so no job is left routed with only some of
// its deliveries.
Status JobJournal::route_all(const Routes& routes) {
    std::lock_guard lock(mutex_);
    return write([&]() -> Status {
        Transaction t(db_);
        if (auto b = t.begun(); !b) return b;
        for (const auto& [job, printers] : routes) {
            for (const auto& printer : printers) {
                Stmt s(db_, "INSERT INTO deliveries(job, printer, state) VALUES(?1, ?2, ?3)");
                s.bind(1, job).bind(2, printer);
                s.bind(3, static_cast<std::int64_t>(DeliveryState::Waiting));
                if (auto r = s.run(); !r) return r;
            }
            Stmt s(db_, "UPDATE jobs SET routed = 1, route_reason = '' WHERE seq = ?1");
            if (auto r = s.bind(1, job).run(); !r) return r;
        }
        return t.commit();
    });
}

// finished_ms is set to arrived_ms, so prune counts a skipped job's age from its arrival.
Status JobJournal::skip(std::int64_t job, std::string_view reason) {
    std::lock_guard lock(mutex_);
    return write([&]() -> Status {
        Stmt s(db_,
               "UPDATE jobs SET routed = 2, route_reason = ?2, finished_ms = arrived_ms WHERE seq "
               "= ?1");
        return s.bind(1, job).bind(2, reason).run();
    });
}

// The join reads the job columns from index 5 onward, in the order job_from expects.
std::vector<JournalDelivery> JobJournal::open_deliveries() {
    std::lock_guard lock(mutex_);
    std::vector<JournalDelivery> out;
    Stmt s(db_,
           "SELECT d.id, d.printer, d.state, d.spool_job, d.reason, j.seq, j.job, j.id_key, "
           "j.arrived_ms FROM deliveries d JOIN jobs j ON j.seq = d.job "
           "WHERE d.state IN (0, 1) ORDER BY j.seq, d.id");
    while (true) {
        auto row = s.step();
        if (!row || !*row) break;
        JournalDelivery d;
        d.id = s.integer(0);
        d.printer = s.text(1);
        d.state = static_cast<DeliveryState>(s.integer(2));
        // A NULL spool_job leaves the optional empty. The stored 64-bit value is narrowed to int.
        if (!s.is_null(3)) d.spool_job = static_cast<int>(s.integer(3));
        d.reason = s.text(4);
        d.job = job_from(s, 5);
        out.push_back(std::move(d));
    }
    return out;
}

// The state guard leaves finished deliveries alone. Matching no row is still success.
Status JobJournal::set_waiting(std::int64_t delivery, std::string_view reason) {
    std::lock_guard lock(mutex_);
    return write([&]() -> Status {
        Stmt s(db_,
               "UPDATE deliveries SET state = 0, spool_job = NULL, reason = ?2 WHERE id = ?1 AND "
               "state IN (0, 1)");
        return s.bind(1, delivery).bind(2, reason).run();
    });
}

// Passing no spool job stores NULL, as for a job handed over before the spooler gave it a number.
Status JobJournal::set_printing(std::int64_t delivery, std::optional<int> spool_job) {
    std::lock_guard lock(mutex_);
    return write([&]() -> Status {
        Stmt s(db_,
               "UPDATE deliveries SET state = 1, spool_job = ?2 WHERE id = ?1 AND state IN (0, 1)");
        s.bind(1, delivery);
        if (spool_job)
            s.bind(2, static_cast<std::int64_t>(*spool_job));
        else
            s.bind_null(2);
        return s.run();
    });
}

namespace {

// The form kept in the report columns, {"kind":..., "update":...}, which resend_last_reports reads
// back.
std::string report_text(const OutboxReport& r) {
    return compact_json_text(nlohmann::json{{"kind", r.kind}, {"update", r.update}});
}

// next_ms starts at created_ms, so a new report is due at once.
Status queue_report(sqlite3* db, std::int64_t job, const OutboxReport& r, SystemTime now) {
    Stmt s(db,
           "INSERT INTO outbox(job, kind, body, created_ms, next_ms) VALUES(?1, ?2, ?3, ?4, ?4)");
    s.bind(1, job).bind(2, static_cast<std::int64_t>(r.kind)).bind(3, compact_json_text(r.update));
    s.bind(4, to_ms(now));
    return s.run();
}

// Runs the statement with the report as its parameter `slot` (or null) and queues the report;
// gives the report's outbox number, 0 without one.
Result<std::int64_t> store_with_report(sqlite3* db, Stmt& s, int slot, std::int64_t job,
                                       const std::optional<OutboxReport>& report, SystemTime now) {
    // The stored report becomes the row's last report, kept after the outbox row is deleted, so it
    // can be queued again later.
    if (report)
        s.bind(slot, report_text(*report));
    else
        s.bind_null(slot);
    if (auto r = s.run(); !r) return fail(r.error());
    if (!report) return 0;
    if (auto r = queue_report(db, job, *report, now); !r) return fail(r.error());
    // After queue_report the last inserted row is the outbox row, so this is its id.
    return sqlite3_last_insert_rowid(db);
}

// Marks the job finished once none of its deliveries is open.
Status settle_job(sqlite3* db, std::int64_t job, SystemTime now) {
    // Only routed jobs (routed = 1) are settled. For a job with two deliveries, finishing the
    // first leaves one open and changes nothing; finishing the second sets finished_ms.
    Stmt s(db,
           "UPDATE jobs SET finished_ms = ?2 WHERE seq = ?1 AND routed = 1 AND NOT EXISTS "
           "(SELECT 1 FROM deliveries WHERE job = ?1 AND state IN (0, 1))");
    return s.bind(1, job).bind(2, to_ms(now)).run();
}

}  // namespace

// The delivery's state is not checked, so finishing an already finished delivery overwrites it.
// The delivery update, the report and the job's settling share one transaction.
Result<std::int64_t> JobJournal::finish(std::int64_t delivery, DeliveryState state,
                                        std::string_view reason,
                                        const std::optional<OutboxReport>& report, SystemTime now) {
    std::lock_guard lock(mutex_);
    return write([&]() -> Result<std::int64_t> {
        Transaction t(db_);
        if (auto b = t.begun(); !b) return fail(b.error());
        std::int64_t job = 0;
        {
            // The owning job is needed both to queue the report under it and to settle it
            // afterwards.
            Stmt find(db_, "SELECT job FROM deliveries WHERE id = ?1");
            auto row = find.bind(1, delivery).step();
            if (!row) return fail(row.error());
            if (!*row) return fail(fmt::format("no delivery {}", delivery));
            job = find.integer(0);
        }
        Stmt s(db_, "UPDATE deliveries SET state = ?2, reason = ?3, report = ?4 WHERE id = ?1");
        s.bind(1, delivery).bind(2, static_cast<std::int64_t>(state)).bind(3, reason);
        auto queued = store_with_report(db_, s, 4, job, report, now);
        if (!queued) return queued;
        // Runs after the delivery update, so this delivery no longer counts as open.
        if (auto r = settle_job(db_, job, now); !r) return fail(r.error());
        if (auto r = t.commit(); !r) return fail(r.error());
        return *queued;
    });
}

// Marks the job routed = 3 and finished now without any deliveries, storing its report on the job
// row.
Result<std::int64_t> JobJournal::expire_unrouted(std::int64_t job, std::string_view reason,
                                                 const std::optional<OutboxReport>& report,
                                                 SystemTime now) {
    std::lock_guard lock(mutex_);
    return write([&]() -> Result<std::int64_t> {
        Transaction t(db_);
        if (auto b = t.begun(); !b) return fail(b.error());
        Stmt s(db_,
               "UPDATE jobs SET routed = 3, route_reason = ?2, finished_ms = ?3, report = ?4 "
               "WHERE seq = ?1");
        s.bind(1, job).bind(2, reason).bind(3, to_ms(now));
        auto queued = store_with_report(db_, s, 4, job, report, now);
        if (!queued) return queued;
        if (auto r = t.commit(); !r) return fail(r.error());
        return *queued;
    });
}

// If any outbox row for the job exists, those rows are only made due now. Otherwise the job's
// stored last reports, from both its deliveries and the job row, are queued again.
Status JobJournal::resend_last_reports(std::int64_t job, SystemTime now) {
    std::lock_guard lock(mutex_);
    return write([&]() -> Status {
        Transaction t(db_);
        if (auto b = t.begun(); !b) return b;
        // Reports still queued go out anyway; only acknowledged ones are queued again.
        Stmt queued(db_, "SELECT 1 FROM outbox WHERE job = ?1");
        auto row = queued.bind(1, job).step();
        if (!row) return fail(row.error());
        if (!*row) {
            Stmt s(db_,
                   "SELECT report FROM deliveries WHERE job = ?1 AND report IS NOT NULL UNION ALL "
                   "SELECT report FROM jobs WHERE seq = ?1 AND report IS NOT NULL");
            s.bind(1, job);
            while (true) {
                auto r = s.step();
                if (!r) return fail(r.error());
                if (!*r) break;
                const nlohmann::json last = parse_or_null(s.text(0));
                // A stored report that does not parse is skipped. A missing kind defaults to 0 and
                // a missing update to an empty object.
                if (!last.is_object()) continue;
                OutboxReport report;
                report.kind = last.value("kind", 0);
                report.update = last.value("update", nlohmann::json::object());
                if (auto q = queue_report(db_, job, report, now); !q) return q;
            }
        } else {
            Stmt s(db_, "UPDATE outbox SET next_ms = ?2 WHERE job = ?1");
            if (auto r = s.bind(1, job).bind(2, to_ms(now)).run(); !r) return r;
        }
        return t.commit();
    });
}

// Each report carries the job's id from the stored job JSON, or null when the job has none. A read
// error ends the list early.
std::vector<OutboxReport> JobJournal::due_reports(SystemTime now) {
    std::lock_guard lock(mutex_);
    std::vector<OutboxReport> out;
    Stmt s(db_,
           "SELECT o.id, o.job, o.kind, o.body, o.created_ms, o.attempts, j.job FROM outbox o "
           "JOIN jobs j ON j.seq = o.job WHERE o.next_ms <= ?1 ORDER BY o.id");
    s.bind(1, to_ms(now));
    while (true) {
        auto row = s.step();
        if (!row || !*row) break;
        OutboxReport r;
        r.id = s.integer(0);
        r.job = s.integer(1);
        r.kind = static_cast<int>(s.integer(2));
        r.update = parse_or_null(s.text(3));
        r.created = from_ms(s.integer(4));
        r.attempts = static_cast<int>(s.integer(5));
        const nlohmann::json job = parse_or_null(s.text(6));
        const nlohmann::json* id = id_of(job);
        r.job_id = id ? *id : nlohmann::json(nullptr);
        out.push_back(std::move(r));
    }
    return out;
}

// Only a file journal can degrade. Because path_ is cleared below, a second call returns false, so
// write() retries a change at most once.
bool JobJournal::degrade(std::string_view why) {
    if (path_.empty()) return false;
    sqlite3* memory = nullptr;
    if (sqlite3_open(":memory:", &memory) != SQLITE_OK) {
        close_db(memory);
        return false;
    }
    // What the file holds so far comes along, so nothing already pulled is forgotten.
    sqlite3_backup* copy = sqlite3_backup_init(memory, "main", db_, "main");
    // A step of -1 copies every page at once; anything other than done keeps the file connection
    // and reports failure.
    const bool copied = copy && sqlite3_backup_step(copy, -1) == SQLITE_DONE;
    sqlite3_backup_finish(copy);
    if (!copied) {
        close_db(memory);
        return false;
    }
    // Called from write() with the mutex held, so notes_ is changed under the lock that take_notes
    // uses.
    notes_.push_back(fmt::format(
        "Job journal {} cannot be written ({}): jobs are kept in memory only until the agent stops",
        path_, why));
    close_db(db_);
    db_ = memory;
    path_.clear();
    // foreign_keys does not travel with the backup copy and must be set again on the new
    // connection.
    exec("PRAGMA foreign_keys = ON");
    return true;
}

// Hands over the notes gathered so far and leaves the list empty.
std::vector<std::string> JobJournal::take_notes() {
    std::lock_guard lock(mutex_);
    return std::exchange(notes_, {});
}

// All deletions commit together. Ids that no longer exist delete nothing and are not errors.
Status JobJournal::reports_acknowledged(const std::vector<std::int64_t>& reports) {
    if (reports.empty()) return {};
    std::lock_guard lock(mutex_);
    return write([&]() -> Status {
        Transaction t(db_);
        if (auto b = t.begun(); !b) return b;
        for (std::int64_t report : reports) {
            Stmt s(db_, "DELETE FROM outbox WHERE id = ?1");
            if (auto r = s.bind(1, report).run(); !r) return r;
        }
        return t.commit();
    });
}

// Counts the try and pushes next_ms to the given time, so due_reports skips the row until then.
Status JobJournal::report_failed(std::int64_t report, SystemTime next_try) {
    std::lock_guard lock(mutex_);
    return write([&]() -> Status {
        Stmt s(db_, "UPDATE outbox SET attempts = attempts + 1, next_ms = ?2 WHERE id = ?1");
        return s.bind(1, report).bind(2, to_ms(next_try)).run();
    });
}

Status JobJournal::drop_report(std::int64_t report) {
    std::lock_guard lock(mutex_);
    return write([&]() -> Status {
        Stmt s(db_, "DELETE FROM outbox WHERE id = ?1");
        return s.bind(1, report).run();
    });
}

// A job whose reports are still queued is kept whatever its age. Its deliveries go with it through
// ON DELETE CASCADE, which works because foreign_keys is on for every connection this file opens.
Status JobJournal::prune(SystemTime finished_before) {
    std::lock_guard lock(mutex_);
    return write([&]() -> Status {
        Stmt s(db_,
               "DELETE FROM jobs WHERE finished_ms IS NOT NULL AND finished_ms < ?1 AND NOT EXISTS "
               "(SELECT 1 FROM outbox WHERE outbox.job = jobs.seq)");
        return s.bind(1, to_ms(finished_before)).run();
    });
}

// The batched set_waiting, with the same state guard, so one failing update rolls back the whole
// batch.
Status JobJournal::set_waiting_all(const Reasons& deliveries) {
    if (deliveries.empty()) return {};
    std::lock_guard lock(mutex_);
    return write([&]() -> Status {
        Transaction t(db_);
        if (auto b = t.begun(); !b) return b;
        for (const auto& [delivery, reason] : deliveries) {
            Stmt s(db_,
                   "UPDATE deliveries SET state = 0, spool_job = NULL, reason = ?2 WHERE id = ?1 "
                   "AND state IN (0, 1)");
            if (auto r = s.bind(1, delivery).bind(2, reason).run(); !r) return r;
        }
        return t.commit();
    });
}

// The batched set_routing_reason: one transaction for all jobs, and an empty list returns before
// taking the lock.
Status JobJournal::set_routing_reasons(const Reasons& jobs) {
    if (jobs.empty()) return {};
    std::lock_guard lock(mutex_);
    return write([&]() -> Status {
        Transaction t(db_);
        if (auto b = t.begun(); !b) return b;
        for (const auto& [job, reason] : jobs) {
            Stmt s(db_, "UPDATE jobs SET route_reason = ?2 WHERE seq = ?1");
            if (auto r = s.bind(1, job).bind(2, reason).run(); !r) return r;
        }
        return t.commit();
    });
}

}  // namespace kp
