#pragma once
// How finished documents reach a printer. Bodies take the transport as a parameter; the
// default is the printer access transport, which tests replace.
#include <functional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace kp {

using RawTransport = std::function<Status(const std::string& printer_name, std::string_view bytes)>;

// The transport in use: a test override when set, else the printer access transport.
RawTransport current_raw_transport();
// Tests: replace the transport (an empty function restores the default).
void set_raw_transport_for_tests(RawTransport transport);

// The printer access transport itself (src/render/default_transport.cpp).
Status default_print_raw(const std::string& printer_name, std::string_view bytes);

}  // namespace kp
