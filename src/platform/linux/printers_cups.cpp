// The spooler through libcups: one connection per operation, names passed only as IPP values.
#include <cups/adminutil.h>
#include <cups/cups.h>
#include <cups/ipp.h>

#include <fmt/format.h>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/printers.hpp"
#include "platform/spool_reading.hpp"

namespace kp::platform {

namespace {

struct HttpCloser {
    void operator()(http_t* h) const { httpClose(h); }
};
struct IppDeleter {
    void operator()(ipp_t* p) const { ippDelete(p); }
};
using Connection = std::unique_ptr<http_t, HttpCloser>;
using Message = std::unique_ptr<ipp_t, IppDeleter>;

SpoolError error(SpoolErrorKind kind, std::string text) {
    return SpoolError{kind, std::move(text)};
}

// Asking for a password would wait on a terminal for ever (the agent is often started from
// one): without one, a queue that wants a login is a refusal.
const char* no_password(const char*, http_t*, const char*, const char*, void*) {
    return nullptr;
}

SpoolResult<Connection> connect_spooler() {
    // libcups keeps the password callback per thread, and every thread that asks comes here.
    cupsSetPasswordCB2(no_password, nullptr);
    const char* server = cupsServer();
    http_t* http =
        httpConnect2(server, ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1, 30000, nullptr);
    if (!http)
        return std::unexpected(error(SpoolErrorKind::Unreachable,
                                     fmt::format("Unable to connect to the print spooler at {}: {}",
                                                 server, std::strerror(errno))));
    return Connection(http);
}

SpoolErrorKind kind_of(ipp_status_t status) {
    switch (status) {
        case IPP_STATUS_ERROR_NOT_FOUND:
            return SpoolErrorKind::NoSuchQueue;
        case IPP_STATUS_ERROR_NOT_ACCEPTING_JOBS:
            return SpoolErrorKind::NotAccepting;
        case IPP_STATUS_ERROR_FORBIDDEN:
        case IPP_STATUS_ERROR_NOT_AUTHENTICATED:
        case IPP_STATUS_ERROR_NOT_AUTHORIZED:
        case IPP_STATUS_ERROR_CUPS_AUTHENTICATION_CANCELED:
            return SpoolErrorKind::Forbidden;
        case IPP_STATUS_ERROR_SERVICE_UNAVAILABLE:
            return SpoolErrorKind::Unreachable;
        default:
            return SpoolErrorKind::Other;
    }
}

SpoolError last_error() {
    ipp_status_t status = cupsLastError();
    const char* text = cupsLastErrorString();
    std::string wording = text && *text ? text : ippErrorString(status);
    return error(kind_of(status), wording);
}

// A refusal of a new job or its document saying the spooler cannot take one now, not that the
// job or the queue is wrong. CUPS answers "not possible" to a job beyond MaxJobs ("Too many
// active jobs.") and beyond a queue's or a user's limit ("Quota limit reached."), worded in the
// client's language. For a document, a job someone cancelled meanwhile is told apart by asking
// after the job (CUPS takes such a document, or answers "not found" once it forgot the job), so
// "not possible" names a limit there too.
bool is_limit_refusal(ipp_status_t status) {
    switch (status) {
        case IPP_STATUS_ERROR_NOT_POSSIBLE:
        case IPP_STATUS_ERROR_BUSY:
        case IPP_STATUS_ERROR_SERVICE_UNAVAILABLE:
        case IPP_STATUS_ERROR_TEMPORARY:
        case IPP_STATUS_ERROR_TOO_MANY_JOBS:
            return true;
        default:
            return false;
    }
}

SpoolError bad_name() {
    return error(SpoolErrorKind::BadName,
                 "The printer name cannot name a print queue (it must be 1 to 127 bytes without "
                 "blanks, control characters, quotes, /, \\, ? or #)");
}

std::string printer_uri(std::string_view queue) {
    char uri[HTTP_MAX_URI];
    std::string name(queue);
    httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", 0,
                     "/printers/%s", name.c_str());
    return uri;
}

Message new_request(ipp_op_t op, std::string_view queue) {
    Message request(ippNewRequest(op));
    std::string uri = printer_uri(queue);
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
                 uri.c_str());
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
                 cupsUser());
    return request;
}

// A request that got no answer at all: the spooler went away while it was asked (it stopped,
// or it is reloading its settings), unless libcups named a refusal.
SpoolError no_answer() {
    SpoolError why = last_error();
    if (why.kind == SpoolErrorKind::Other) why.kind = SpoolErrorKind::Unreachable;
    return why;
}

// Sends a request; a response whose status is an error counts as a failure.
SpoolResult<Message> exchange(http_t* http, Message request) {
    Message response(cupsDoRequest(http, request.release(), "/"));
    if (!response) return std::unexpected(no_answer());
    if (ippGetStatusCode(response.get()) > IPP_STATUS_OK_EVENTS_COMPLETE)
        return std::unexpected(last_error());
    return response;
}

