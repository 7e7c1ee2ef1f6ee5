/*
 * Runs one poll. It pulls the job array from the service and commits any jobs to the journal
 * before printing. It then reads the settings and lets the journal run route, print and report.
 * Last, it picks the reply: the pull's own reply or a summary of the tally. A process-wide mutex
 * lets one poll run at a time. The settings dump is printed only when the file's path or text
 * differs from the last one shown, with the secret fields masked. Every reply carries a status and
 * an RFC 3339 UTC timestamp.
 */
#include "service/poll.hpp"

#include <fmt/format.h>
#include <mutex>

#include "base/clock.hpp"
#include "base/json_text.hpp"
#include "core/config_store.hpp"
#include "core/log.hpp"
#include "platform/files.hpp"
#include "platform/http.hpp"
#include "service/job_service.hpp"
#include "service/print_run.hpp"
#include "service/report_sender.hpp"

namespace kp {

namespace {

// Stands in for each masked secret value, whatever that value's type was.
constexpr std::string_view kMask = "********";

nlohmann::json reply_with_message(int status, std::string_view message) {
    return {{"status", status}, {"message", message}, {"timestamp", rfc3339_utc(now_utc())}};
}

nlohmann::json reply_with_body(int status, std::string body) {
    return {{"status", status}, {"body", std::move(body)}, {"timestamp", rfc3339_utc(now_utc())}};
}

// Gives None, or Some(<compact JSON>), the same shape optional_debug gives for booleans, so the
// dump lines read alike.
std::string debug_json(const std::optional<nlohmann::json>& value) {
    if (!value) return "None";
    std::string out = "Some(";
    append_json_value(out, *value, JsonLayout::Compact);
    out += ')';
    return out;
}

}  // namespace

// Accepts exactly one array and keeps its elements as they are, of any JSON type. The reader's
// errors, with their position, become the failure text.
Result<nlohmann::json> parse_job_array(std::string_view body) {
    JsonTextReader reader(body);
    auto jobs =
        reader.read_array<nlohmann::json>("a sequence", [&]() -> JsonTextResult<nlohmann::json> {
            nlohmann::json array = nlohmann::json::array();
            JsonMemberCursor cursor;
            for (;;) {
                auto more = reader.next_element(cursor);
                if (!more) return std::unexpected(more.error());
                // next_element gives false at the closing bracket, which ends the loop with what
                // was collected; "[]" gives an empty array.
                if (!*more) return array;
                auto job = reader.read_any();
                if (!job) return std::unexpected(job.error());
                array.push_back(std::move(*job));
            }
        });
    if (!jobs) return fail(jobs.error().text());
    // Text left after the closing bracket fails the whole parse, even though the array itself was
    // read.
    if (auto end = reader.end_of_text(); !end) return fail(end.error().text());
    return std::move(*jobs);
}

// Both drawer flags are set to false rather than left empty, so the dump shows Some(false) instead
// of None.
Config empty_poll_config() {
    Config c;
    c.openDrawerAfterPrint = false;
    c.drawerPin = false;
    return c;
}

// Only top-level members are masked; a nested member with one of these names stays visible. A text
// that does not parse, or parses to something other than an object, is shown only by its size. For
// example, 12 bytes of anything else print as "<not a JSON object, 12 bytes not shown>".
std::string masked_config_text(std::string_view raw) {
    auto value = parse_json_text(raw);
    if (!value || !value->is_object())
        return fmt::format("<not a JSON object, {} bytes not shown>", raw.size());
    for (const char* secret : {"key", "clientSyncKey", "usageReportedFor"})
        if (auto it = value->find(secret); it != value->end()) *it = kMask;
    std::string out;
    append_json_value(out, *value, JsonLayout::Indented);
    return out;
}

namespace {

// The settings as last shown: the dump is printed when they change, not on every poll.
bool settings_changed(const std::string& path, const std::optional<std::string>& text) {
    // The function-local statics hold across polls and threads. The first call always returns
    // true, because nothing has been shown yet.
    static std::mutex mutex;
    static std::optional<std::pair<std::string, std::optional<std::string>>> shown;
    std::lock_guard lock(mutex);
    // A missing file is kept as no text, so a later empty file still counts as a change and is
    // dumped.
    auto now = std::pair{path, text};
    if (shown && *shown == now) return false;
    shown = std::move(now);
    return true;
}

}  // namespace

// Fails only when no path can be found. A missing file gives the empty settings and leaves
// `unreadable` untouched, so the poll routes as usual with nothing mapped.
Result<Config> read_poll_settings(std::string* unreadable) {
    auto path = config_file_path();
    if (!path) return fail(path.error());
    if (!platform::path_has_attributes(*path)) {
        if (settings_changed(*path, std::nullopt))
            print_line(fmt::format("📁 No config file found at: {}", *path));
        return empty_poll_config();
    }
    auto raw = platform::read_text_file(*path);
    // A read error is treated as empty text, so it is still compared and dumped, as "0 bytes not
    // shown".
    const std::string text = raw ? std::move(*raw) : std::string();
    // Decided before parsing, so the raw dump appears even when the text then fails to parse.
    const bool show = settings_changed(*path, text);
    if (show) print_line(fmt::format("📄 Raw config file content: {}", masked_config_text(text)));
    auto parsed = parse_config_json(text);
    if (unreadable) {
        // The read error takes precedence; the parse error is reported only when the file was
        // read.
        if (!raw)
            *unreadable = fmt::format("Settings could not be read: {}", raw.error());
        else if (!parsed)
            *unreadable = fmt::format("Settings could not be read: {}", parsed.error());
    }
    // A parse failure still yields settings, so the caller goes on with `unreadable` set instead
    // of stopping.
    Config settings = parsed ? std::move(*parsed) : empty_poll_config();
    // When the file is unchanged, the loaded-settings lines are skipped too, so an unchanged file
    // prints nothing.
    if (!show) return settings;
    print_line(fmt::format("📁 Config loaded from: {}", *path));
    print_line(fmt::format("🔧 Config mappings: {}", debug_json(settings.printerMappings)));
    print_line(fmt::format("💰 Drawer config - open_after_print: {}, pin: {}",
                           optional_debug(settings.openDrawerAfterPrint),
                           optional_debug(settings.drawerPin)));
    return settings;
}

namespace {

// The records are moved out of the tally. `total` counts only this answer's jobs, while the tally
// also holds journal jobs from earlier polls ended now, so the three counts need not add up to it.
nlohmann::json summary_reply(std::size_t total, PollTally& tally) {
    return nlohmann::json{
        {"status", 200},
        {"message", fmt::format("Processed {} jobs: {} successful, {} failed, {} skipped", total,
                                tally.successful, tally.failed, tally.skipped)},
        {"total_jobs", total},
        {"successful_jobs", tally.successful},
        {"failed_jobs", tally.failed},
        {"skipped_jobs", tally.skipped},
        {"processed_jobs", std::move(tally.records)},
        {"timestamp", rfc3339_utc(now_utc())},
    };
}

// The answer of the job service, as far as it came: the pulled jobs, or what the page shows.
struct PulledAnswer {
    std::optional<nlohmann::json> jobs;
    // Every return of pull_jobs sets exactly one of the two members.
    std::optional<Result<nlohmann::json>> reply;  // set when there are no jobs to print
};

// Failures to build the request or to get an answer become a failing reply. A 204 answer becomes
// "No jobs pending". Any other non-200 status, or a 200 with an empty body, echoes the status and
// body: a 500 answer with body "x" gives {"status":500,"body":"x"}.
PulledAnswer pull_jobs(const std::string& url, const std::string& key, const PollOptions& options) {
    auto request = job_service_request("GET", url, key, options.request_limit);
    if (!request) return {std::nullopt, fail(request.error())};
    auto answer = read_job_service_answer(platform::http_exchange(*request));
    if (!answer) return {std::nullopt, fail(answer.error())};
    const int status = answer->status;
    std::string body = std::move(answer->text);
    log_both(fmt::format("Poll response status: {}, body length: {}", status, body.size()));

    // Checked before the 200 test, so 204 gets its own message instead of the status-and-body
    // echo.
    if (status == 204) return {std::nullopt, reply_with_message(204, "No jobs pending")};
    if (status != 200 || body.empty())
        return {std::nullopt, reply_with_body(status, std::move(body))};

    print_line("=== DEBUG: Processing print jobs array ===");
    print_line(fmt::format("Raw response text: {}", body));
    auto jobs = parse_job_array(body);
    if (!jobs) {
        print_line(fmt::format("Error parsing JSON: {}", jobs.error()));
        return {std::nullopt, fail(fmt::format("Failed to parse response: {}", jobs.error()))};
    }
    print_line(fmt::format("Parsed {} jobs", jobs->size()));
    add_log(fmt::format("Processing {} print jobs", jobs->size()));
    // An empty array counts as no jobs, so callers see jobs set only when there is at least one.
    if (jobs->empty()) return {std::nullopt, reply_with_message(200, "No jobs to process")};
    return {std::move(*jobs), std::nullopt};
}

// One poll at a time: a second call while one runs would pull and print the same jobs.
std::mutex& poll_mutex() {
    static std::mutex m;
    return m;
}

}  // namespace

Result<nlohmann::json> poll_print_jobs_body(const std::string& domain_url, const std::string& key,
                                            const PollOptions& options) {
    // try_to_lock keeps a second caller from queueing behind the running poll; it returns at once
    // with a 200 reply instead.
    std::unique_lock running(poll_mutex(), std::try_to_lock);
    if (!running.owns_lock()) {
        log_both("⏳ The previous poll is still running; this poll neither pulls nor prints");
        return reply_with_message(200, "Previous poll still running: nothing pulled or printed");
    }
    // Trimmed once, so the pull URL and every report URL built from `base` get exactly one slash
    // before "/api".
    const std::string base = job_service_base(domain_url);
    const std::string url = base + "/api/print-jobs/pull-multiple";
    log_both(fmt::format("Polling print jobs from: {}", url));

    JobJournal& journal = options.journal ? *options.journal : agent_journal();
    PulledAnswer pulled = pull_jobs(url, key, options);
    PollTally tally;
    // Committed before anything prints: from here on a crash loses nothing.
    if (pulled.jobs) admit_answer(journal, *pulled.jobs, tally);

    // With no new jobs and nothing due in the journal, the settings are never read. Only queued
    // reports are sent and notes logged. pulled.reply is always set here, because jobs is empty.
    if (!pulled.jobs && !journal.has_work(now_utc())) {
        // Nothing to print: the journal's work beside the poll (pruning) still gets its turn.
        ReportTarget target;
        target.base_url = base;
        target.key = key;
        target.report_limit = options.report_limit;
        target.retry_for = options.limits.report_retry_for;
        send_reports_beside(journal, target);
        for (const auto& note : journal.take_notes()) log_both(fmt::format("⚠️ {}", note));
        return std::move(*pulled.reply);
    }
    std::string unreadable;
    auto settings = read_poll_settings(&unreadable);
    // A settings failure fails the poll only when jobs were pulled; those jobs are already
    // committed and wait for a later poll. Without pulled jobs, journal work is skipped and the
    // pull's reply is returned.
    if (!settings && pulled.jobs) return fail(settings.error());
    PrintRunSettings run;
    run.base_url = base;
    run.key = key;
    // Points at the empty fallback when the file was unreadable, so drawer decisions still have
    // settings to read.
    run.settings = settings ? &*settings : nullptr;
    run.paths = options.paths;
    run.print_bound = options.print_bound;
    run.settle_wait = options.settle_wait;
    run.report_limit = options.report_limit;
    // Null when the file could not be read or parsed. run_journal then routes nothing and uses
    // `unreadable` as every waiting job's reason.
    const Config* usable = settings && unreadable.empty() ? &*settings : nullptr;
    if (settings)
        run_journal(journal, usable, unreadable, options.available, run, tally, options.limits);
    for (const auto& note : journal.take_notes()) log_both(fmt::format("⚠️ {}", note));

    // A quiet answer, such as 204, stays the reply when the journal run recorded nothing.
    if (pulled.reply && tally.records.empty()) return std::move(*pulled.reply);
    // A failed pull is reported as a failure even when journal work ran and was tallied.
    if (pulled.reply && !*pulled.reply) return std::move(*pulled.reply);
    // Otherwise the summary is given. For a 204 answer whose journal run ended two older jobs,
    // that is a summary with total_jobs 0.
    return summary_reply(pulled.jobs ? pulled.jobs->size() : 0, tally);
}

}  // namespace kp
