#pragma once
// The kitchen order ticket: payload JSON to a complete ESC/POS document.
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "render/raw_transport_seam.hpp"

namespace kp {

// The ticket document; writes the ticket's log lines. Never fails.
std::string build_kot_document(const std::string& printer_name, const nlohmann::json& payload,
                               const std::string& print_format);

// Builds the ticket and sends it; the result is the transport's.
Status print_kot_from_json(const std::string& printer_name, const nlohmann::json& payload,
                           const std::string& print_format, const RawTransport& send);

}  // namespace kp