SpoolResult<QueueInfo> query_queue(http_t* http, std::string_view queue) {
    Message request = new_request(IPP_OP_GET_PRINTER_ATTRIBUTES, queue);
    static const char* const wanted[] = {"printer-name", "printer-state", "printer-state-message",
                                         "printer-is-accepting-jobs", "printer-is-shared"};
    ippAddStrings(request.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                  static_cast<int>(std::size(wanted)), nullptr, wanted);
    auto response = exchange(http, std::move(request));
    if (!response) return std::unexpected(response.error());

    QueueInfo info;
    ipp_t* r = response->get();
    if (auto* a = ippFindAttribute(r, "printer-name", IPP_TAG_NAME))
        info.name = ippGetString(a, 0, nullptr);
    if (auto* a = ippFindAttribute(r, "printer-is-accepting-jobs", IPP_TAG_BOOLEAN))
        info.accepting_jobs = ippGetBoolean(a, 0) != 0;
    if (auto* a = ippFindAttribute(r, "printer-is-shared", IPP_TAG_BOOLEAN))
        info.shared = ippGetBoolean(a, 0) != 0;
    if (auto* a = ippFindAttribute(r, "printer-state", IPP_TAG_ENUM))
        info.stopped = ippGetInteger(a, 0) == IPP_PSTATE_STOPPED;
    if (auto* a = ippFindAttribute(r, "printer-state-message", IPP_TAG_TEXT))
        info.state_message = ippGetString(a, 0, nullptr);
    return info;
}

SpoolResult<SpoolJobState> job_state(http_t* http, int job_id);

