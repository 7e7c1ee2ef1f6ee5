#pragma once
// The two print transports (raw bytes and framed plain text), the drawer pulse and the cut.
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace kp {

// Sends the bytes unchanged to the printer's queue; blocks until the spooler took them.
Status print_raw(std::string_view printer, std::string_view document);

// 1B 70 m 19 FA with m = 1 for pin "1" (true) and 0 for pin "2" (false).
std::string drawer_kick_pulse(bool pin);
// The partial cut 1B 69.
std::string paper_cut_bytes();
std::string_view pin_label(bool pin);

Status open_cash_drawer(std::string_view printer, bool pin);
// Logs its cutting line and sends the partial cut; the pin flag only shows in the line.
Status cut_paper_body(std::string_view printer, bool pin);

enum class ShareErrorKind { None, Sharing, Access, Path };

// Classifies a failed copy's trimmed error output by the known wordings (first hit wins).
ShareErrorKind classify_share_error(std::string_view error_output);

// 1B 40, 1B 61 00, 1B 21 00, the content, six line feeds, 1B 69.
std::string text_print_document(std::string_view content);

// Prints plain text framed for a receipt printer; failures come back as advice texts.
Status print_to_windows_printer(std::string_view printer, std::string_view content);

}  // namespace kp
