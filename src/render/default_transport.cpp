#include "render/raw_transport_seam.hpp"

namespace kp {

// Printer access is not part of this build yet.
Status default_print_raw(const std::string&, std::string_view) {
    return fail("printer access is not available");
}

}  // namespace kp