SpoolResult<int> submit_file(std::string_view queue, const std::string& path,
                             std::string_view title, const char* format,
                             const SpoolJobHooks& hooks) {
    if (!is_usable_queue_name(queue)) return std::unexpected(bad_name());
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::unexpected(error(
            SpoolErrorKind::Other, fmt::format("Cannot read {}: {}", path, std::strerror(errno))));
    auto http = connect_spooler();
    if (!http) return std::unexpected(http.error());
    // CUPS refuses a job without data; zero raw bytes reach the printer either way. An empty
    // PDF is no document at all, so it must not count as printed.
    std::error_code size_error;
    bool empty = std::filesystem::file_size(path, size_error) == 0 && !size_error;
    if (empty && std::strcmp(format, CUPS_FORMAT_RAW) != 0)
        return std::unexpected(error(SpoolErrorKind::Other, "The PDF document is empty"));
    if (empty) {
        auto info = query_queue(http->get(), queue);
        if (!info) return std::unexpected(info.error());
        if (!info->accepting_jobs)
            return std::unexpected(
                error(SpoolErrorKind::NotAccepting,
                      fmt::format("Destination \"{}\" is not accepting jobs.", queue)));
        return 0;
    }

    std::string name(queue);
    std::string job_title(title);
    // Create-Job by hand: the library's helper looks the queue up first and loses the
    // spooler's own status on the way.
    Message create = new_request(IPP_OP_CREATE_JOB, queue);
    ippAddString(create.get(), IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr,
                 job_title.c_str());
    // No stuck-job timer of the spooler's: its MaxJobTime counts on the wall clock, so a clock
    // step would cancel a ticket that is printing, and report it as cancelled by its user.
    ippAddInteger(create.get(), IPP_TAG_JOB, IPP_TAG_INTEGER, "job-cancel-after", INT_MAX);
    Message created(cupsDoRequest(http->get(), create.release(), "/"));
    if (!created) return std::unexpected(no_answer());
    if (ippGetStatusCode(created.get()) > IPP_STATUS_OK_EVENTS_COMPLETE) {
        SpoolError why = last_error();
        // Only an answer is a refusal: libcups reports a connection it lost as "service
        // unavailable" too.
        if (is_limit_refusal(ippGetStatusCode(created.get()))) why.kind = SpoolErrorKind::AtLimit;
        return std::unexpected(std::move(why));
    }
    ipp_attribute_t* id_attr = ippFindAttribute(created.get(), "job-id", IPP_TAG_INTEGER);
    if (!id_attr)
        return std::unexpected(error(SpoolErrorKind::Other, "The spooler returned no job id"));
    int job_id = ippGetInteger(id_attr, 0);
    // Recorded before any byte of the document goes out: a job without its document never
    // prints, so a crash on either side of this call cannot print twice.
    if (hooks.created && !hooks.created(job_id)) {
        cupsCancelJob2(http->get(), name.c_str(), job_id, 0);
        return std::unexpected(error(SpoolErrorKind::Other,
                                     "The print job could not be recorded; it was cancelled "
                                     "before its document went out"));
    }

    auto give_up = [&](SpoolError why) -> SpoolResult<int> {
        // No answer: the spooler went away while the document was on its way, and may hold it
        // whole. The caller asks after the job rather than cancel what may print.
        if (why.kind == SpoolErrorKind::Unanswered) return std::unexpected(std::move(why));
        // Whatever the refusal said, a limit too: a job someone cancelled meanwhile is theirs
        // (the caller sends no cancel while its document goes out), not the caller's to cancel
        // again.
        if (auto state = job_state(http->get(), job_id);
            state && *state == SpoolJobState::Canceled) {
            why.kind = SpoolErrorKind::JobCanceled;
            return std::unexpected(std::move(why));
        }
        // A job that never got its document must not linger in the queue; the caller records
        // that the cancel is its own before it goes out, or holds it back.
        if (!hooks.cancelling || hooks.cancelling(job_id))
            cupsCancelJob2(http->get(), name.c_str(), job_id, 0);
        return std::unexpected(std::move(why));
    };
    // A document refused for the spooler's limits: its spool disk is full or the document is
    // above LimitRequestBody (HTTP 413), or it is busy for a while.
    auto refused = [&](http_status_t status) {
        // No answer, or none that names a refusal (a reload cuts the exchange short).
        if (status == HTTP_STATUS_ERROR || cupsLastError() <= IPP_STATUS_OK_EVENTS_COMPLETE) {
            SpoolError why = no_answer();
            why.kind = SpoolErrorKind::Unanswered;
            // libcups's last status may be the success of the exchange before.
            if (cupsLastError() <= IPP_STATUS_OK_EVENTS_COMPLETE)
                why.text = "The print spooler gave no answer";
            return why;
        }
        SpoolError why = last_error();
        if (status == HTTP_STATUS_REQUEST_TOO_LARGE || status == HTTP_STATUS_SERVICE_UNAVAILABLE ||
            cupsLastError() == IPP_STATUS_ERROR_REQUEST_ENTITY || is_limit_refusal(cupsLastError()))
            why.kind = SpoolErrorKind::AtLimit;
        // Any other refusal is of the document: the queue is there (the job was just made in
        // it), so a "not found" or "forbidden" says nothing of the queue that advice could fix.
        else
            why.kind = SpoolErrorKind::Other;
        if (status == HTTP_STATUS_REQUEST_TOO_LARGE && why.text.empty())
            why.text = "Request Entity Too Large";
        return why;
    };
    if (http_status_t started =
            cupsStartDocument(http->get(), name.c_str(), job_id, job_title.c_str(), format, 1);
        started != HTTP_STATUS_CONTINUE)
        return give_up(refused(started));
    std::vector<char> chunk(64 * 1024);
    while (in) {
        in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        std::size_t got = static_cast<std::size_t>(in.gcount());
        if (got == 0) break;
        if (http_status_t wrote = cupsWriteRequestData(http->get(), chunk.data(), got);
            wrote != HTTP_STATUS_CONTINUE) {
            cupsFinishDocument(http->get(), name.c_str());
            return give_up(refused(wrote));
        }
    }
    if (in.bad()) {
        cupsFinishDocument(http->get(), name.c_str());
        return give_up(error(SpoolErrorKind::Other, fmt::format("Cannot read {}", path)));
    }
    // The document's end by hand, to tell an answer from none: libcups reports a connection a
    // reload cut before the last chunk or the answer as an error of its own ("Unable to finish
    // request.", "internal error") beside the HTTP status of the exchange before.
    const std::string resource = "/printers/" + name;
    if (httpWrite2(http->get(), "", 0) < 0) return give_up(refused(HTTP_STATUS_ERROR));
    Message answer(cupsGetResponse(http->get(), resource.c_str()));
    const http_status_t status = httpGetStatus(http->get());
    // Without an IPP answer only an HTTP refusal of the spooler's (such as 413) is one.
    if (!answer)
        return give_up(refused(status >= HTTP_STATUS_BAD_REQUEST ? status : HTTP_STATUS_ERROR));
    if (ippGetStatusCode(answer.get()) > IPP_STATUS_OK_EVENTS_COMPLETE)
        return give_up(refused(status < HTTP_STATUS_CONTINUE ? HTTP_STATUS_ERROR : status));
    return job_id;
}

std::string job_uri(int job_id) {
    return fmt::format("ipp://localhost/jobs/{}", job_id);
}

Message new_job_request(ipp_op_t op, int job_id) {
    Message request(ippNewRequest(op));
    std::string uri = job_uri(job_id);
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, uri.c_str());
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
                 cupsUser());
    return request;
}

// Subscriptions belong to the whole spooler, not to one queue.
Message new_server_request(ipp_op_t op) {
    Message request(ippNewRequest(op));
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
                 "ipp://localhost/");
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
                 cupsUser());
    return request;
}

