// The kitchen ticket from a job's payload: any JSON renders and is sent once.
#include "render/kitchen_ticket.hpp"
#include "payload_input.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kp::fuzz::silence_console();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kp;
    auto input = fuzz::payload_input(data, size);
    if (!input) return 0;
    fuzz::Capture capture;
    auto sent =
        print_kot_from_json("Kitchen", input->payload, input->print_format, capture.transport());
    fuzz::check(sent.has_value(), "a ticket that the transport took is reported as failed");
    fuzz::check(capture.sends == 1 && !capture.bytes.empty(), "a ticket is not sent once");
    return 0;
}
