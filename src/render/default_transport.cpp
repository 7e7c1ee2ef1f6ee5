// The renderers send through printer access.
#include "printer/print_transport.hpp"
#include "render/raw_transport_seam.hpp"

namespace kp {

Status default_print_raw(const std::string& printer_name, std::string_view bytes) {
    return print_raw(printer_name, bytes);
}

}  // namespace kp