int lease_value(std::chrono::seconds lease) {
    return static_cast<int>(std::clamp<std::chrono::seconds::rep>(lease.count(), 0, INT_MAX));
}

SpoolError subscription_error(SpoolError e) {
    if (cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND) e.kind = SpoolErrorKind::NoSuchSubscription;
    return e;
}

SpoolJobState state_of(int ipp_state) {
    switch (ipp_state) {
        case IPP_JSTATE_PENDING:
            return SpoolJobState::Pending;
        case IPP_JSTATE_HELD:
            return SpoolJobState::Held;
        case IPP_JSTATE_PROCESSING:
            return SpoolJobState::Processing;
        case IPP_JSTATE_STOPPED:
            return SpoolJobState::Stopped;
        case IPP_JSTATE_CANCELED:
            return SpoolJobState::Canceled;
        case IPP_JSTATE_ABORTED:
            return SpoolJobState::Aborted;
        case IPP_JSTATE_COMPLETED:
            return SpoolJobState::Completed;
        default:
            return SpoolJobState::Gone;
    }
}

// An octet-string value (a subscription's mark) as bytes.
std::string octets_of(ipp_attribute_t* a) {
    int length = 0;
    const void* data = ippGetOctetString(a, 0, &length);
    if (!data || length <= 0) return {};
    return std::string(static_cast<const char*>(data), static_cast<std::size_t>(length));
}

std::vector<SpoolEvent> events_of(ipp_t* response) {
    std::vector<SpoolEvent> events;
    bool in_event = false;
    for (ipp_attribute_t* a = ippFirstAttribute(response); a; a = ippNextAttribute(response)) {
        const char* name = ippGetName(a);
        // Each event is a group of its own; two in a row are parted by a nameless separator.
        if (!name || ippGetGroupTag(a) != IPP_TAG_EVENT_NOTIFICATION) {
            in_event = false;
            continue;
        }
        if (!in_event) events.emplace_back();
        in_event = true;
        SpoolEvent& e = events.back();
        std::string_view n(name);
        ipp_tag_t tag = ippGetValueTag(a);
        if (n == "notify-sequence-number" && tag == IPP_TAG_INTEGER)
            e.sequence = ippGetInteger(a, 0);
        else if (n == "notify-subscribed-event" && tag == IPP_TAG_KEYWORD)
            e.event = ippGetString(a, 0, nullptr);
        else if (n == "notify-job-id" && tag == IPP_TAG_INTEGER)
            e.job_id = ippGetInteger(a, 0);
        else if (n == "job-name" && (tag == IPP_TAG_NAME || tag == IPP_TAG_NAMELANG))
            e.job_name = ippGetString(a, 0, nullptr);
        else if (n == "job-state" && tag == IPP_TAG_ENUM)
            e.state = state_of(ippGetInteger(a, 0));
        else if (n == "job-state-reasons" && tag == IPP_TAG_KEYWORD)
            for (int i = 0; i < ippGetCount(a); ++i)
                e.state_reasons.emplace_back(ippGetString(a, i, nullptr));
        else if (n == "printer-up-time" && tag == IPP_TAG_INTEGER)
            e.time = ippGetInteger(a, 0);
        else if (n == "notify-user-data" && tag == IPP_TAG_STRING)
            e.user_data = octets_of(a);
    }
    return events;
}

struct Notifications {
    std::vector<SpoolEvent> events;
    std::optional<std::int64_t> spooler_time;
};

std::optional<std::int64_t> up_time_of(ipp_t* response) {
    for (ipp_attribute_t* a = ippFirstAttribute(response); a; a = ippNextAttribute(response)) {
        if (ippGetGroupTag(a) != IPP_TAG_OPERATION) continue;
        const char* name = ippGetName(a);
        if (name && std::string_view(name) == "printer-up-time" &&
            ippGetValueTag(a) == IPP_TAG_INTEGER)
            return ippGetInteger(a, 0);
    }
    return std::nullopt;
}

SpoolResult<Notifications> get_notifications(http_t* http, int subscription_id, int from) {
    Message request = new_server_request(IPP_OP_GET_NOTIFICATIONS);
    ippAddInteger(request.get(), IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-subscription-ids",
                  subscription_id);
    ippAddInteger(request.get(), IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-sequence-numbers",
                  from);
    auto response = exchange(http, std::move(request));
    if (!response) return std::unexpected(subscription_error(response.error()));
    return Notifications{events_of(response->get()), up_time_of(response->get())};
}

// The spooler's clock (CUPS gives its time of day as its "up time"), asked with a read of the
// subscription that is past every event, so it carries none.
std::optional<std::int64_t> spooler_clock(http_t* http, int subscription_id) {
    auto got = get_notifications(http, subscription_id, INT_MAX);
    return got ? got->spooler_time : std::nullopt;
}

}  // namespace

