#pragma once
// The customer receipt: payload JSON to a complete ESC/POS document.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "render/raw_transport_seam.hpp"

namespace kp {

// The receipt document; writes the receipt's log lines. Never fails.
std::string build_receipt_document(const std::string& printer_name, const nlohmann::json& payload,
                                   const std::string& print_format);

Status print_order_receipt_from_json(const std::string& printer_name, const nlohmann::json& payload,
                                     const std::string& print_format, const RawTransport& send);

// "$" and the number with two decimals, rounded half to even from its exact binary value.
std::string format_tax_amount(double value);

// The base64 part of an image text: the data of a "data:" URL, else the text itself.
std::string_view receipt_image_base64(std::string_view text);

}  // namespace kp
