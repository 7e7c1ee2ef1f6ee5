#pragma once
// The image print bodies: base64 or downloaded images to raster documents, sent to a printer.
// They block (download, pauses, transport) and run on the blocking pool.
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "render/raster.hpp"
#include "render/raw_transport_seam.hpp"

namespace kp {

Status print_base64_image_body(const std::string& printer_name, const std::string& image_text,
                               const RawTransport& send);

Status print_image_from_url_body(const std::string& printer_name, const std::string& url,
                                 const RawTransport& send);

Status print_image_to_80mm_fast_printer_body(const std::string& printer_name,
                                             const std::string& image_text,
                                             const RawTransport& send,
                                             const Sleeper& pause = sleep_for_real);

// Names that mark an 80 mm printer as fast (checked after Unicode lower-casing).
bool is_fast_printer_name(std::string_view printer_name);

}  // namespace kp