bool is_usable_queue_name(std::string_view name) {
    if (name.empty() || name.size() > 127) return false;
    for (char c : name) {
        auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7F || c == '/' || c == '\\' || c == '?' || c == '\'' || c == '"' ||
            c == '#')
            return false;
    }
    return true;
}

SpoolResult<int> submit_raw_file(std::string_view queue, const std::string& path,
                                 std::string_view title, const SpoolJobHooks& hooks) {
    return submit_file(queue, path, title, CUPS_FORMAT_RAW, hooks);
}

SpoolResult<int> submit_pdf_file(std::string_view queue, const std::string& path,
                                 std::string_view title, const SpoolJobHooks& hooks) {
    return submit_file(queue, path, title, CUPS_FORMAT_PDF, hooks);
}

SpoolResult<SpoolJobState> spool_job_state(int job_id) {
    auto http = connect_spooler();
    if (!http) return std::unexpected(http.error());
    return job_state(http->get(), job_id);
}

namespace {

SpoolResult<SpoolJobState> job_state(http_t* http, int job_id) {
    Message request = new_job_request(IPP_OP_GET_JOB_ATTRIBUTES, job_id);
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr,
                 "job-state");
    auto response = exchange(http, std::move(request));
    if (!response) {
        if (cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND) return SpoolJobState::Gone;
        return std::unexpected(response.error());
    }
    ipp_attribute_t* a = ippFindAttribute(response->get(), "job-state", IPP_TAG_ENUM);
    return a ? state_of(ippGetInteger(a, 0)) : SpoolJobState::Gone;
}

}  // namespace

namespace {

const char* const kFactsWanted[] = {"job-id",
                                    "job-state",
                                    "job-name",
                                    "job-state-reasons",
                                    "number-of-documents",
                                    "time-at-processing"};

// The facts of each job of an answer, with the job's id.
std::vector<std::pair<int, SpoolJobFacts>> jobs_of(ipp_t* response) {
    std::vector<std::pair<int, SpoolJobFacts>> out;
    bool in_job = false, no_documents = false;
    auto finish = [&] {
        if (!in_job) return;
        SpoolJobFacts& f = out.back().second;
        // A job without documents that waits for none never prints: its documents went with
        // the spooler's crash.
        f.unprintable = no_documents && !f.incomplete &&
                        (f.state == SpoolJobState::Pending || f.state == SpoolJobState::Held);
        in_job = no_documents = false;
    };
    for (ipp_attribute_t* a = ippFirstAttribute(response); a; a = ippNextAttribute(response)) {
        const char* name = ippGetName(a);
        if (!name || ippGetGroupTag(a) != IPP_TAG_JOB) {
            finish();
            continue;
        }
        if (!in_job) out.emplace_back();
        in_job = true;
        auto& [id, facts] = out.back();
        const std::string_view n(name);
        const ipp_tag_t tag = ippGetValueTag(a);
        if (n == "job-id" && tag == IPP_TAG_INTEGER) {
            id = ippGetInteger(a, 0);
        } else if (n == "job-state" && tag == IPP_TAG_ENUM) {
            facts.state = state_of(ippGetInteger(a, 0));
        } else if (n == "job-name" && (tag == IPP_TAG_NAME || tag == IPP_TAG_NAMELANG)) {
            facts.name = ippGetString(a, 0, nullptr);
        } else if (n == "job-state-reasons" && tag == IPP_TAG_KEYWORD) {
            for (int i = 0; i < ippGetCount(a); ++i)
                if (std::string_view(ippGetString(a, i, nullptr)) == "job-incoming")
                    facts.incomplete = true;
        } else if (n == "number-of-documents" && tag == IPP_TAG_INTEGER) {
            no_documents = ippGetInteger(a, 0) == 0;
        } else if (n == "time-at-processing" && tag == IPP_TAG_INTEGER) {
            // Without a value until the spooler first starts the job.
            facts.processed = true;
        }
    }
    finish();
    return out;
}

SpoolResult<SpoolJobFacts> one_job_facts(http_t* http, int id) {
    Message request = new_job_request(IPP_OP_GET_JOB_ATTRIBUTES, id);
    ippAddStrings(request.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                  static_cast<int>(std::size(kFactsWanted)), nullptr, kFactsWanted);
    auto response = exchange(http, std::move(request));
    if (!response) {
        if (cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND) return SpoolJobFacts{};
        return std::unexpected(response.error());
    }
    auto jobs = jobs_of(response->get());
    return jobs.empty() ? SpoolJobFacts{} : jobs.front().second;
}

// The spooler's jobs that have not ended, in one answer however many there are. Empty when it
// cannot answer: each job is then asked by itself.
std::map<int, SpoolJobFacts> unended_jobs(http_t* http) {
    Message request = new_server_request(IPP_OP_GET_JOBS);
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr,
                 "not-completed");
    ippAddStrings(request.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                  static_cast<int>(std::size(kFactsWanted)), nullptr, kFactsWanted);
    std::map<int, SpoolJobFacts> out;
    auto response = exchange(http, std::move(request));
    if (!response) return out;
    for (auto& [id, facts] : jobs_of(response->get()))
        if (id > 0) out[id] = std::move(facts);
    return out;
}

}  // namespace

