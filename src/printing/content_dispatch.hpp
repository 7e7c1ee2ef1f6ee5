#pragma once
// One routed item on one local printer: the print path is chosen from the item's kind, its
// payload type and, for JSON, the payload's own keys.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "render/raw_transport_seam.hpp"
#include "routing/job_routing.hpp"

namespace kp {

// The print paths dispatch and the print run call. The defaults are the printer access
// transports and the renderers; over_raw_transport() sends every ESC/POS path's bytes through
// one raw transport instead (a capture in benchmarks and fuzzing).
struct PrintPaths {
    std::function<Status(const std::string& printer, const std::string& url)> pdf;
    std::function<Status(const std::string& printer, const std::string& url)> image;
    std::function<Status(const std::string& printer, const nlohmann::json& payload,
                         const std::string& format)>
        kot;
    std::function<Status(const std::string& printer, const nlohmann::json& payload,
                         const std::string& format)>
        receipt;
    // Not bounded: it runs on the caller's thread to its end.
    std::function<Status(const std::string& printer, std::string_view text)> text;
    std::function<Status(const std::string& printer, bool pin)> drawer;

    static PrintPaths standard();
    // Kitchen tickets, receipts, images, plain text and the drawer pulse go to `send`; PDFs
    // still go to the spooler.
    static PrintPaths over_raw_transport(RawTransport send);
};

// The routes an item can take.
enum class PrintRoute { NoContent, Pdf, Image, KitchenTicket, Receipt, PlainText };

// The payload type in force: the item's when not empty, else the object's own
// "payload_type" string, else none (the empty text).
std::string payload_type_in_force(std::string_view item_payload_type,
                                  const PayloadDocument& document);

// The route for a text payload (kind "text"), and the line that announces it.
struct TextRoute {
    PrintRoute route;
    std::string_view line;
};
TextRoute choose_text_route(std::string_view item_payload_type, const PayloadDocument& document);

// Prints the item on the printer, by the route its kind and payload choose.
Status dispatch_print_content(const PrintJobBatchItem& item, const std::string& printer,
                              const PrintPaths& paths = PrintPaths::standard());

}  // namespace kp
