// Strict base64: a text that decodes is the one canonical encoding of its bytes, and any
// bytes encode to a text that decodes back to them.
#include <string>

#include "base/base64.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kp;
    const std::string_view input = fuzz::as_text(data, size);
    if (auto decoded = base64_decode(input)) {
        fuzz::check(base64_encode(*decoded) == input, "a decoded text is not canonical");
    } else {
        fuzz::check(!decoded.error().empty(), "a refusal without a message");
    }
    auto back = base64_decode(base64_encode(input));
    fuzz::check(back.has_value() && *back == input, "encoded bytes do not decode back");
    return 0;
}
