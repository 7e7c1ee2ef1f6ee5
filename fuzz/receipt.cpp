// The customer receipt from a job's payload (logo and QR images included): any JSON renders
// and is sent once.
#include "payload_input.hpp"
#include "render/order_receipt.hpp"
#include "render/raster.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kp::fuzz::silence_console();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kp;
    auto input = fuzz::payload_input(data, size);
    if (!input) return 0;
    fuzz::Capture capture;
    auto sent = print_order_receipt_from_json("Front", input->payload, input->print_format,
                                              capture.transport());
    fuzz::check(sent.has_value(), "a receipt that the transport took is reported as failed");
    fuzz::check(capture.sends == 1 && !capture.bytes.empty(), "a receipt is not sent once");
    // Two images at most, each within the printed bound, and the text of a small payload.
    fuzz::check(capture.bytes.size() <= 2 * kMaxPrintedBytes + (std::size_t{1} << 20),
                "a receipt larger than its images' bound");
    return 0;
}
