/*
 * Builds a kitchen order ticket as one ESC/POS string from payload JSON and hands it to the
 * transport. Every field is read through PayloadReader with a fixed default, so missing members
 * print placeholder text instead of causing a failure. The document runs in order: printer resets
 * and feeds, kitchen name, optional title, a header block for order, table, date, time, waiter and
 * order type, then the item table, feeds and cut. ticket_title and order_type resolve the two
 * fields whose payload shape varies.
 */
#include "render/kitchen_ticket.hpp"

#include <fmt/format.h>

#include "core/log.hpp"
#include "render/escpos.hpp"
#include "render/payload_reader.hpp"

namespace kp {

namespace {
// This value also marks "no usable title": build_kot_document skips the title line when the title
// equals it, so a payload title that is literally "KOT #0" is skipped too.
constexpr std::string_view kMissingTitle = "KOT #0";

std::string ticket_title(const PayloadReader& p, const std::string& order_number) {
    // Sources are tried in this order, and the first that yields text wins even when that text is
    // empty; an empty winner becomes the missing-title marker and the later sources are not tried.
    for (JsonPath source : {JsonPath{"kot_title", "full_title"}, JsonPath{"kot_title"},
                            JsonPath{"kot_number"}, JsonPath{"order_info", "kot_number"}}) {
        if (auto title = p.text(source))
            return title->empty() ? std::string(kMissingTitle) : *title;
    }
    // With no title in the payload, the order number is used, unless it is empty or is the "#0"
    // default that build_kot_document passes when order_number.value is absent.
    if (order_number.empty() || order_number == "#0") return std::string(kMissingTitle);
    return order_number;
}

// Holds the label and value of the order-type line; an empty value leaves the line out.
struct OrderType {
    std::string label = "Order Type";
    std::string value;
};

OrderType order_type(const PayloadReader& p) {
    OrderType t;
    const auto* v = p.find({"order_info", "order_type"});
    if (v == nullptr) return t;
    // A plain string sets only the value, while an object may also replace the label; any other
    // JSON type leaves the value empty, so no line is printed.
    if (v->is_string()) {
        t.value = v->get<std::string>();
    } else if (v->is_object()) {
        PayloadReader o(*v);
        if (auto label = o.text({"label"})) t.label = *label;
        if (auto value = o.text({"value"})) t.value = *value;
    }
    return t;
}
}  // namespace

std::string build_kot_document(const std::string& printer_name, const nlohmann::json& payload,
                               const std::string& print_format) {
    using namespace escpos;
    log_both(fmt::format("Printing KOT from JSON on printer: {} with format: {}", printer_name,
                         print_format));
    const PayloadReader p(payload);
    log_both(fmt::format("RTL detected: {}", p.is_true({"is_rtl"})));

    // The print format sets the column width for the two-column lines and the rules.
    const std::size_t w = text_width_for_format(print_format);
    const std::string kitchen = p.text_or({"header", "kot_place_name"}, "Default Kitchen");
    const std::string order_number = p.text_or({"order_info", "order_number", "value"}, "#0");
    const std::string title = ticket_title(p, order_number);
    const std::string table_label = p.text_or({"order_info", "table", "label"}, "Table");
    const std::string table_value = p.text_or({"order_info", "table", "value"}, "-");
    const std::string date_label = p.text_or({"order_info", "date", "label"}, "Date");
    const std::string date_value = p.text_or({"order_info", "date", "value"}, "");
    const std::string time_label = p.text_or({"order_info", "time", "label"}, "Time");
    const std::string time_value = p.text_or({"order_info", "time", "value"}, "");
    const std::string waiter_label = p.text_or({"order_info", "waiter", "label"}, "Waiter");
    const std::string waiter_value = p.text_or({"order_info", "waiter", "value"}, "");
    const OrderType type = order_type(p);
    const std::string item_heading = p.text_or({"translations", "item_name"}, "Item Name");
    const std::string qty_heading = p.text_or({"translations", "qty"}, "Qty");
    log_both(fmt::format("KOT Number extracted: {} (order_number: {})", title, order_number));

    std::string doc;
    doc.reserve(1024);
    doc.append(kInit).append(kInit);
    doc.append(kAlignLeft).append(kModeNormal).append(kBoldOff).append(kFeedZeroDots);
    doc.append(5, '\n');
    doc.append(kInit).append(kAlignLeft).append(kModeNormal).append(kBoldOff).append("\n\n");
    doc.append(kAlignLeft).append(kAlignCentre).append(kBoldOff).append(kBoldOn);
    doc.append(kitchen);
    doc.append(kBoldOff).append("\n\n");
    if (title == kMissingTitle) {
        log_both("⚠️ Warning: KOT number is missing or empty, skipping KOT number print");
    } else {
        doc.append(kAlignLeft).append(kAlignCentre).append(kModeNormal).append(kBoldOff);
        doc.append(kModeDoubleHeight).append(kBoldOn).append(title);
        doc.append(kModeNormal).append(kBoldOff).append("\n\n");
    }
    doc.append(kAlignLeft).append(w, '-').append("\n");
    doc.append(kAlignLeft).append(kBoldOn);
    // The order number goes on the left and the table as "label: value" on the right, in bold, for
    // example "#12" and "Table: 5".
    doc.append(two_column_line(w, order_number, table_label + ": " + table_value));
    doc.append(kBoldOff).append("\n");
    doc.append(two_column_line(w, date_label + ": " + date_value, time_label + ": " + time_value));
    doc.append("\n");
    // The waiter and order-type lines appear only when their value is non-empty; a label is never
    // printed alone.
    if (!waiter_value.empty()) {
        doc.append(waiter_label).append(": ").append(kBoldOn).append(waiter_value);
        doc.append(kBoldOff).append("\n");
    }
    if (!type.value.empty()) {
        doc.append(type.label).append(": ").append(kBoldOn).append(type.value);
        doc.append(kBoldOff).append("\n");
    }
    doc.append(32, '-').append("\n");
    doc.append(kAlignLeft).append(kBoldOn).append(two_column_line(w, item_heading, qty_heading));
    doc.append(kBoldOff).append("\n");
    doc.append(w, '_').append("\n");
    if (const auto* items = p.array({"items"})) {
        for (const auto& item : *items) {
            const PayloadReader it(item);
            auto name = it.text({"item_name"});
            // Items with a missing or empty name are dropped, and a quantity that unsigned_integer
            // does not return prints as 0.
            if (!name || name->empty()) continue;
            const auto quantity = it.unsigned_integer({"quantity"}).value_or(0);
            doc.append(two_column_line(w, *name, std::to_string(quantity))).append("\n");
        }
    }
    doc.append("\n\n\n").append(kCutTwo);
    return doc;
}

// The document is built, with its log lines, before the transport runs, whatever the transport
// then returns.
Status print_kot_from_json(const std::string& printer_name, const nlohmann::json& payload,
                           const std::string& print_format, const RawTransport& send) {
    const std::string doc = build_kot_document(printer_name, payload, print_format);
    return send(printer_name, doc);
}

}  // namespace kp
