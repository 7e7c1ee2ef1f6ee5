/*
 * Prints one batch item on one printer by choosing a path from its content_type, then, for text,
 * from its payload type or JSON keys. PDF and image items, kitchen tickets and receipts run
 * through run_blocking, which carries the caller's spool watch onto the blocking task so the
 * spooler job stays tied to that watch. Plain text, and JSON that matches no format, go straight
 * to the text path on the caller's thread with the original payload. PrintPaths bundles the six
 * paths as functions: standard() wires the real transports and renderers, and over_raw_transport()
 * swaps every ESC/POS path for one raw send.
 */
#include "printing/content_dispatch.hpp"

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "printer/pdf_print.hpp"
#include "printer/print_transport.hpp"
#include "printer/spool_watch.hpp"
#include "render/image_print.hpp"
#include "render/kitchen_ticket.hpp"
#include "render/order_receipt.hpp"

namespace kp {

namespace {

// Passed to payload_preview in the console lines below as the size of the payload preview.
constexpr std::size_t kDispatchPreviewBytes = 100;

// A non-object value, including an array or string, never matches; an empty key list matches any
// object. Only presence is checked, not the types of the values.
bool has_all(const nlohmann::json& value, std::initializer_list<const char*> keys) {
    if (!value.is_object()) return false;
    for (const char* k : keys)
        if (!value.contains(k)) return false;
    return true;
}

// Waits for a blocking body. The body prints under the caller's spool watch, so its spooler
// job is the caller's.
template <class Body>
Status run_blocking(Body body, fmt::format_string<std::string_view> failure_pattern) {
    // current_spool_watch() is read here, on the calling thread, because the body runs on another
    // one; the ScopedSpoolWatch installs that watch there for the body's whole run. The lambda is
    // mutable so the captured watch can be moved into the scope.
    auto task = blocking_print_task(
        [watch = current_spool_watch(), body = std::move(body)]() mutable -> Status {
            ScopedSpoolWatch scope(std::move(watch));
            return body();
        });
    // A failure of the task itself becomes an error built from failure_pattern; otherwise the
    // body's own Status is returned unchanged, success or failure.
    Result<Status> outcome = task.wait();
    if (!outcome) return fail(fmt::format(failure_pattern, std::string_view(outcome.error())));
    return *outcome;
}

}  // namespace

Status dispatch_print_content(const PrintJobBatchItem& item, const std::string& printer,
                              const PrintPaths& paths) {
    // Kinds are checked in a fixed order: PDF, then image, then text. Any other content_type is
    // refused without printing anything.
    const std::string& kind = item.content_type;
    log_both(fmt::format("🔍 DEBUG: About to match content_type='{}', payload length={}", kind,
                         item.payload.size()));
    if (kind == ContentKind::kPdf) {
        log_both(fmt::format("🖨️ Printing PDF from URL: {}", item.payload));
        return run_blocking(
            [pdf = paths.pdf, printer, url = item.payload] { return pdf(printer, url); },
            "PDF printing task failed: {}");
    }
    if (kind == ContentKind::kImage) {
        print_line(
            fmt::format("🖨️ WARNING: Processing as IMAGE - content_type='{}', payload: {}...",
                        kind, payload_preview(item.payload, kDispatchPreviewBytes)));
        add_log(fmt::format("🖨️ WARNING: Processing as IMAGE - content_type='{}'", kind));
        log_both(fmt::format("🖨️ Printing image from URL: {}", item.payload));
        return run_blocking(
            [image = paths.image, printer, url = item.payload] { return image(printer, url); },
            "Image printing task failed: {}");
    }
    if (kind != ContentKind::kText) return fail("No valid content found to print");

    print_line(
        fmt::format("✅ Processing as TEXT - content_type='{}', payload_type from job: '{}', "
                    "payload preview: {}...",
                    kind, item.payload_type, payload_preview(item.payload, kDispatchPreviewBytes)));
    add_log(fmt::format("✅ Processing as TEXT - content_type='{}', payload_type: '{}'", kind,
                        item.payload_type));

    // A document already parsed on the item is reused; otherwise the payload is parsed here, once,
    // and the same document feeds both the route choice and the renderer.
    SharedPayloadDocument document =
        item.document ? item.document : read_payload_document(item.payload);
    auto [route, line] = choose_text_route(item.payload_type, *document);
    log_both(line);
    // Only the kitchen ticket and receipt routes render from the parsed JSON. Both pass
    // item.print_format through to the renderer unchanged.
    switch (route) {
        case PrintRoute::KitchenTicket:
            return run_blocking(
                [kot = paths.kot, printer, document, format = item.print_format] {
                    return kot(printer, document->value, format);
                },
                "KOT printing task failed: {}");
        case PrintRoute::Receipt:
            return run_blocking(
                [receipt = paths.receipt, printer, document, format = item.print_format] {
                    return receipt(printer, document->value, format);
                },
                "Order printing task failed: {}");
        default:
            // PlainText and any other route send item.payload as it came, not the parsed document,
            // and run on this thread without run_blocking, so there is no spool watch hand-over
            // and no task bound.
            return paths.text(printer, item.payload);
    }
}

// Images, kitchen tickets and receipts render to ESC/POS bytes and send them through print_raw;
// plain text and the drawer use their own transport functions.
PrintPaths PrintPaths::standard() {
    PrintPaths p;
    p.pdf = [](const std::string& printer, const std::string& url) {
        return print_pdf_from_url(printer, url);
    };
    p.image = [](const std::string& printer, const std::string& url) {
        return print_image_from_url_body(printer, url, print_raw);
    };
    p.kot = [](const std::string& printer, const nlohmann::json& payload,
               const std::string& format) {
        return print_kot_from_json(printer, payload, format, print_raw);
    };
    p.receipt = [](const std::string& printer, const nlohmann::json& payload,
                   const std::string& format) {
        return print_order_receipt_from_json(printer, payload, format, print_raw);
    };
    p.text = [](const std::string& printer, std::string_view text) {
        return print_to_windows_printer(printer, text);
    };
    p.drawer = [](const std::string& printer, bool pin) { return open_cash_drawer(printer, pin); };
    return p;
}

// Starts from standard() so the PDF path stays on the spooler; every other path copies `send` by
// value. Plain text is wrapped by text_print_document and the drawer becomes
// drawer_kick_pulse(pin) bytes, so everything reaches `send` as bytes.
PrintPaths PrintPaths::over_raw_transport(RawTransport send) {
    PrintPaths p = standard();
    p.image = [send](const std::string& printer, const std::string& url) {
        return print_image_from_url_body(printer, url, send);
    };
    p.kot = [send](const std::string& printer, const nlohmann::json& payload,
                   const std::string& format) {
        return print_kot_from_json(printer, payload, format, send);
    };
    p.receipt = [send](const std::string& printer, const nlohmann::json& payload,
                       const std::string& format) {
        return print_order_receipt_from_json(printer, payload, format, send);
    };
    p.text = [send](const std::string& printer, std::string_view text) {
        return send(printer, text_print_document(text));
    };
    p.drawer = [send](const std::string& printer, bool pin) {
        return send(printer, drawer_kick_pulse(pin));
    };
    return p;
}

// The item's type wins even if the document names another. With an empty item type and the
// document {"payload_type":"kot"}, the result is "kot". A non-string payload_type, a non-object or
// non-JSON document gives the empty text.
std::string payload_type_in_force(std::string_view item_payload_type,
                                  const PayloadDocument& document) {
    if (!item_payload_type.empty()) return std::string(item_payload_type);
    if (document.is_json && document.value.is_object()) {
        auto it = document.value.find("payload_type");
        if (it != document.value.end() && it->is_string()) return it->get<std::string>();
    }
    return {};
}

// Any named type is tested before the key structure, so payload_type "thermal_report" prints as
// text even when its keys look like a ticket. An unrecognised named type, such as "invoice", still
// falls through to the key checks. The lines are string literals, so TextRoute's string_view stays
// valid.
TextRoute choose_text_route(std::string_view item_payload_type, const PayloadDocument& document) {
    if (!document.is_json) return {PrintRoute::PlainText, "🖨️ Printing regular text content"};
    const std::string type = payload_type_in_force(item_payload_type, document);
    if (type == "kot")
        return {PrintRoute::KitchenTicket,
                "📝 Detected payload_type='kot', formatting and printing KOT"};
    if (type == "order")
        return {PrintRoute::Receipt,
                "📝 Detected payload_type='order', formatting and printing Order Receipt"};
    if (type == "thermal_report")
        return {PrintRoute::PlainText,
                "📝 Detected payload_type='thermal_report', printing as text"};
    // The ticket keys are tested first, so an object that has both sets of keys, such as header,
    // kot_title, order_info, items, restaurant and summary, is printed as a kitchen ticket.
    if (has_all(document.value, {"header", "kot_title", "order_info", "items"}))
        return {PrintRoute::KitchenTicket,
                "📝 Detected KOT structure (no payload_type), formatting and printing"};
    if (has_all(document.value, {"restaurant", "order_info", "items", "summary"}))
        return {PrintRoute::Receipt,
                "📝 Detected Order structure (no payload_type), formatting and printing"};
    return {PrintRoute::PlainText, "📝 JSON detected but not recognized format, printing as text"};
}

}  // namespace kp