SpoolResult<std::vector<SpoolResult<SpoolJobFacts>>> spool_job_facts(const std::vector<int>& ids) {
    std::vector<SpoolResult<SpoolJobFacts>> out;
    if (ids.empty()) return out;
    auto http = connect_spooler();
    if (!http) return std::unexpected(http.error());
    // A printer back with a backlog has hundreds of jobs queued: one list answers for all of
    // them, and only the jobs that ended meanwhile (few: their notifications usually told) are
    // asked by themselves. A short list is asked job by job, which costs no more.
    constexpr std::size_t kListFrom = 16;
    std::map<int, SpoolJobFacts> unended;
    if (ids.size() >= kListFrom) unended = unended_jobs(http->get());
    for (int id : ids) {
        if (auto it = unended.find(id); it != unended.end())
            out.push_back(it->second);
        else
            out.push_back(one_job_facts(http->get(), id));
    }
    return out;
}

SpoolStatus cancel_spool_job(int job_id) {
    auto http = connect_spooler();
    if (!http) return std::unexpected(http.error());
    if (cupsCancelJob2(http->get(), nullptr, job_id, 0) <= IPP_STATUS_OK_EVENTS_COMPLETE) return {};
    if (cupsLastError() == IPP_STATUS_ERROR_NOT_POSSIBLE ||
        cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND)
        return {};
    return std::unexpected(last_error());
}

Result<std::vector<std::string>> list_queue_names() {
    auto http = connect_spooler();
    if (!http) return fail(http.error().text);
    Message request(ippNewRequest(IPP_OP_CUPS_GET_PRINTERS));
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr,
                 "printer-name");
    auto response = exchange(http->get(), std::move(request));
    std::vector<std::string> names;
    if (!response) {
        // A spooler that answers but refuses (or has no queue at all) lists nothing.
        if (response.error().kind != SpoolErrorKind::Unreachable) return names;
        return fail(response.error().text);
    }
    for (ipp_attribute_t* a = ippFirstAttribute(response->get()); a;
         a = ippNextAttribute(response->get())) {
        const char* attr_name = ippGetName(a);
        if (attr_name && std::strcmp(attr_name, "printer-name") == 0 &&
            ippGetValueTag(a) == IPP_TAG_NAME)
            names.emplace_back(ippGetString(a, 0, nullptr));
    }
    return names;
}

SpoolResult<QueueInfo> queue_info(std::string_view queue) {
    if (!is_usable_queue_name(queue)) return std::unexpected(bad_name());
    auto http = connect_spooler();
    if (!http) return std::unexpected(http.error());
    return query_queue(http->get(), queue);
}

SpoolStatus cancel_queue_jobs(std::string_view queue) {
    if (!is_usable_queue_name(queue)) return std::unexpected(bad_name());
    auto http = connect_spooler();
    if (!http) return std::unexpected(http.error());

    Message request = new_request(IPP_OP_GET_JOBS, queue);
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr,
                 "not-completed");
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr,
                 "job-id");
    auto response = exchange(http->get(), std::move(request));
    if (!response) return std::unexpected(response.error());
    std::vector<int> ids;
    for (ipp_attribute_t* a = ippFirstAttribute(response->get()); a;
         a = ippNextAttribute(response->get())) {
        const char* attr_name = ippGetName(a);
        if (attr_name && std::strcmp(attr_name, "job-id") == 0) ids.push_back(ippGetInteger(a, 0));
    }

    // Cancel each job by itself: owners may cancel their own jobs without admin rights.
    std::string name(queue);
    std::size_t failed = 0;
    std::string first_error;
    for (int id : ids) {
        if (cupsCancelJob2(http->get(), name.c_str(), id, 0) > IPP_STATUS_OK_EVENTS_COMPLETE) {
            // A job that ended meanwhile is no longer pending: that is not a failure.
            if (cupsLastError() == IPP_STATUS_ERROR_NOT_POSSIBLE ||
                cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND)
                continue;
            if (failed++ == 0) first_error = last_error().text;
        }
    }
    if (failed > 0)
        return std::unexpected(
            error(SpoolErrorKind::Other, fmt::format("{} of {} jobs could not be cancelled: {}",
                                                     failed, ids.size(), first_error)));
    return {};
}

