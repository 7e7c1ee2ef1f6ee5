/*
 * Keeps the agent's record of pulled print jobs in SQLite: jobs, one delivery per printer, an
 * outbox of status reports, the spooler-notification place and the journal's identity, so a
 * restart neither loses a job nor prints one twice. open creates the file, brings its schema up
 * through kSchemaSteps by user_version and checks its integrity; an unsound file is moved aside
 * and opening is tried once more, and otherwise a journal in memory is used. Every public method
 * takes mutex_, and writes go through write with a Sync mode. When the file stops taking writes,
 * degrade copies everything into memory, and write_back, tried at most once a second, copies it
 * back. Times are stored in milliseconds on a clock anchored at opening, so a wall clock changed
 * during a run does not move them.
 */
#include "journal/job_journal.hpp"

#include <sqlite3.h>

#include <fmt/format.h>
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <system_error>
#include <type_traits>
#include <utility>

#include "base/json_text.hpp"
#include "base/utf8_path.hpp"
#include "platform/system_info.hpp"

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
    // 3: indexes for pruning (each cascaded delete finds its rows) and for due reports.
    "CREATE INDEX deliveries_by_job ON deliveries(job);"
    "CREATE INDEX outbox_by_job ON outbox(job);"
    "CREATE INDEX outbox_due ON outbox(next_ms);"
    "CREATE INDEX jobs_finished ON jobs(finished_ms) WHERE finished_ms IS NOT NULL;",
    // 4: what the agent last saw of each delivery's spooler job, and where it stands in the
    // spooler's notifications.
    "ALTER TABLE deliveries ADD COLUMN spool_seen INTEGER NOT NULL DEFAULT 0;"
    "CREATE TABLE spool_events("
    " id INTEGER PRIMARY KEY CHECK (id = 1),"
    " subscription INTEGER NOT NULL,"
    " sequence INTEGER NOT NULL,"
    " event TEXT NOT NULL,"
    " job INTEGER NOT NULL,"
    " job_name TEXT NOT NULL,"
    " time INTEGER NOT NULL);",
    // 5: whether the subscription asks for job completions alone, and when its lease runs out
    // by the agent's clock and by the spooler's (seconds since 1970; null: unknown).
    "ALTER TABLE spool_events ADD COLUMN completed_only INTEGER NOT NULL DEFAULT 0;"
    "ALTER TABLE spool_events ADD COLUMN lease_ends INTEGER;"
    "ALTER TABLE spool_events ADD COLUMN lease_ends_spooler INTEGER;",
    // 6: why the agent cancelled a delivery's spooler job itself (0: it did not). The place's
    // completed_only column holds what its subscription was made for (SubscriptionKind).
    "ALTER TABLE deliveries ADD COLUMN own_cancel INTEGER NOT NULL DEFAULT 0;",
    // 7: the journal's own name, which marks the spooler subscriptions made for it wherever its
    // file moves ('': given at the next open). Bracketed: two statements joined on purpose.
    ("CREATE TABLE identity(id INTEGER PRIMARY KEY CHECK (id = 1), name TEXT NOT NULL);"
     "INSERT INTO identity(id, name) VALUES(1, '');"),
    // 8: what the agent heard of each delivery's job (its end, from the spooler's
    // notifications), the spooler's generation the job was made in, and the drawer pulse owed
    // after its print (the pin; null: none). The identity holds the spooler's current
    // generation, the place the generation its mark was read in. A delivery that was seen
    // queued and then lost in a restart is of the generation before the first.
    ("ALTER TABLE deliveries ADD COLUMN heard INTEGER NOT NULL DEFAULT 0;"
     "ALTER TABLE deliveries ADD COLUMN generation INTEGER NOT NULL DEFAULT 0;"
     "ALTER TABLE deliveries ADD COLUMN pulse INTEGER;"
     "ALTER TABLE identity ADD COLUMN generation INTEGER NOT NULL DEFAULT 0;"
     "ALTER TABLE spool_events ADD COLUMN generation INTEGER NOT NULL DEFAULT 0;"
     "UPDATE deliveries SET generation = -1, spool_seen = 1 WHERE spool_seen = 3;"
     "CREATE INDEX deliveries_pulse ON deliveries(pulse) WHERE pulse IS NOT NULL;"),
    // 9: when a drawer pulse became owed (its receipt's end, by the journal's clock; null: owed
    // by an earlier release, when is unknown).
    "ALTER TABLE deliveries ADD COLUMN pulse_ms INTEGER;",
};
// The count of steps must equal kJournalSchemaVersion, so a step added without raising the version
// does not compile. A step already run is never run again on that journal, so changing one reaches
// no journal already past it.
static_assert(std::size(kSchemaSteps) == kJournalSchemaVersion);

// The numbers of jobs.routed. Statements test them as literals (routed = 0, 1, 2, 3), so a change
// here must change the SQL too.
enum Routed { kUnrouted = 0, kRouted = 1, kSkipped = 2, kExpired = 3 };

