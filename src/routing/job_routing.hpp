#pragma once
// Routing of a pulled job: what it prints and on which local printers, decided as a value
// before anything is committed; the items grouped per printer. Nothing here prints.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "core/config.hpp"

namespace kp {

// How a payload is printed: "text", "pdf" or "image".
namespace ContentKind {
inline constexpr std::string_view kText = "text";
inline constexpr std::string_view kPdf = "pdf";
inline constexpr std::string_view kImage = "image";
}  // namespace ContentKind

// A text payload read once as JSON: shared by every item of the job and handed whole to the
// renderer's task, which may outlive the poll.
struct PayloadDocument {
    bool is_json = false;
    nlohmann::json value;  // null unless is_json
};
using SharedPayloadDocument = std::shared_ptr<const PayloadDocument>;

// The strict reading of a payload text: one JSON value, nesting bounded, else not JSON.
SharedPayloadDocument read_payload_document(std::string_view payload);

struct PrintJobBatchItem {
    std::string payload;
    std::string content_type;
    std::string payload_type;
    std::string print_format;
    nlohmann::json job;
    // Set by routing for text payloads; when empty, dispatch reads the payload itself.
    SharedPayloadDocument document;
    // The journal's delivery this item prints (0 outside the journal).
    std::int64_t delivery = 0;
    std::string delivery_reason;  // why it waited before, if it did
};

// Local printer name to its items, batches kept in the order they were first created so a
// poll prints (and logs) the same way every time.
class BatchMap {
  public:
    void add(const std::string& printer, PrintJobBatchItem item);
    using Batch = std::pair<std::string, std::vector<PrintJobBatchItem>>;
    const std::vector<Batch>& batches() const { return batches_; }
    bool empty() const { return batches_.empty(); }

  private:
    std::vector<Batch> batches_;
    std::unordered_map<std::string, std::size_t> index_;
};

// The job's `id`, null when it has none (or is no object).
nlohmann::json job_id_of(const nlohmann::json& job);
// Whether the job has an `id` member, null included: such jobs get status reports.
bool job_has_id(const nlohmann::json& job);
// The job's printer's `name` (the service's printer), none when it has no such string.
const std::string* service_printer_name(const nlohmann::json& job);

// The local printers mapped to a service printer: the `printerMappings` entry, then the
// extra-printer rows, in order, repeats kept.
std::vector<std::string> resolve_local_printers(const Config& settings, std::string_view name);

// The first `max_bytes` bytes, cut back to a whole character; the text itself when shorter.
std::string_view payload_preview(std::string_view payload, std::size_t max_bytes);

// What routing takes from one job before the printers are looked at.
struct RoutedPayload {
    std::string payload;
    std::string content_type;
    SharedPayloadDocument document;  // for an object payload_data: the object itself
};

// Payload choice (payload_data before image_path) with its log lines; none when the job
// gives nothing to print.
std::optional<RoutedPayload> choose_payload(const nlohmann::json& job);

// The kind an image_path gets from its (lower-cased) ending.
std::string_view content_kind_of_path(std::string_view image_path);

// The item a job prints from its chosen payload, with its batch log line.
PrintJobBatchItem batch_item(const nlohmann::json& job, RoutedPayload chosen);

// What one job's routing decided.
struct RouteDecision {
    enum Kind { Skip, Wait, Print } kind = Skip;
    std::string reason;                 // Skip and Wait
    std::string service_name;           // the job's printer name, when it has one
    std::vector<std::string> printers;  // Print: the local printers, in order
    PrintJobBatchItem item;             // Print
};

// Validates one job and finds its local printers, with the routing log lines. A job whose
// printer has no local mapping waits (Wait) until one is made.
RouteDecision decide_route(const nlohmann::json& job, const Config& settings);

}  // namespace kp
