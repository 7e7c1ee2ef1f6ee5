// The printer access transport behind the renderers' seam. Printer access lands in its own
// module; until its header is in the tree the seam answers with an error instead.
#include "render/raw_transport_seam.hpp"

#if __has_include("printer/raw_transport.hpp")
#include "printer/raw_transport.hpp"
#define KP_HAVE_PRINT_RAW 1
#elif __has_include("printer/print_transport.hpp")
#include "printer/print_transport.hpp"
#define KP_HAVE_PRINT_RAW 1
#endif

namespace kp {

Status default_print_raw(const std::string& printer_name, std::string_view bytes) {
#ifdef KP_HAVE_PRINT_RAW
    return print_raw(printer_name, bytes);
#else
    (void)printer_name;
    (void)bytes;
    return fail("printer access is not available");
#endif
}

}  // namespace kp