namespace {

SpoolResult<SpoolerSettings> read_spooler_settings() {
    auto http = connect_spooler();
    if (!http) return std::unexpected(http.error());
    // libcups reads the settings file itself where it can (it is often readable by everyone),
    // and asks the spooler for it otherwise, which CUPS allows administrators only by default.
    int count = 0;
    cups_option_t* settings = nullptr;
    if (!cupsAdminGetServerSettings(http->get(), &count, &settings)) {
        SpoolError why = last_error();
        if (why.kind == SpoolErrorKind::Forbidden) return SpoolerSettings{};
        return std::unexpected(std::move(why));
    }
    SpoolerSettings out;
    const char* history = cupsGetOption("PreserveJobHistory", count, settings);
    out.keeps_job_history =
        keeps_job_history(history ? std::optional<std::string_view>(history) : std::nullopt);
    const char* max_events = cupsGetOption("MaxEvents", count, settings);
    out.max_events = max_events ? max_events_of(max_events) : 100;  // the spooler's default
    cupsFreeOptions(count, settings);
    return out;
}

}  // namespace

SpoolResult<SpoolerSettings> spooler_settings() {
    // libcups keeps what it read per thread and reads the file again only when it changed in a
    // later second than that read, so a change right after a read (a reload) would go unseen: a
    // thread of its own reads them afresh.
    SpoolResult<SpoolerSettings> out = std::unexpected(SpoolError{});
    try {
        std::thread([&] { out = read_spooler_settings(); }).join();
    } catch (const std::system_error& e) {
        // Out of threads or memory for a stack: not read this time, as when the spooler cannot
        // be asked, rather than an end of the caller's thread.
        return std::unexpected(error(
            SpoolErrorKind::Other,
            fmt::format("Cannot start a thread to read the spooler's settings: {}", e.what())));
    }
    return out;
}

