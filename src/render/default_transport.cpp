// The printer access transport behind the renderers' seam. The build names printer access's
// header once that module is in the tree; until then the seam answers with an error.
#include "render/raw_transport_seam.hpp"

#ifdef KP_PRINT_RAW_HEADER
#include KP_PRINT_RAW_HEADER
#endif

namespace kp {

Status default_print_raw(const std::string& printer_name, std::string_view bytes) {
#ifdef KP_PRINT_RAW_HEADER
    return print_raw(printer_name, bytes);
#else
    (void)printer_name;
    (void)bytes;
    return fail("printer access is not available");
#endif
}

}  // namespace kp