// Milliseconds since 1970, truncated by duration_cast.
std::int64_t to_ms(SystemTime t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

SystemTime from_ms(std::int64_t ms) {
    return SystemTime(std::chrono::milliseconds(ms));
}

// A stored text that does not parse reads as null instead of failing the whole read.
nlohmann::json parse_or_null(std::string_view text) {
    auto value = parse_json_text(text);
    return value ? std::move(*value) : nlohmann::json(nullptr);
}

// Points into job. An id member that is JSON null is still returned, and each caller decides what
// a null id means.
const nlohmann::json* id_of(const nlohmann::json& job) {
    if (!job.is_object()) return nullptr;
    auto it = job.find("id");
    return it == job.end() ? nullptr : &*it;
}

// sqlite3_open can leave the handle null when it cannot allocate one; that is the only case
// without a message.
std::string db_error(sqlite3* db) {
    return db ? sqlite3_errmsg(db) : "out of memory";
}

// The result code of the last failure on this thread, to tell a busy lock from a file that
// refuses writes.
thread_local int last_failure = SQLITE_OK;

// Keeps the extended code. lock_was_busy and file_refused mask it with 0xff, so
// SQLITE_BUSY_SNAPSHOT counts as SQLITE_BUSY.
std::string failed_with(sqlite3* db) {
    last_failure = db ? sqlite3_extended_errcode(db) : SQLITE_NOMEM;
    return db_error(db);
}

// One prepared statement; binds by position from 1, reads columns from 0.
class Stmt {
  public:
    Stmt(sqlite3* db, const char* sql) : db_(db) {
        // A statement that fails to prepare leaves stmt_ null. Every bind then does nothing, and
        // step fails with the connection's error, so the failure shows when it runs, not here.
        if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) stmt_ = nullptr;
    }
    ~Stmt() { sqlite3_finalize(stmt_); }
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;

    bool ok() const { return stmt_ != nullptr; }
    // Ready to run again with new values.
    void reset() {
        if (!stmt_) return;
        sqlite3_reset(stmt_);
        // Bindings are cleared as well as the statement reset, so a parameter left unbound for the
        // next row is null, not the previous row's value.
        sqlite3_clear_bindings(stmt_);
    }
    Stmt& bind(int i, std::int64_t v) {
        if (stmt_) sqlite3_bind_int64(stmt_, i, v);
        return *this;
    }
    Stmt& bind(int i, std::string_view v) {
        if (stmt_)
            sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Stmt& bind_null(int i) {
        if (stmt_) sqlite3_bind_null(stmt_, i);
        return *this;
    }
    // Null when there is no value.
    Stmt& bind(int i, std::optional<std::int64_t> v) { return v ? bind(i, *v) : bind_null(i); }
    // true: a row is there; false: done; error: the statement failed.
    Result<bool> step() {
        if (!stmt_) return fail(failed_with(db_));
        int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        return fail(failed_with(db_));
    }
    Status run() {
        auto r = step();
        if (!r) return fail(r.error());
        return {};
    }
    // The column readers only mean something after step gave true, on the row it stopped at.
    std::int64_t integer(int col) const { return sqlite3_column_int64(stmt_, col); }
    bool is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
    std::string text(int col) const {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
        // The length comes from sqlite3_column_bytes after the text was fetched, so embedded zero
        // bytes survive; a null column gives an empty string.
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
    explicit Transaction(sqlite3* db) : db_(db) {
        // BEGIN IMMEDIATE takes the write lock at the start, so a busy lock is met and waited for
        // here rather than halfway through the writes.
        ok_ = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
        if (!ok_) error_ = failed_with(db_);
    }
    ~Transaction() {
        // Without a commit everything written since BEGIN is undone, which lets any early return
        // inside a transaction abandon it whole.
        if (ok_ && !done_) {
            // The failure that stopped it is what counts, not the rollback's.
            const int failure = last_failure;
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
            last_failure = failure;
        }
    }
    Status begun() const {
        if (!ok_) return fail(error_);
        return {};
    }
    Status commit() {
        if (!ok_) return fail(error_);
        if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
            return fail(failed_with(db_));
        done_ = true;
        return {};
    }

  private:
    sqlite3* db_;
    bool ok_ = false;
    bool done_ = false;
    std::string error_;
};

// sqlite3_close_v2 defers the close until statements still open are finalized.
void close_db(sqlite3* db) {
    if (db) sqlite3_close_v2(db);
}

// Opens and checks a file journal; the error tells whether the file itself is unsound.
struct OpenFailure {
    bool unsound = false;  // not a database, damaged, or from a newer build
    std::string text;
};

// In WAL mode the journal also lives in these two files beside it, so each rename, removal and
// permission change applies to them as well.
constexpr const char* kCompanions[] = {"-wal", "-shm"};
// Example: with five copies moved aside, the two oldest are removed, each with its companions.
constexpr std::size_t kBrokenCopiesKept = 3;

// Order contents with customer names: only the user may read them.
void make_private(const std::string& path) {
    // A failure is ignored: a file whose permissions cannot be changed is still used.
    std::error_code ignored;
    std::filesystem::permissions(
        path_from_utf8(path),
        std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, ignored);
}

void make_files_private(const std::string& path) {
    std::error_code ec;
    if (std::filesystem::exists(path_from_utf8(path), ec)) make_private(path);
    for (const char* suffix : kCompanions)
        if (std::filesystem::exists(path_from_utf8(path + suffix), ec)) make_private(path + suffix);
}

// "<seconds>" or "<seconds>-<n>", the names' ends of the copies moved aside.
std::optional<std::pair<long long, long long>> broken_stamp(std::string_view rest) {
    auto number = [](std::string_view digits) -> std::optional<long long> {
        // At most 18 digits keeps the value below 10^18, so v * 10 + digit cannot overflow a long
        // long.
        if (digits.empty() || digits.size() > 18 ||
            digits.find_first_not_of("0123456789") != std::string_view::npos)
            return std::nullopt;
        long long v = 0;
        for (char c : digits) v = v * 10 + (c - '0');
        return v;
    };
    // Example: "100" gives {100, 0} and "100-2" gives {100, 2}. A companion's rest "100-wal" gives
    // none because "wal" is not digits, so only main copies are counted.
    const auto dash = rest.find('-');
    auto secs = number(rest.substr(0, dash));
    if (!secs) return std::nullopt;
    if (dash == std::string_view::npos) return std::pair{*secs, 0LL};
    auto n = number(rest.substr(dash + 1));
    if (!n) return std::nullopt;
    return std::pair{*secs, *n};
}

// Removes all but the newest copies moved aside.
void keep_newest_broken_copies(const std::string& path) {
    namespace fs = std::filesystem;
    const fs::path file = path_from_utf8(path);
    const std::string prefix = path_to_utf8(file.filename()) + ".broken-";
    std::vector<std::pair<std::pair<long long, long long>, fs::path>> copies;
    std::error_code ec;
    // Only names starting with this journal's file name and ".broken-" are considered; an
    // unreadable folder leaves the list empty and nothing is removed.
    for (const auto& e : fs::directory_iterator(file.parent_path(), ec)) {
        const std::string name = path_to_utf8(e.path().filename());
        if (!name.starts_with(prefix)) continue;
        if (auto stamp = broken_stamp(std::string_view(name).substr(prefix.size())))
            copies.emplace_back(*stamp, e.path());
    }
    // Newest first, by seconds and then by the counter within the same second.
    std::sort(copies.begin(), copies.end(),
              [](const auto& a, const auto& b) { return a.first > b.first; });
    for (std::size_t i = kBrokenCopiesKept; i < copies.size(); ++i) {
        std::error_code ignored;
        fs::remove(copies[i].second, ignored);
        for (const char* suffix : kCompanions) {
            fs::path companion = copies[i].second;
            companion += suffix;
            fs::remove(companion, ignored);
        }
    }
}

void move_aside(const std::string& path, std::vector<std::string>& notes, std::string_view why) {
    // Named after the current second; if that name is taken, a counter is added and raised until a
    // free name is found.
    std::string aside = fmt::format("{}.broken-{}", path, unix_seconds(now_utc()));
    // Two in the same second keep both.
    for (int n = 1; std::filesystem::exists(path_from_utf8(aside)); ++n)
        aside = fmt::format("{}.broken-{}-{}", path, unix_seconds(now_utc()), n);
    std::error_code ec;
    // Only the main file's rename decides success. Companions are renamed with errors ignored, as
    // either may not exist.
    std::filesystem::rename(path_from_utf8(path), path_from_utf8(aside), ec);
    for (const char* suffix : kCompanions) {
        std::error_code ignored;
        std::filesystem::rename(path_from_utf8(path + suffix), path_from_utf8(aside + suffix),
                                ignored);
    }
    // Only a moved copy is made private and trimmed; a file that stayed in place is met again by
    // the second attempt.
    if (!ec) {
        make_files_private(aside);
        keep_newest_broken_copies(path);
    }
    if (ec)
        notes.push_back(
            fmt::format("Job journal {} is unusable ({}) and could not be moved aside: {}", path,
                        why, ec.message()));
    else
        notes.push_back(
            fmt::format("Job journal {} was unusable ({}); kept as {}", path, why, aside));
}

// Runs `sql` (?1 the row's number, ?2 its value) for every row, in the caller's transaction.
template <typename Value>
Status run_each(sqlite3* db, const char* sql,
                const std::vector<std::pair<std::int64_t, Value>>& rows) {
    // One statement serves every row: parameter 2 is bound before 1, an enum as its number, and
    // the statement is reset before the next row.
    Stmt s(db, sql);
    for (const auto& [id, value] : rows) {
        if constexpr (std::is_enum_v<Value>)
            s.bind(2, static_cast<std::int64_t>(value));
        else
            s.bind(2, value);
        // The first failure ends the loop, and the caller's Transaction then rolls back the rows
        // already changed.
        if (auto r = s.bind(1, id).run(); !r) return r;
        s.reset();
    }
    return {};
}

// The same in one transaction of its own.
Status update_each(sqlite3* db, const char* sql,
                   const std::vector<std::pair<std::int64_t, std::string>>& rows) {
    Transaction t(db);
    if (auto b = t.begun(); !b) return b;
    if (auto r = run_each(db, sql, rows); !r) return r;
    return t.commit();
}

}  // namespace

// path_ is the file in use and is cleared while held in memory; file_ keeps the file's name for
// write_back. The two opening times anchor run_now.
JobJournal::JobJournal(sqlite3* db, std::string path)
    : db_(db),
      path_(path),
      file_(std::move(path)),
      opened_wall_(now_utc()),
      opened_steady_(now_steady()) {}

JobJournal::~JobJournal() {
    close_db(db_);
}

// Runs every statement of a ';'-separated text. SQLite's own message is preferred and then freed.
Status JobJournal::exec(const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        last_failure = sqlite3_extended_errcode(db_);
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

Status JobJournal::migrate() {
    auto version = schema_version();
    if (!version) return fail(db_error(db_));
    if (*version > kJournalSchemaVersion)
        return fail(fmt::format("it was written by a newer version (schema {})", *version));
    // Version 0 is a journal made by this open, and load_name then draws a random name instead of
    // hashing the path.
    if (*version == 0) made_now_ = true;
    // Each step commits together with its user_version, so a failed step rolls back alone and the
    // next open resumes from the last finished one. Example: a version 6 journal runs indexes 6 to
    // 8 and ends at version 9.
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

SystemTime JobJournal::run_now() const {
    // The wall time at opening plus the steady time since, so setting the wall clock during the
    // run does not move it. Example: ten seconds after opening it reads opening plus ten seconds,
    // even if the clock was set back an hour meanwhile.
    return opened_wall_ +
           std::chrono::duration_cast<SystemTime::duration>(now_steady() - opened_steady_);
}

SystemTime::duration JobJournal::offset() const {
    // How far the wall clock has moved away from run_now since opening; positive when it was set
    // forward.
    return now_utc() - run_now();
}

std::int64_t JobJournal::stamp(SystemTime wall, SystemTime::duration off) const {
    // Wall times are stored on the run clock by taking the current offset off. Example: wall 5000
    // ms with an offset of 1000 ms is stored as 4000, and unstamp with that offset gives 5000
    // back.
    return to_ms(wall - off);
}

SystemTime JobJournal::unstamp(std::int64_t ms, SystemTime::duration off) const {
    return from_ms(ms) + off;
}

// What a clock set back between two runs left in the future is taken as journaled at the start.
void JobJournal::clamp_times_before_start() {
    // Any row stamped later than this run's opening is pulled back to it. A failed statement
    // returns without commit, so the four updates land together or not at all.
    const std::int64_t start = to_ms(opened_wall_);
    Transaction t(db_);
    if (!t.begun()) return;
    for (const char* sql : {
             "UPDATE jobs SET arrived_ms = ?1 WHERE arrived_ms > ?1",
             "UPDATE jobs SET finished_ms = ?1 WHERE finished_ms > ?1",
             "UPDATE outbox SET created_ms = ?1 WHERE created_ms > ?1",
             "UPDATE outbox SET next_ms = ?1 WHERE next_ms > ?1",
         }) {
        Stmt s(db_, sql);
        if (!s.bind(1, start).run()) return;
    }
    (void)t.commit();
}

int JobJournal::on_busy(void* self, int count) {
    // Returning nonzero makes SQLite retry after each 20 ms pause. count 0 marks the start of a
    // new wait; five seconds into one, a note is added unless busy_noted_ is already set.
    auto* journal = static_cast<JobJournal*>(self);
    // A lock held by another program is waited for as long as it is held: leaving the file
    // would let it and this run disagree about what printed. The wait is real time, whatever
    // clock the journal's durations run on.
    constexpr int kPauseMs = 20;
    const auto now = std::chrono::steady_clock::now();
    if (count == 0) journal->busy_since_ = now;
    if (now - journal->busy_since_ >= std::chrono::seconds(5) && !journal->busy_noted_) {
        journal->busy_noted_ = true;
        journal->notes_.push_back(fmt::format(
            "Job journal {} is locked by another program; its writes wait until it is free",
            journal->file_));
    }
    sqlite3_sleep(kPauseMs);
    return 1;
}

Status JobJournal::apply_connection_settings() {
    // Registered again on each new connection, as write_back opens one. sync_mode_ is set to match
    // the synchronous = FULL below.
    sqlite3_busy_handler(db_, &JobJournal::on_busy, this);
    sync_mode_ = Sync::Wait;
    // A bounded log: after each checkpoint it is cut back to 1 MiB.
    return exec(
        "PRAGMA synchronous = FULL; PRAGMA foreign_keys = ON; PRAGMA journal_size_limit = "
        "1048576; PRAGMA wal_autocheckpoint = 256");
}

void JobJournal::set_sync(Sync sync) {
    if (sync == sync_mode_ || in_memory()) return;
    if (exec(sync == Sync::Wait ? "PRAGMA synchronous = FULL" : "PRAGMA synchronous = NORMAL"))
        sync_mode_ = sync;
}

void JobJournal::begin_attempt() {
    // Cleared at the start of an attempt so lock_was_busy and file_refused see only this attempt's
    // failure.
    last_failure = SQLITE_OK;
}

bool JobJournal::lock_was_busy() const {
    // The 20 ms sleep makes a caller that retries on true pause before its next try.
    const int primary = last_failure & 0xff;
    if (primary != SQLITE_BUSY && primary != SQLITE_LOCKED) return false;
    sqlite3_sleep(20);
    return true;
}

bool JobJournal::file_refused() const {
    // Codes where the file or disk itself refuses, such as a full disk or a read-only file, as
    // opposed to a lock held elsewhere.
    switch (last_failure & 0xff) {
        case SQLITE_FULL:
        case SQLITE_READONLY:
        case SQLITE_IOERR:
        case SQLITE_CANTOPEN:
        case SQLITE_PERM:
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB:
            return true;
        default:
            return false;
    }
}

std::unique_ptr<JobJournal> JobJournal::open_in_memory() {
    // A journal made here has no file name, so write_back never moves it to disk. If its schema
    // cannot be made, no journal is given.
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
    // One attempt creates the folder if needed, opens the file, sets WAL and the connection
    // settings, checks integrity and schema, migrates, proves a write, loads the name and clamps
    // times. Its failure says whether the file itself is unsound.
    auto try_open = [&](std::unique_ptr<JobJournal>& out) -> std::optional<OpenFailure> {
        namespace fs = std::filesystem;
        std::error_code ec;
        const fs::path folder = path_from_utf8(path).parent_path();
        if (!folder.empty() && !fs::exists(folder, ec)) {
            fs::create_directories(folder, ec);
            // A folder made here is restricted to its owner; an existing folder is left as it is.
            if (!ec) fs::permissions(folder, fs::perms::owner_all, ec);
        }
        sqlite3* db = nullptr;
        int rc =
            sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
        if (rc != SQLITE_OK) {
            OpenFailure f{false, db_error(db)};
            close_db(db);
            return f;
        }
        // Before anything is written; the log and index files take the file's mode.
        make_files_private(path);
        std::unique_ptr<JobJournal> journal(new JobJournal(db, path));
        sqlite3_busy_handler(db, &JobJournal::on_busy, journal.get());
        auto unsound_code = [&] {
            int code = sqlite3_errcode(db);
            return code == SQLITE_NOTADB || code == SQLITE_CORRUPT;
        };
        // Opening succeeds even for a file that is no database; the first statement is where that
        // shows, and unsound_code tells it from other errors.
        if (auto r = journal->exec("PRAGMA journal_mode = WAL"); !r)
            return OpenFailure{unsound_code(), r.error()};
        if (auto r = journal->apply_connection_settings(); !r)
            return OpenFailure{unsound_code(), r.error()};
        {
            // quick_check gives the single row "ok" for a sound file. Any other first row, or
            // none, is taken as damage.
            Stmt check(db, "PRAGMA quick_check");
            auto row = check.step();
            if (!row) return OpenFailure{unsound_code(), row.error()};
            if (!*row || check.text(0) != "ok")
                return OpenFailure{true, *row ? check.text(0) : "no integrity answer"};
        }
        auto version = journal->schema_version();
        // A newer schema counts as unsound here so the file is moved aside. migrate would refuse
        // it too, but unsound_code would not mark it.
        if (version && *version > kJournalSchemaVersion)
            return OpenFailure{
                true, fmt::format("it was written by a newer version (schema {})", *version)};
        if (auto r = journal->migrate(); !r) return OpenFailure{unsound_code(), r.error()};
        // A write proves the folder and the file take changes (a read-only file opens fine).
        if (auto r = journal->exec("BEGIN IMMEDIATE; COMMIT"); !r)
            return OpenFailure{false, r.error()};
        if (auto r = journal->load_name(); !r) return OpenFailure{unsound_code(), r.error()};
        // After migrate, so every column it updates exists.
        journal->clamp_times_before_start();
        make_files_private(path);
        out = std::move(journal);
        return std::nullopt;
    };

    std::unique_ptr<JobJournal> journal;
    auto failure = try_open(journal);
    // Only an unsound file is moved aside, and only once; a second failure of any kind ends in
    // memory.
    if (failure && failure->unsound) {
        move_aside(path, notes, failure->text);
        failure = try_open(journal);
    }
    if (!failure) return journal;
    notes.push_back(fmt::format(
        "Job journal {} cannot be used ({}): jobs are kept in memory only until the agent stops",
        path, failure->text));
    // With no file name this journal stays in memory for the rest of the run.
    return open_in_memory();
}

Result<std::vector<JobJournal::Admitted>> JobJournal::admit(const nlohmann::json& jobs,
                                                            SystemTime now) {
    // All jobs of one pull are admitted in one transaction that waits for the disk, so a crash
    // keeps either all of them or none.
    std::lock_guard lock(mutex_);
    const auto off = offset();
    return write(Sync::Wait, [&]() -> Result<std::vector<JobJournal::Admitted>> {
        Transaction t(db_);
        if (auto b = t.begun(); !b) return fail(b.error());
        std::vector<Admitted> out;
        for (const auto& job : jobs) {
            // A null id names no job: each such job pulled is a job of its own.
            const nlohmann::json* id = id_of(job);
            if (id && id->is_null()) id = nullptr;
            if (id) {
                // Jobs are matched by the compact text of their id. Id 7 and id "7" are different
                // jobs, since "7" and "\"7\"" differ.
                const std::string key = compact_json_text(*id);
                Stmt find(db_, "SELECT seq, finished_ms IS NOT NULL FROM jobs WHERE id_key = ?1");
                find.bind(1, key);
                auto row = find.step();
                if (!row) return fail(row.error());
                // An id already journaled is not stored again; the answer says whether its job has
                // finished and gives its seq.
                if (*row) {
                    out.push_back(
                        {find.integer(1) ? Admission::AlreadyFinished : Admission::AlreadyPending,
                         find.integer(0)});
                    continue;
                }
            }
            Stmt insert(db_, "INSERT INTO jobs(id_key, job, arrived_ms) VALUES(?1, ?2, ?3)");
            // Null id_keys never collide in the UNIQUE column, since SQLite lets it hold any
            // number of nulls.
            if (id)
                insert.bind(1, compact_json_text(*id));
            else
                insert.bind_null(1);
            insert.bind(2, compact_json_text(job)).bind(3, stamp(now, off));
            if (auto r = insert.run(); !r) return fail(r.error());
            // The new row's seq.
            out.push_back({Admission::New, sqlite3_last_insert_rowid(db_)});
        }
        if (auto c = t.commit(); !c) return fail(c.error());
        return out;
    });
}

namespace {

// Reads four columns from `first`: seq, job text, id_key and arrived_ms. The arrival time gets the
// current offset back.
JournalJob job_from(const Stmt& s, int first, SystemTime::duration off) {
    JournalJob j;
    j.seq = s.integer(first);
    j.job = parse_or_null(s.text(first + 1));
    // An `id` member, null included, gets status reports; only a real id is the job's key.
    j.has_id = id_of(j.job) != nullptr;
    // A job without a key is named after its seq, e.g. "local:12".
    j.key = s.is_null(first + 2) ? fmt::format("local:{}", j.seq) : s.text(first + 2);
    j.arrived = from_ms(s.integer(first + 3)) + off;
    return j;
}

}  // namespace

bool JobJournal::has_work(SystemTime now) {
    // Anything pending counts: an unrouted job, an open delivery (states 0 and 1) or a report due
    // by now.
    std::lock_guard lock(mutex_);
    write_back();
    Stmt s(db_,
           "SELECT EXISTS(SELECT 1 FROM jobs WHERE routed = 0) OR EXISTS(SELECT 1 FROM deliveries "
           "WHERE state IN (0, 1)) OR EXISTS(SELECT 1 FROM outbox WHERE next_ms <= ?1)");
    auto row = s.bind(1, stamp(now, offset())).step();
    // A failed query counts as work, so a read error makes the caller look again instead of going
    // idle.
    return !row || (*row && s.integer(0) != 0);
}

std::vector<JournalJob> JobJournal::unrouted_jobs() {
    std::lock_guard lock(mutex_);
    write_back();
    const auto off = offset();
    std::vector<JournalJob> out;
    Stmt s(db_,
           "SELECT seq, job, id_key, arrived_ms, route_reason FROM jobs WHERE routed = 0 "
           "ORDER BY seq");
    while (true) {
        auto row = s.step();
        // A failed step ends the list with the rows read so far.
        if (!row || !*row) break;
        out.push_back(job_from(s, 0, off));
        out.back().routing_reason = s.text(4);
    }
    return out;
}

Status JobJournal::set_routing_reason(std::int64_t job, std::string_view reason) {
    return set_routing_reasons({{job, std::string(reason)}});
}

Status JobJournal::set_routing_reasons(const Reasons& reasons) {
    // An empty list writes nothing.
    if (reasons.empty()) return {};
    std::lock_guard lock(mutex_);
    return write(Sync::Later, [&]() -> Status {
        // Changing only a reason does not wait for the disk.
        return update_each(db_, "UPDATE jobs SET route_reason = ?2 WHERE seq = ?1", reasons);
    });
}

Status JobJournal::route_all(const Routes& routes) {
    // Each job gets one waiting delivery per printer and is marked routed with its reason cleared,
    // all in one transaction.
    std::lock_guard lock(mutex_);
    return write(Sync::Later, [&]() -> Status {
        Transaction t(db_);
        if (auto b = t.begun(); !b) return b;
        Stmt insert(db_, "INSERT INTO deliveries(job, printer, state) VALUES(?1, ?2, ?3)");
        Stmt routed(db_, "UPDATE jobs SET routed = 1, route_reason = '' WHERE seq = ?1");
        for (const auto& [job, printers] : routes) {
            for (const auto& printer : printers) {
                insert.bind(1, job).bind(2, printer);
                insert.bind(3, static_cast<std::int64_t>(DeliveryState::Waiting));
                if (auto r = insert.run(); !r) return r;
                insert.reset();
            }
            if (auto r = routed.bind(1, job).run(); !r) return r;
            routed.reset();
        }
        return t.commit();
    });
}

Status JobJournal::skip(std::int64_t job, std::string_view reason) {
    // A skipped job counts as finished at its arrival time, so pruning judges it by its age since
    // arriving.
    std::lock_guard lock(mutex_);
    return write(Sync::Later, [&]() -> Status {
        Stmt s(db_,
               "UPDATE jobs SET routed = 2, route_reason = ?2, finished_ms = arrived_ms WHERE seq "
               "= ?1");
        return s.bind(1, job).bind(2, reason).run();
    });
}

std::vector<JournalDelivery> JobJournal::open_deliveries() {
    std::lock_guard lock(mutex_);
    write_back();
    const auto off = offset();
    std::vector<JournalDelivery> out;
    // Only open deliveries, ordered by job and then delivery, each joined to its job. The job's
    // columns start at 6, and the delivery's later ones at 10.
    Stmt s(db_,
           "SELECT d.id, d.printer, d.state, d.spool_job, d.reason, d.spool_seen, j.seq, j.job, "
           "j.id_key, j.arrived_ms, d.own_cancel, d.heard, d.generation FROM deliveries d JOIN "
           "jobs j ON j.seq = d.job WHERE d.state IN (0, 1) ORDER BY j.seq, d.id");
    while (true) {
        auto row = s.step();
        if (!row || !*row) break;
        JournalDelivery d;
        d.id = s.integer(0);
        d.printer = s.text(1);
        d.state = static_cast<DeliveryState>(s.integer(2));
        // A null spool_job leaves the field unset.
        if (!s.is_null(3)) d.spool_job = static_cast<int>(s.integer(3));
        d.reason = s.text(4);
        d.seen = static_cast<SpoolSeen>(s.integer(5));
        d.job = job_from(s, 6, off);
        d.cancel = static_cast<OwnCancel>(s.integer(10));
        d.heard = static_cast<SpoolHeard>(s.integer(11));
        d.generation = s.integer(12);
        out.push_back(std::move(d));
    }
    return out;
}

Status JobJournal::set_printing(std::int64_t delivery, int spool_job, SpoolGeneration generation) {
    std::lock_guard lock(mutex_);
    // Waits for the disk: the document goes out only once a crash can no longer lose the id.
    return write(Sync::Wait, [&]() -> Status {
        // A waiting or already printing delivery takes the new spooler job: spool_seen becomes 1,
        // and heard and own_cancel are cleared.
        Stmt s(db_,
               "UPDATE deliveries SET state = 1, spool_job = ?2, generation = ?3, spool_seen = 1, "
               "heard = 0, own_cancel = 0 WHERE id = ?1 AND state IN (0, 1)");
        s.bind(1, delivery).bind(2, static_cast<std::int64_t>(spool_job)).bind(3, generation);
        if (auto r = s.run(); !r) return r;
        // A delivery that ended meanwhile must not send its document.
        if (sqlite3_changes(db_) == 0)
            return fail(fmt::format("delivery {} is no longer open", delivery));
        return {};
    });
}

Status JobJournal::record_heard(const std::vector<Heard>& heard) {
    // An empty list writes nothing.
    if (heard.empty()) return {};
    std::lock_guard lock(mutex_);
    return write(Sync::Wait, [&]() -> Status {
        Transaction t(db_);
        if (auto b = t.begun(); !b) return b;
        for (const Heard& h : heard) {
            // A note applies only while the delivery is still printing that same spooler job; one
            // that has moved on is left unchanged, without an error.
            Stmt s(db_,
                   "UPDATE deliveries SET heard = ?3 WHERE id = ?1 AND state = 1 AND spool_job = "
                   "?2");
            s.bind(1, h.delivery).bind(2, static_cast<std::int64_t>(h.spool_job));
            s.bind(3, static_cast<std::int64_t>(h.heard));
            if (auto r = s.run(); !r) return r;
        }
        return t.commit();
    });
}

SpoolGeneration JobJournal::spool_generation() {
    std::lock_guard lock(mutex_);
    write_back();
    Stmt s(db_, "SELECT generation FROM identity WHERE id = 1");
    auto row = s.step();
    // A failed read or a missing identity gives generation 0.
    if (!row || !*row) return 0;
    return s.integer(0);
}

Result<SpoolGeneration> JobJournal::begin_generation(SpoolGeneration seen) {
    std::lock_guard lock(mutex_);
    return write(Sync::Wait, [&]() -> Result<SpoolGeneration> {
        // Raised only while the stored generation is still `seen`, and the stored value is read
        // back either way. Example: seen 3 with 3 stored gives 4; if 4 was already stored, 4 comes
        // back unchanged.
        Stmt bump(db_, "UPDATE identity SET generation = ?1 + 1 WHERE id = 1 AND generation = ?1");
        if (auto r = bump.bind(1, seen).run(); !r) return fail(r.error());
        Stmt read(db_, "SELECT generation FROM identity WHERE id = 1");
        auto row = read.step();
        if (!row) return fail(row.error());
        if (!*row) return fail("the journal has no identity");
        return read.integer(0);
    });
}

Status JobJournal::set_own_cancel(std::int64_t delivery, OwnCancel why) {
    std::lock_guard lock(mutex_);
    // Waits for the disk: after a crash the job's end must still read as the agent's own.
    return write(Sync::Wait, [&]() -> Status {
        Stmt s(db_, "UPDATE deliveries SET own_cancel = ?2 WHERE id = ?1 AND state = 1");
        if (auto r = s.bind(1, delivery).bind(2, static_cast<std::int64_t>(why)).run(); !r)
            return r;
        // A cancel nothing holds the purpose of would read as someone else's.
        if (sqlite3_changes(db_) == 0)
            return fail(fmt::format("delivery {} is not printing", delivery));
        return {};
    });
}

std::optional<int> JobJournal::highest_spool_job(SpoolGeneration generation) {
    std::lock_guard lock(mutex_);
    // The largest spooler job id among printing deliveries of that generation. There is none when
    // no such delivery exists or the read fails.
    Stmt s(db_, "SELECT MAX(spool_job) FROM deliveries WHERE state = 1 AND generation = ?1");
    auto row = s.bind(1, generation).step();
    if (!row || !*row || s.is_null(0)) return std::nullopt;
    return static_cast<int>(s.integer(0));
}

Status JobJournal::load_name() {
    // Named once. A new journal draws its name, so two tills made from one disk image never
    // share one. A journal of an earlier release keeps the name its subscriptions are marked
    // with, the one made after the path where it was made.
    std::uint64_t name = 14695981039346656037ULL;  // FNV-1a
    // A new journal's name is eight random bytes, which overwrite the hash's starting value
    // entirely.
    if (made_now_) {
        if (auto r =
                platform::fill_random_bytes(reinterpret_cast<unsigned char*>(&name), sizeof name);
            !r)
            return r;
    } else {
        // An older journal hashes its path's bytes, so the same path always yields the same name.
        for (unsigned char c : path_) {
            name ^= c;
            name *= 1099511628211ULL;
        }
    }
    // Only an empty name is replaced, so a journal keeps the name it was first given, wherever its
    // file moves.
    Stmt give(db_, "UPDATE identity SET name = ?1 WHERE id = 1 AND name = ''");
    // Sixteen lower-case hex digits.
    if (auto r = give.bind(1, fmt::format("{:016x}", name)).run(); !r) return r;
    Stmt read(db_, "SELECT name FROM identity WHERE id = 1");
    auto row = read.step();
    if (!row) return fail(row.error());
    if (!*row) return fail("the journal has no name");
    name_ = read.text(0);
    return {};
}

namespace {

// The kind column and the stored copy keep the numbers of earlier versions: 0 for "done", 1 for
// any "failed" report (2, an older version's timeout report, is one of those).
std::int64_t stored_kind(const nlohmann::json& update) {
    // Only an object with status "done" is 0; every other body is stored as 1.
    return update.is_object() && update.value("status", "") == "done" ? 0 : 1;
}

std::string report_text(const OutboxReport& r) {
    // The copy kept on the delivery or job, from which resend_last_reports reads "update" back.
    return compact_json_text(nlohmann::json{{"kind", stored_kind(r.update)}, {"update", r.update}});
}

Status queue_report(sqlite3* db, std::int64_t job, const OutboxReport& r, std::int64_t now) {
    Stmt s(db,
           "INSERT INTO outbox(job, kind, body, created_ms, next_ms) VALUES(?1, ?2, ?3, ?4, ?4)");
    // next_ms starts at the creation time, so a new report is due at once.
    s.bind(1, job).bind(2, stored_kind(r.update)).bind(3, compact_json_text(r.update));
    s.bind(4, now);
    return s.run();
}

// Runs the statement with the report as its parameter `slot` (or null) and queues the report;
// gives the report's outbox number, 0 without one.
Result<std::int64_t> store_with_report(sqlite3* db, Stmt& s, int slot, std::int64_t job,
                                       const std::optional<OutboxReport>& report,
                                       std::int64_t now) {
    if (report)
        s.bind(slot, report_text(*report));
    else
        s.bind_null(slot);
    if (auto r = s.run(); !r) return fail(r.error());
    if (!report) return 0;
    if (auto r = queue_report(db, job, *report, now); !r) return fail(r.error());
    return sqlite3_last_insert_rowid(db);
}

// Marks the job finished once none of its deliveries is open.
Status settle_job(sqlite3* db, std::int64_t job, std::int64_t now) {
    // Only a routed job is settled, and only once none of its deliveries is waiting or printing.
    // The last delivery to end sets the finish time.
    Stmt s(db,
           "UPDATE jobs SET finished_ms = ?2 WHERE seq = ?1 AND routed = 1 AND NOT EXISTS "
           "(SELECT 1 FROM deliveries WHERE job = ?1 AND state IN (0, 1))");
    return s.bind(1, job).bind(2, now).run();
}

}  // namespace

namespace {

// Ends an open delivery and queues its report; gives the report's outbox number (0 without one),
// or none when the delivery had ended already (a second end changes nothing).
Result<std::optional<std::int64_t>> end_delivery(sqlite3* db, const JobJournal::Settlement::End& e,
                                                 std::int64_t now) {
    std::int64_t job = 0;
    {
        // A missing delivery fails the whole round. One already ended answers none, and the caller
        // lists it as refused.
        Stmt find(db, "SELECT job, state IN (0, 1) FROM deliveries WHERE id = ?1");
        auto row = find.bind(1, e.delivery).step();
        if (!row) return fail(row.error());
        if (!*row) return fail(fmt::format("no delivery {}", e.delivery));
        if (find.integer(1) == 0) return std::optional<std::int64_t>{};
        job = find.integer(0);
    }
    Stmt s(db,
           "UPDATE deliveries SET state = ?2, reason = ?3, report = ?4, pulse = ?5, pulse_ms = ?6 "
           "WHERE id = ?1");
    s.bind(1, e.delivery).bind(2, static_cast<std::int64_t>(e.state)).bind(3, e.reason);
    // An owed pulse records when it became owed; otherwise both columns are cleared.
    if (e.pulse)
        s.bind(5, std::int64_t{*e.pulse}).bind(6, now);
    else
        s.bind_null(5).bind_null(6);
    auto queued = store_with_report(db, s, 4, job, e.report, now);
    if (!queued) return fail(queued.error());
    if (auto r = settle_job(db, job, now); !r) return fail(r.error());
    return std::optional<std::int64_t>{*queued};
}

Status store_place(sqlite3* db, const std::optional<SpoolEventPlace>& place) {
    // No place deletes the stored one. Otherwise the single row, held to id 1 by its CHECK, is
    // inserted or overwritten.
    if (!place) return Stmt(db, "DELETE FROM spool_events").run();
    Stmt s(db,
           "INSERT INTO spool_events(id, subscription, sequence, event, job, job_name, time, "
           "completed_only, lease_ends, lease_ends_spooler, generation) VALUES(1, ?1, ?2, ?3, ?4, "
           "?5, ?6, ?7, ?8, ?9, ?10) ON CONFLICT(id) DO UPDATE SET subscription = ?1, sequence = "
           "?2, event = ?3, job = ?4, job_name = ?5, time = ?6, completed_only = ?7, lease_ends = "
           "?8, lease_ends_spooler = ?9, generation = ?10");
    s.bind(1, static_cast<std::int64_t>(place->subscription))
        .bind(2, static_cast<std::int64_t>(place->last.sequence))
        .bind(3, place->last.event)
        .bind(4, static_cast<std::int64_t>(place->last.job_id))
        .bind(5, place->last.job_name)
        .bind(6, place->last.time)
        .bind(7, static_cast<std::int64_t>(place->kind))
        .bind(8, place->lease_ends)
        .bind(9, place->lease_ends_spooler)
        .bind(10, place->generation);
    return s.run();
}

}  // namespace

Result<JobJournal::Settled> JobJournal::settle(const Settlement& round, SystemTime wall) {
    // An empty round writes nothing.
    if (round.empty()) return Settled{};
    std::lock_guard lock(mutex_);
    const std::int64_t now = stamp(wall, offset());
    // Back to waiting loses the spooler's job id, an end or a place lets a report, a pulse or
    // the forgetting of a notification follow, and what was seen of a job must outlast the
    // spooler's memory of it: each waits for the disk.
    return write(Sync::Wait, [&]() -> Result<Settled> {
        Settled out;
        Transaction t(db_);
        if (auto b = t.begun(); !b) return fail(b.error());
        // Within the one transaction: ends first, then returns to waiting, seen marks, kept
        // generations and the place.
        for (const auto& e : round.ends) {
            auto ended = end_delivery(db_, e, now);
            if (!ended) return fail(ended.error());
            if (!*ended) {
                // A delivery that had already ended is refused, not an error, so a repeated end
                // changes nothing.
                out.refused.push_back(e.delivery);
                continue;
            }
            out.ended.push_back(e.delivery);
            // Only ends that queued a report add its outbox number.
            if (**ended != 0) out.reports.push_back(**ended);
        }
        // Only an open delivery goes back to waiting, and its spooler job and every mark of it are
        // forgotten.
        const Status waiting = run_each(
            db_,
            "UPDATE deliveries SET state = 0, spool_job = NULL, spool_seen = 0, heard = 0, "
            "own_cancel = 0, reason = ?2 WHERE id = ?1 AND state IN (0, 1)",
            round.waiting);
        if (!waiting) return fail(waiting.error());
        const Status seen = run_each(
            db_, "UPDATE deliveries SET spool_seen = ?2 WHERE id = ?1 AND state = 1", round.seen);
        if (!seen) return fail(seen.error());
        for (const auto& [delivery, generation] : round.kept) {
            // A generation only rises; a value not above the stored one changes nothing.
            Stmt k(db_,
                   "UPDATE deliveries SET generation = ?2 WHERE id = ?1 AND state = 1 AND "
                   "generation < ?2");
            if (auto r = k.bind(1, delivery).bind(2, generation).run(); !r) return fail(r.error());
        }
        // The stored place is left alone when the round carries none.
        if (round.place)
            if (auto r = store_place(db_, *round.place); !r) return fail(r.error());
        if (auto r = t.commit(); !r) return fail(r.error());
        return out;
    });
}

Result<std::int64_t> JobJournal::expire_unrouted(std::int64_t job, std::string_view reason,
                                                 const std::optional<OutboxReport>& report,
                                                 SystemTime wall) {
    std::lock_guard lock(mutex_);
    const std::int64_t now = stamp(wall, offset());
    return write(Sync::Later, [&]() -> Result<std::int64_t> {
        Transaction t(db_);
        if (auto b = t.begun(); !b) return fail(b.error());
        // The job is marked expired and finished now, and it keeps the report's copy.
        Stmt s(db_,
               "UPDATE jobs SET routed = 3, route_reason = ?2, finished_ms = ?3, report = ?4 "
               "WHERE seq = ?1");
        s.bind(1, job).bind(2, reason).bind(3, now);
        auto queued = store_with_report(db_, s, 4, job, report, now);
        // The outbox number, or 0 without a report.
        if (!queued) return queued;
        if (auto r = t.commit(); !r) return fail(r.error());
        return *queued;
    });
}

Status JobJournal::resend_last_reports(std::int64_t job, SystemTime wall) {
    std::lock_guard lock(mutex_);
    const std::int64_t now = stamp(wall, offset());
    return write(Sync::Later, [&]() -> Status {
        Transaction t(db_);
        if (auto b = t.begun(); !b) return b;
        // Reports still queued go out anyway; only acknowledged ones are queued again.
        Stmt queued(db_, "SELECT 1 FROM outbox WHERE job = ?1");
        auto row = queued.bind(1, job).step();
        if (!row) return fail(row.error());
        // With none queued, each last report kept on the job's deliveries and on the job itself is
        // queued anew. A stored copy that does not parse as an object is skipped.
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
                if (!last.is_object()) continue;
                OutboxReport report;
                // A copy without "update" queues an empty object, which stored_kind counts as a
                // failure report.
                report.update = last.value("update", nlohmann::json::object());
                if (auto q = queue_report(db_, job, report, now); !q) return q;
            }
        } else {
            // Reports still queued are made due now instead of waiting out their retry time.
            Stmt s(db_, "UPDATE outbox SET next_ms = ?2 WHERE job = ?1");
            if (auto r = s.bind(1, job).bind(2, now).run(); !r) return r;
        }
        return t.commit();
    });
}

std::vector<OutboxReport> JobJournal::due_reports(SystemTime now) {
    std::lock_guard lock(mutex_);
    write_back();
    const auto off = offset();
    std::vector<OutboxReport> out;
    // Ordered by outbox number, so reports go out in the order they were queued.
    Stmt s(db_,
           "SELECT o.id, o.job, o.body, o.created_ms, o.attempts, j.job FROM outbox o "
           "JOIN jobs j ON j.seq = o.job WHERE o.next_ms <= ?1 ORDER BY o.id");
    s.bind(1, stamp(now, off));
    while (true) {
        auto row = s.step();
        if (!row || !*row) break;
        OutboxReport r;
        r.id = s.integer(0);
        r.job = s.integer(1);
        r.update = parse_or_null(s.text(2));
        r.created = unstamp(s.integer(3), off);
        r.attempts = static_cast<int>(s.integer(4));
        const nlohmann::json job = parse_or_null(s.text(5));
        const nlohmann::json* id = id_of(job);
        // A job without an id member gets a null job_id.
        r.job_id = id ? *id : nlohmann::json(nullptr);
        out.push_back(std::move(r));
    }
    return out;
}

bool JobJournal::degrade(std::string_view why) {
    // Already in memory: nothing to do.
    if (in_memory()) return false;
    sqlite3* memory = nullptr;
    if (sqlite3_open(":memory:", &memory) != SQLITE_OK) {
        close_db(memory);
        return false;
    }
    // What the file holds so far comes along, so nothing already pulled is forgotten.
    sqlite3_backup* copy = sqlite3_backup_init(memory, "main", db_, "main");
    // The whole file is copied in one step. If it cannot be, the journal stays on the file and
    // false tells the caller.
    const bool copied = copy && sqlite3_backup_step(copy, -1) == SQLITE_DONE;
    sqlite3_backup_finish(copy);
    if (!copied) {
        close_db(memory);
        return false;
    }
    notes_.push_back(fmt::format(
        "Job journal {} cannot be written ({}): jobs are kept in memory until it can be written "
        "again",
        path_, why));
    close_db(db_);
    db_ = memory;
    // path_ is cleared, while file_ keeps the name that write_back returns to.
    path_.clear();
    // Nothing in memory needs flushing.
    unsynced_ = false;
    exec("PRAGMA foreign_keys = ON");
    // The first try to return to the file comes one second later at the soonest.
    next_write_back_ = now_steady() + std::chrono::seconds(1);
    return true;
}

// The memory state replaces the file's once the file takes writes again, so a restart
// neither prints again what printed meanwhile nor forgets what was pulled.
void JobJournal::write_back() {
    // Tried at most once a second, and only for a journal that has a file to return to.
    if (!in_memory() || file_.empty() || now_steady() < next_write_back_) return;
    next_write_back_ = now_steady() + std::chrono::seconds(1);
    sqlite3* file = nullptr;
    // Without SQLITE_OPEN_CREATE, a file removed meanwhile is not made again, and the journal
    // stays in memory.
    if (sqlite3_open_v2(file_.c_str(), &file, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        close_db(file);
        return;
    }
    sqlite3_busy_handler(file, &JobJournal::on_busy, this);
    sqlite3_backup* copy = sqlite3_backup_init(file, "main", db_, "main");
    const bool copied = copy && sqlite3_backup_step(copy, -1) == SQLITE_DONE;
    // The copy counts only if finishing it succeeds too. Otherwise memory stays in use, and the
    // next try comes a second later.
    const bool finished = sqlite3_backup_finish(copy) == SQLITE_OK;
    if (!copied || !finished) {
        close_db(file);
        return;
    }
    // The file becomes the connection in use. It takes the usual settings again, and its log is
    // folded in and truncated before the note.
    close_db(db_);
    db_ = file;
    path_ = file_;
    make_files_private(path_);
    (void)apply_connection_settings();
    (void)exec("PRAGMA wal_checkpoint(TRUNCATE)");
    notes_.push_back(fmt::format(
        "Job journal {} can be written again: what was kept in memory is back in the file", path_));
}

std::vector<std::string> JobJournal::take_notes() {
    std::lock_guard lock(mutex_);
    // Hands over the notes gathered so far and leaves none behind.
    return std::exchange(notes_, {});
}

Status JobJournal::reports_acknowledged(const std::vector<std::int64_t>& reports) {
    // An empty list writes nothing; an id already deleted simply matches no row.
    if (reports.empty()) return {};
    std::lock_guard lock(mutex_);
    return write(Sync::Later, [&]() -> Status {
        Transaction t(db_);
        if (auto b = t.begun(); !b) return b;
        Stmt s(db_, "DELETE FROM outbox WHERE id = ?1");
        for (std::int64_t report : reports) {
            if (auto r = s.bind(1, report).run(); !r) return r;
            s.reset();
        }
        return t.commit();
    });
}

Status JobJournal::report_failed(std::int64_t report, SystemTime next_try) {
    std::lock_guard lock(mutex_);
    // The next try is stored on the run clock, like every other time.
    const std::int64_t next = stamp(next_try, offset());
    return write(Sync::Later, [&]() -> Status {
        // Counts the attempt and moves the report's due time.
        Stmt s(db_, "UPDATE outbox SET attempts = attempts + 1, next_ms = ?2 WHERE id = ?1");
        return s.bind(1, report).bind(2, next).run();
    });
}

Status JobJournal::drop_report(std::int64_t report) {
    std::lock_guard lock(mutex_);
    return write(Sync::Later, [&]() -> Status {
        Stmt s(db_, "DELETE FROM outbox WHERE id = ?1");
        return s.bind(1, report).run();
    });
}

Status JobJournal::prune(SystemTime finished_before) {
    for (;;) {
        // Batches of 500 jobs, each its own write, until one removes none.
        auto removed = prune_step(finished_before, 500);
        if (!removed) return fail(removed.error());
        if (*removed == 0) return {};
    }
}

Result<int> JobJournal::prune_step(SystemTime finished_before, int max_jobs) {
    std::lock_guard lock(mutex_);
    const std::int64_t before = stamp(finished_before, offset());
    return write(Sync::Later, [&]() -> Result<int> {
        // Only finished jobs older than the bound with no report still queued are removed; an
        // unfinished job's null finish time never compares lower. Their deliveries go with them
        // through the cascade.
        Stmt s(db_,
               "DELETE FROM jobs WHERE seq IN (SELECT seq FROM jobs WHERE finished_ms < ?1 AND "
               "NOT EXISTS (SELECT 1 FROM outbox WHERE outbox.job = jobs.seq) LIMIT ?2)");
        if (auto r = s.bind(1, before).bind(2, static_cast<std::int64_t>(max_jobs)).run(); !r)
            return fail(r.error());
        // sqlite3_changes counts the jobs deleted, not the rows the cascade removed.
        return sqlite3_changes(db_);
    });
}

std::optional<SpoolEventPlace> JobJournal::spool_event_place() {
    std::lock_guard lock(mutex_);
    write_back();
    Stmt s(db_,
           "SELECT subscription, sequence, event, job, job_name, time, completed_only, lease_ends, "
           "lease_ends_spooler, generation FROM spool_events WHERE id = 1");
    auto row = s.step();
    if (!row || !*row) return std::nullopt;
    SpoolEventPlace place;
    place.subscription = static_cast<int>(s.integer(0));
    place.last.sequence = static_cast<int>(s.integer(1));
    place.last.event = s.text(2);
    place.last.job_id = static_cast<int>(s.integer(3));
    place.last.job_name = s.text(4);
    place.last.time = s.integer(5);
    // A stored number outside the kinds is held to the range: below 0 reads as 0, and above the
    // last reads as CompletionsAndStarts.
    place.kind = static_cast<SubscriptionKind>(std::clamp<std::int64_t>(
        s.integer(6), 0, static_cast<int>(SubscriptionKind::CompletionsAndStarts)));
    // A null lease end stays unknown.
    if (!s.is_null(7)) place.lease_ends = s.integer(7);
    if (!s.is_null(8)) place.lease_ends_spooler = s.integer(8);
    place.generation = s.integer(9);
    return place;
}

std::vector<JobJournal::OwedPulse> JobJournal::owed_pulses() {
    std::lock_guard lock(mutex_);
    write_back();
    std::vector<OwedPulse> out;
    // Now on the run clock, the same clock pulse_ms was stamped on.
    const std::int64_t now = to_ms(run_now());
    Stmt s(db_,
           "SELECT d.id, d.printer, d.pulse, d.pulse_ms, j.seq, j.id_key FROM deliveries d JOIN "
           "jobs j ON j.seq = d.job WHERE d.pulse IS NOT NULL ORDER BY d.id");
    while (true) {
        auto row = s.step();
        if (!row || !*row) break;
        // Any nonzero pin reads as true.
        OwedPulse p{s.integer(0), s.text(1), s.integer(2) != 0, {}, std::nullopt};
        // Example: stamped at 4000 ms with now at 9000 ms gives an age of five seconds. A pulse
        // owed by an earlier release has no age.
        if (!s.is_null(3)) p.age = std::chrono::milliseconds(now - s.integer(3));
        // Named as job_from names it: "local:<seq>" for a job without a key.
        p.job = s.is_null(5) ? fmt::format("local:{}", s.integer(4)) : s.text(5);
        out.push_back(std::move(p));
    }
    return out;
}

Status JobJournal::pulse_settled(std::int64_t delivery) {
    std::lock_guard lock(mutex_);
    // A crash before the disk has it opens the drawer once more (within the bound a pulse is
    // sent in at all), never not at all.
    return write(Sync::Later, [&]() -> Status {
        Stmt s(db_, "UPDATE deliveries SET pulse = NULL, pulse_ms = NULL WHERE id = ?1");
        return s.bind(1, delivery).run();
    });
}

Status JobJournal::checkpoint() {
    std::lock_guard lock(mutex_);
    // A memory journal has no log to fold in.
    if (in_memory()) return {};
    return exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

Status JobJournal::sync() {
    std::lock_guard lock(mutex_);
    return sync_locked();
}

Status JobJournal::sync_locked() {
    // unsynced_ marks commits made since the last wait for the disk; with none, nothing is done.
    if (!unsynced_ || in_memory()) return {};
    // The commits since the last wait are all in the log: one flush makes them durable.
    sqlite3_file* log = nullptr;
    // Asks SQLite for its handle on the log file and flushes that handle directly.
    if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_JOURNAL_POINTER, &log) == SQLITE_OK && log &&
        log->pMethods) {
        if (log->pMethods->xSync(log, SQLITE_SYNC_NORMAL) != SQLITE_OK)
            return fail(fmt::format("the journal's log could not be written to disk"));
    } else {
        // Without that handle, the connection switches to waiting for the disk and commits an
        // unchanged user_version; under synchronous = FULL, that commit flushes the log.
        set_sync(Sync::Wait);
        const std::string rewrite =
            fmt::format("BEGIN IMMEDIATE; PRAGMA user_version = {}; COMMIT", kJournalSchemaVersion);
        if (auto r = exec(rewrite.c_str()); !r) return r;
    }
    unsynced_ = false;
    return {};
}

}  // namespace kp
