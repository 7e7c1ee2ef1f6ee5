/*
 * Turns one pulled job, a JSON value, into a RouteDecision. choose_payload picks payload_data or
 * falls back to image_path, resolve_local_printers maps the job's printer name through the
 * settings, and batch_item builds the item with its parsed document. decide_route runs these in
 * order and stops at the first missing piece: Skip with a reason, Wait when no local printer is
 * mapped, or Print with the printers and the item. BatchMap groups items per printer in first-seen
 * order. JSON reads go through member and string_member, which return null rather than throwing on
 * a missing or wrongly typed member.
 */
#include "routing/job_routing.hpp"

#include <fmt/format.h>
#include <array>

#include "base/json_text.hpp"
#include "base/utf8_text.hpp"
#include "core/log.hpp"

namespace kp {

namespace {

// Bytes of payload shown on the console batch line.
constexpr std::size_t kRoutingPreviewBytes = 50;
// Used when the job's printer has no print_format string.
constexpr std::string_view kDefaultPrintFormat = "thermal80mm";

bool is_blank(std::string_view text) {
    return utf8::trim_unicode_space(text).empty();
}

// UTF-8 continuation bytes have the form 10xxxxxx.
bool is_continuation(unsigned char c) {
    return (c & 0xC0) == 0x80;
}

const nlohmann::json* member(const nlohmann::json& object, const char* name) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

const std::string* string_member(const nlohmann::json& object, const char* name) {
    const auto* m = member(object, name);
    // The pointer points into `object` and is valid only while the job value lives.
    return m && m->is_string() ? &m->get_ref<const std::string&>() : nullptr;
}

}  // namespace

SharedPayloadDocument read_payload_document(std::string_view payload) {
    auto doc = std::make_shared<PayloadDocument>();
    // On a parse failure the document stays is_json false with a null value; the returned pointer
    // itself is never null.
    if (auto value = parse_json_text(payload)) {
        doc->is_json = true;
        doc->value = std::move(*value);
    }
    return doc;
}

void BatchMap::add(const std::string& printer, PrintJobBatchItem item) {
    // try_emplace inserts only for a new printer, using the index of the batch about to be
    // appended. Adding A, B, A gives [A: 2 items, B: 1 item].
    auto [it, created] = index_.try_emplace(printer, batches_.size());
    if (created) batches_.emplace_back(printer, std::vector<PrintJobBatchItem>{});
    batches_[it->second].second.push_back(std::move(item));
}

nlohmann::json job_id_of(const nlohmann::json& job) {
    const auto* id = member(job, "id");
    // An `id` present as null also gives null here; job_has_id tells the two cases apart.
    return id ? *id : nlohmann::json(nullptr);
}

bool job_has_id(const nlohmann::json& job) {
    return member(job, "id") != nullptr;
}

const std::string* service_printer_name(const nlohmann::json& job) {
    const auto* printer = member(job, "printer");
    return printer ? string_member(*printer, "name") : nullptr;
}

std::vector<std::string> resolve_local_printers(const Config& settings, std::string_view name) {
    std::vector<std::string> out;
    // A mapping may be a plain string or an object with a printerName string. Empty names and
    // other value types add nothing.
    if (settings.printerMappings && settings.printerMappings->is_object()) {
        const auto& mappings = *settings.printerMappings;
        if (auto it = mappings.find(name); it != mappings.end()) {
            if (it->is_string()) {
                const auto& s = it->get_ref<const std::string&>();
                if (!s.empty()) out.push_back(s);
            } else if (const auto* p = string_member(*it, "printerName"); p && !p->empty()) {
                out.push_back(*p);
            }
        }
    }
    // Extra rows are appended after the main entry and repeats are kept, so one printer can appear
    // twice.
    if (settings.additionalPrinterMappings)
        for (const auto& row : *settings.additionalPrinterMappings)
            if (row.kitchenAlias == name && !row.printerName.empty())
                out.push_back(row.printerName);
    return out;
}

std::string_view payload_preview(std::string_view payload, std::size_t max_bytes) {
    // Past this point size > max_bytes, so payload[cut] is in range. If byte 50 is the second byte
    // of a character that starts at 49, cut becomes 49 and that character is left out whole.
    if (payload.size() <= max_bytes) return payload;
    std::size_t cut = max_bytes;
    while (cut > 0 && is_continuation(static_cast<unsigned char>(payload[cut]))) --cut;
    return payload.substr(0, cut);
}

std::string_view content_kind_of_path(std::string_view image_path) {
    // Endings are matched after lower-casing: "a.PDF" is pdf, "b.JPEG" is image, and anything else
    // is text.
    const std::string lower = utf8::to_lower(image_path);
    if (lower.ends_with(".pdf")) return ContentKind::kPdf;
    static constexpr std::array<std::string_view, 6> kImageEndings = {".png", ".jpg", ".jpeg",
                                                                      ".gif", ".bmp", ".webp"};
    for (auto ending : kImageEndings)
        if (lower.ends_with(ending)) return ContentKind::kImage;
    return ContentKind::kText;
}

std::optional<RoutedPayload> choose_payload(const nlohmann::json& job) {
    std::optional<RoutedPayload> chosen;
    // A non-blank string or an object in payload_data wins. A blank string, null or any other type
    // falls through to image_path.
    if (const auto* data = member(job, "payload_data")) {
        if (data->is_string()) {
            const auto& text = data->get_ref<const std::string&>();
            if (!is_blank(text)) {
                log_both("✅ Using payload_data (string) - PRIORITY over image_path");
                chosen = RoutedPayload{text, std::string(ContentKind::kText), nullptr};
            } else {
                log_both("⚠️ payload_data string is empty, will try image_path");
            }
        } else if (data->is_object()) {
            log_both("✅ Using payload_data (JSON object) - PRIORITY over image_path");
            // The object is kept as the parsed document, so it is never reparsed; its payload text
            // is the compact serialization.
            auto doc = std::make_shared<PayloadDocument>(PayloadDocument{true, *data});
            chosen = RoutedPayload{compact_json_text(*data), std::string(ContentKind::kText),
                                   std::move(doc)};
        } else if (data->is_null()) {
            log_both("⚠️ payload_data is null, will try image_path");
        } else {
            log_both("⚠️ payload_data is not a string or object, will try image_path");
        }
        if (chosen)
            log_both(
                fmt::format("✅ Using payload_data - content_type: '{}'", chosen->content_type));
    }
    if (chosen) return chosen;
    if (const auto* path = string_member(job, "image_path")) {
        log_both("📝 payload_data is null/empty/invalid, using image_path as fallback");
        // A blank image_path still logs the fallback line but yields no payload.
        if (!is_blank(*path))
            return RoutedPayload{*path, std::string(content_kind_of_path(*path)), nullptr};
    }
    return std::nullopt;
}

PrintJobBatchItem batch_item(const nlohmann::json& job, RoutedPayload chosen) {
    const auto* printer = member(job, "printer");
    const std::string* payload_type = string_member(job, "payload_type");
    const std::string* format = printer ? string_member(*printer, "print_format") : nullptr;
    PrintJobBatchItem item;
    item.payload = std::move(chosen.payload);
    item.content_type = std::move(chosen.content_type);
    item.payload_type = payload_type ? *payload_type : std::string();
    item.print_format = format ? *format : std::string(kDefaultPrintFormat);
    item.job = job;
    // Read once here; every printer of the job shares the reading.
    item.document =
        item.content_type == ContentKind::kText
            ? (chosen.document ? std::move(chosen.document) : read_payload_document(item.payload))
            : nullptr;

    std::string line = fmt::format(
        "📦 Adding job to batch - payload length: {}, content_type: '{}', payload_type: "
        "'{}', print_format: '{}'",
        item.payload.size(), item.content_type, item.payload_type, item.print_format);
    // The console line carries the preview; the log gets the line without it.
    print_line(fmt::format("{}, payload preview: {}...", line,
                           payload_preview(item.payload, kRoutingPreviewBytes)));
    add_log(line);
    return item;
}

RouteDecision decide_route(const nlohmann::json& job, const Config& settings) {
    RouteDecision d;
    // Payload is checked before the printer name, but service_name is recorded even when the
    // payload is missing.
    auto chosen = choose_payload(job);
    const std::string* service_name = service_printer_name(job);
    if (service_name) d.service_name = *service_name;
    if (!chosen) {
        log_both("❌ No payload found in job");
        d.reason = "No payload in job";
        return d;
    }
    if (!service_name) {
        log_both("❌ No printer name found in job");
        d.reason = "No printer name in job";
        return d;
    }
    d.printers = resolve_local_printers(settings, *service_name);
    if (d.printers.empty()) {
        d.kind = RouteDecision::Wait;
        // The wording depends only on whether printerMappings is set, even when additional
        // mappings exist.
        d.reason = settings.printerMappings
                       ? fmt::format("Empty mapping for API printer: {}", *service_name)
                       : std::string("No printer mappings configured");
        print_line(fmt::format("❌ {}", d.reason));
        add_log(d.reason);
        return d;
    }

    // The chosen payload is moved into the item only on the Print path.
    d.item = batch_item(job, std::move(*chosen));
    d.kind = RouteDecision::Print;
    return d;
}

}  // namespace kp
