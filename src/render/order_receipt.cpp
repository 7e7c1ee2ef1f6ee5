/*
 * Builds a customer order receipt as one ESC/POS string from payload JSON and sends it through the
 * transport. Fields are read with PayloadReader and defaults, and labels are translated through
 * the payload's translations object with English fallbacks. Most optional sections are governed by
 * receipt_settings switches. The sections run in order: optional logo, restaurant name, address
 * and phone, order line and optional table, waiter and customer lines, item table, summary with
 * taxes and total, thank-you text, optional payment details, optional QR code, then feeds and cut.
 * Images go through render_receipt_image; a failed conversion is logged and the image left out, so
 * building never fails.
 */
#include "render/order_receipt.hpp"

#include <fmt/format.h>
#include <cstdio>

#include "core/log.hpp"
#include "render/escpos.hpp"
#include "render/payload_reader.hpp"
#include "render/raster.hpp"
#include "render/receipt_rows.hpp"

namespace kp {

// Two decimals with a dollar sign in front: 12.5 gives "$12.50" and 3 gives "$3.00".
std::string format_tax_amount(double value) {
    char buf[400];
    std::snprintf(buf, sizeof buf, "%.2f", value);
    return std::string("$") + buf;
}

// Strips a data URL prefix: "data:image/png;base64,<body>" gives "<body>". Text that does not
// start with "data:", or has no comma, is returned unchanged, and anything after a further comma
// is dropped.
std::string_view receipt_image_base64(std::string_view text) {
    if (text.size() < 5 || !text.starts_with("data:")) return text;
    auto comma = text.find(',');
    if (comma == std::string_view::npos) return text;
    auto rest = text.substr(comma + 1);
    return rest.substr(0, rest.find(','));
}

namespace {
constexpr std::string_view kNoAmount = "$0.00";

// `formatted` when it is a string, else `value` when it is a string, else "$0.00".
std::string formatted_or_value(const PayloadReader& p, std::string_view member) {
    if (auto f = p.text({member, "formatted"})) return *f;
    return p.text_or({member, "value"}, kNoAmount);
}

// Unlike formatted_or_value, this accepts a numeric amount.value and formats it here: 7.5 gives
// "$7.50".
std::string tax_amount(const PayloadReader& tax) {
    if (auto f = tax.text({"amount", "formatted"})) return *f;
    const auto* v = tax.find({"amount", "value"});
    if (v != nullptr && v->is_number()) return format_tax_amount(v->get<double>());
    return std::string(kNoAmount);
}

// The image's raster bytes when its switch is on and its text converts; a failure is reported
// with `failure_message` and leaves the image out.
std::optional<std::string> receipt_image(bool wanted, const std::optional<std::string>& text,
                                         fmt::format_string<std::string_view> failure_message) {
    // The literal string "null" counts as no image, just like a missing or empty text.
    if (!wanted || !text || text->empty() || *text == "null") return std::nullopt;
    auto bytes = render_receipt_image(receipt_image_base64(*text));
    if (!bytes) {
        log_both(fmt::format(failure_message, std::string_view(bytes.error())));
        return std::nullopt;
    }
    return std::move(*bytes);
}
}  // namespace

std::string build_receipt_document(const std::string& printer_name, const nlohmann::json& payload,
                                   const std::string& print_format) {
    using namespace escpos;
    log_both(fmt::format("Printing Order Receipt from JSON on printer: {} with format: {}",
                         printer_name, print_format));
    const PayloadReader p(payload);
    const std::size_t w = text_width_for_format(print_format);
    // Labels go through translate_label with this object and an English fallback, as in
    // label("phone", "Phone").
    const nlohmann::json* tr = p.object({"translations"});
    auto label = [&](std::string_view key, std::string_view fallback) {
        return translate_label(tr, key, fallback);
    };
    // These switches live under receipt_settings and are read with is_integer_one, while the QR
    // switch under footer is read with is_true.
    auto setting = [&](std::string_view name) {
        return p.is_integer_one({"receipt_settings", name});
    };
    auto hyphens = [&](std::string& doc) { doc.append(w, '-').append("\n"); };

    std::string doc;
    doc.reserve(2048);
    doc.append(kInit).append(kAlignLeft).append(kModeNormal).append(kBoldOff).append(kFeedZeroDots);

    if (auto logo =
            receipt_image(setting("show_restaurant_logo"), p.text({"restaurant", "logo_base64"}),
                          "⚠️ Failed to process logo: {}, continuing without logo")) {
        doc.append(kAlignCentre).append(*logo);
        // After the logo's raster bytes, the printer is re-initialised, and centring, normal mode
        // and bold off are set again before the name.
        doc.append(kInit).append(kAlignCentre).append(kModeNormal).append(kBoldOff).append("\n");
    }

    doc.append(kAlignCentre).append(kBoldOn);
    doc.append(p.text_or({"restaurant", "name"}, "Restaurant"));
    doc.append("\n").append(kBoldOff);

    const std::string address = p.text_or({"branch", "address"}, "");
    if (!address.empty()) {
        doc.append(kAlignCentre);
        // split_address_lines breaks the address apart, and each piece is printed centred on its
        // own line.
        for (const auto& line : split_address_lines(address)) doc.append(line).append("\n");
    }
    const std::string phone = p.text_or({"restaurant", "phone_number"}, "");
    if (!phone.empty()) doc.append(label("phone", "Phone")).append(": ").append(phone).append("\n");

    doc.append(kAlignLeft);
    hyphens(doc);
    doc.append(two_column_line(w, p.text_or({"order_info", "order_number"}, "#0"),
                               p.text_or({"order_info", "date_time"}, "")));
    doc.append("\n");

    // A line is printed only when its switch is on and its value is present and non-empty; its
    // label comes from translations.
    auto optional_line = [&](std::string_view switch_name, JsonPath path, std::string_view key,
                             std::string_view fallback) {
        if (!setting(switch_name)) return;
        auto value = p.text(path);
        if (!value || value->empty()) return;
        doc.append(two_column_line(w, label(key, fallback), *value)).append("\n");
    };
    optional_line("show_table_number", {"order_info", "table", "code"}, "table_number",
                  "Table no.");
    optional_line("show_waiter", {"order_info", "waiter", "name"}, "waiter", "Waiter");
    optional_line("show_customer_name", {"order_info", "customer", "name"}, "customer", "Customer");
    // The customer address is not a two-column line: its label stands alone on a line, and each
    // address line follows below it.
    if (setting("show_customer_address")) {
        auto delivery = p.text({"order_info", "customer", "delivery_address"});
        if (delivery && !delivery->empty()) {
            doc.append(kAlignLeft).append(label("customer_address", "Customer Address"));
            doc.append("\n");
            for (const auto& line : split_address_lines(*delivery)) doc.append(line).append("\n");
        }
    }

    hyphens(doc);
    doc.append(kBoldOn);
    doc.append(format_item_row(w, label("qty", "Qty"), label("item_name", "Item Name"),
                               label("price", "Price"), label("amount", "Amount")));
    doc.append("\n").append(kBoldOff);
    hyphens(doc);
    if (const auto* items = p.array({"items"})) {
        for (const auto& item : *items) {
            const PayloadReader it(item);
            // A missing quantity prints as "1" here, whereas the kitchen ticket prints 0.
            auto qty = it.unsigned_integer({"quantity"});
            doc.append(format_item_row(
                w, qty ? std::to_string(*qty) : std::string("1"), it.text_or({"item_name"}, ""),
                formatted_or_value(it, "price"), formatted_or_value(it, "amount")));
            doc.append("\n");
        }
    }
    hyphens(doc);

    // The sub-total line needs summary.sub_total to exist; its label is taken from the payload
    // first, then from translations.
    if (p.find({"summary", "sub_total"}) != nullptr) {
        const PayloadReader sum(*p.find({"summary"}));
        auto sub_label = sum.text({"sub_total", "label"}).value_or(label("sub_total", "Subtotal"));
        doc.append(two_column_line(w, sub_label, formatted_or_value(sum, "sub_total")));
        doc.append("\n");
    }
    if (const auto* taxes = p.array({"summary", "taxes"})) {
        for (const auto& entry : *taxes) {
            const PayloadReader tax(entry);
            std::string tax_label = tax.text_or({"name"}, "");
            auto percent = tax.text({"percent"});
            // A non-empty percent is appended to the name: "VAT" with "5" gives "VAT (5%)".
            if (percent && !percent->empty())
                tax_label = fmt::format("{} ({}%)", tax_label, *percent);
            doc.append(two_column_line(w, tax_label, tax_amount(tax))).append("\n");
        }
    }
    if (p.find({"summary", "total"}) != nullptr) {
        const PayloadReader sum(*p.find({"summary"}));
        auto total_label = sum.text({"total", "label"}).value_or(label("total", "Total"));
        // Only the total is framed by underscore rules and printed in bold.
        doc.append(w, '_').append("\n").append(kBoldOn);
        doc.append(two_column_line(w, total_label, formatted_or_value(sum, "total")));
        doc.append("\n").append(kBoldOff).append(w, '_').append("\n");
    }
    hyphens(doc);

    if (auto thanks = p.text({"footer", "thank_you_message"})) {
        // Alignment returns to left after the centred thank-you text.
        doc.append(kAlignCentre).append(*thanks).append("\n").append(kAlignLeft);
    }

    if (setting("show_payment_details")) {
        doc.append("\n");
        const auto* payments = p.array({"payments"});
        // Only the first payment is printed, as a bold header row followed by its amount, method
        // and date and time; payment_method_label is preferred over payment_method.
        if (payments != nullptr && !payments->empty()) {
            const PayloadReader pay(payments->front());
            auto method = pay.text({"payment_method_label"});
            if (!method) method = pay.text({"payment_method"});
            doc.append(kBoldOn);
            doc.append(format_payment_row(w, label("amount", "Amount"),
                                          label("payment_method", "Payment Method"),
                                          label("date_time", "Date & Time")));
            doc.append("\n").append(kBoldOff);
            doc.append(format_payment_row(w, formatted_or_value(pay, "amount"), method.value_or(""),
                                          pay.text_or({"date_time"}, "")));
            doc.append("\n");
        }
    }

    const bool qr_wanted = p.is_true({"footer", "show_qr_code"});
    const auto qr_text = p.text({"footer", "qr_code_base64"});
    // These conditions are checked here as well as in receipt_image, so the two blank lines are
    // written only when a QR text exists; they remain even if the conversion then fails.
    if (qr_wanted && qr_text && !qr_text->empty() && *qr_text != "null") {
        doc.append("\n\n");
        if (auto qr =
                receipt_image(true, qr_text,
                              "⚠️ Failed to process QR code: {}, continuing without QR code")) {
            doc.append(kAlignCentre).append(*qr);
            // Left alignment is restored after the centred QR code.
            doc.append(kInit).append(kAlignLeft).append(kModeNormal).append(kBoldOff).append("\n");
        }
    }

    doc.append("\n\n\n").append(kCutTwo);
    return doc;
}

// The result is the transport's, since building the document itself never fails.
Status print_order_receipt_from_json(const std::string& printer_name, const nlohmann::json& payload,
                                     const std::string& print_format, const RawTransport& send) {
    const std::string doc = build_receipt_document(printer_name, payload, print_format);
    return send(printer_name, doc);
}

}  // namespace kp