SpoolResult<SpoolSubscription> create_spool_subscription(std::chrono::seconds lease,
                                                         std::string_view owner) {
    auto http = connect_spooler();
    if (!http) return std::unexpected(http.error());
    Message request = new_server_request(IPP_OP_CREATE_PRINTER_SUBSCRIPTIONS);
    ippAddString(request.get(), IPP_TAG_SUBSCRIPTION, IPP_TAG_KEYWORD, "notify-pull-method",
                 nullptr, "ippget");
    // One event per job, sent when it ends whichever way: the spooler keeps MaxEvents of them.
    // Its starts and reloads (rare) tell why events are missing: a start after a crash numbers
    // its event from what the spooler last saved, a reload drops every event it held.
    static const char* const events[] = {"job-completed", "server-started", "server-restarted"};
    ippAddStrings(request.get(), IPP_TAG_SUBSCRIPTION, IPP_TAG_KEYWORD, "notify-events",
                  static_cast<int>(std::size(events)), nullptr, events);
    ippAddInteger(request.get(), IPP_TAG_SUBSCRIPTION, IPP_TAG_INTEGER, "notify-lease-duration",
                  lease_value(lease));
    if (!owner.empty()) {
        const std::string data(owner.substr(0, 63));
        ippAddOctetString(request.get(), IPP_TAG_SUBSCRIPTION, "notify-user-data", data.data(),
                          static_cast<int>(data.size()));
    }
    auto response = exchange(http->get(), std::move(request));
    if (!response) {
        SpoolError why = response.error();
        if (cupsLastError() == IPP_STATUS_ERROR_TOO_MANY_SUBSCRIPTIONS)
            why.kind = SpoolErrorKind::AtLimit;
        return std::unexpected(std::move(why));
    }
    ipp_attribute_t* id =
        ippFindAttribute(response->get(), "notify-subscription-id", IPP_TAG_INTEGER);
    if (!id) {
        ipp_attribute_t* why =
            ippFindAttribute(response->get(), "notify-status-code", IPP_TAG_ENUM);
        const auto status =
            why ? static_cast<ipp_status_t>(ippGetInteger(why, 0)) : IPP_STATUS_ERROR_INTERNAL;
        return std::unexpected(
            error(status == IPP_STATUS_ERROR_TOO_MANY_SUBSCRIPTIONS ? SpoolErrorKind::AtLimit
                                                                    : SpoolErrorKind::Other,
                  fmt::format("The spooler made no subscription ({})",
                              why ? ippErrorString(status) : "it gave no reason")));
    }
    SpoolSubscription made{ippGetInteger(id, 0), std::nullopt, std::nullopt};
    // The answer does not say the lease, the subscription does (the spooler may shorten it).
    Message ask = new_server_request(IPP_OP_GET_SUBSCRIPTION_ATTRIBUTES);
    ippAddInteger(ask.get(), IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-subscription-id", made.id);
    if (auto facts = exchange(http->get(), std::move(ask)))
        if (auto* a = ippFindAttribute(facts->get(), "notify-lease-duration", IPP_TAG_INTEGER))
            made.lease = std::chrono::seconds(ippGetInteger(a, 0));
    made.spooler_time = spooler_clock(http->get(), made.id);
    return made;
}

SpoolResult<std::vector<MarkedSpoolSubscription>> my_spool_subscriptions() {
    auto http = connect_spooler();
    if (!http) return std::unexpected(http.error());
    Message request = new_server_request(IPP_OP_GET_SUBSCRIPTIONS);
    ippAddBoolean(request.get(), IPP_TAG_OPERATION, "my-subscriptions", 1);
    static const char* const wanted[] = {"notify-subscription-id", "notify-user-data"};
    ippAddStrings(request.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                  static_cast<int>(std::size(wanted)), nullptr, wanted);
    std::vector<MarkedSpoolSubscription> out;
    auto response = exchange(http->get(), std::move(request));
    if (!response) {
        if (cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND) return out;  // none at all
        return std::unexpected(response.error());
    }
    // One group per subscription, its attributes in any order.
    MarkedSpoolSubscription one;
    auto group_ends = [&] {
        if (one.id > 0) out.push_back(std::move(one));
        one = {};
    };
    for (ipp_attribute_t* a = ippFirstAttribute(response->get()); a;
         a = ippNextAttribute(response->get())) {
        const char* name = ippGetName(a);
        if (!name || ippGetGroupTag(a) != IPP_TAG_SUBSCRIPTION) {
            group_ends();
            continue;
        }
        const std::string_view n(name);
        if (n == "notify-subscription-id" && ippGetValueTag(a) == IPP_TAG_INTEGER) {
            one.id = ippGetInteger(a, 0);
        } else if (n == "notify-user-data") {
            one.mark = octets_of(a);
        }
    }
    group_ends();
    return out;
}

SpoolResult<std::vector<int>> owned_spool_subscriptions(std::string_view owner) {
    auto all = my_spool_subscriptions();
    if (!all) return std::unexpected(all.error());
    std::vector<int> out;
    for (const auto& s : *all)
        if (!owner.empty() && s.mark == owner) out.push_back(s.id);
    return out;
}

SpoolResult<SpoolSubscription> renew_spool_subscription(int subscription_id,
                                                        std::chrono::seconds lease) {
    auto http = connect_spooler();
    if (!http) return std::unexpected(http.error());
    Message request = new_server_request(IPP_OP_RENEW_SUBSCRIPTION);
    ippAddInteger(request.get(), IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-subscription-id",
                  subscription_id);
    ippAddInteger(request.get(), IPP_TAG_SUBSCRIPTION, IPP_TAG_INTEGER, "notify-lease-duration",
                  lease_value(lease));
    auto response = exchange(http->get(), std::move(request));
    if (!response) return std::unexpected(subscription_error(response.error()));
    SpoolSubscription renewed{subscription_id, std::nullopt, std::nullopt};
    if (auto* a = ippFindAttribute(response->get(), "notify-lease-duration", IPP_TAG_INTEGER))
        renewed.lease = std::chrono::seconds(ippGetInteger(a, 0));
    renewed.spooler_time = spooler_clock(http->get(), subscription_id);
    return renewed;
}

SpoolStatus cancel_spool_subscription(int subscription_id) {
    auto http = connect_spooler();
    if (!http) return std::unexpected(http.error());
    Message request = new_server_request(IPP_OP_CANCEL_SUBSCRIPTION);
    ippAddInteger(request.get(), IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-subscription-id",
                  subscription_id);
    auto response = exchange(http->get(), std::move(request));
    if (!response && cupsLastError() != IPP_STATUS_ERROR_NOT_FOUND)
        return std::unexpected(response.error());
    return {};
}

SpoolResult<SpoolEvents> read_spool_events(int subscription_id, const SpoolEventMark& after) {
    auto http = connect_spooler();
    if (!http) return std::unexpected(http.error());
    const int from = after.event.empty() ? 1 : std::max(after.sequence, 1);
    auto got = get_notifications(http->get(), subscription_id, from);
    if (!got) return std::unexpected(got.error());
    std::optional<std::int64_t> spooler_time = got->spooler_time;
    EventFollowOn follow = after.event.empty() && after.sequence > 0
                               ? follow_on_all(after, std::move(got->events))
                               : follow_on(after, std::move(got->events));
    if (follow.read_all_again) {
        auto all = get_notifications(http->get(), subscription_id, 1);
        if (!all) return std::unexpected(all.error());
        follow = follow_on_all(after, std::move(all->events));
        spooler_time = all->spooler_time;
    }
    return SpoolEvents{std::move(follow.events), follow.missed, follow.restarted, follow.next,
                       spooler_time};
}

}  // namespace kp::platform
