// The update host's version.json: whatever it holds, a manifest that reads is written out and
// reads back the same.
#include "updates/update_manifest.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kp;
    auto info = read_update_manifest(fuzz::as_text(data, size));
    if (!info) {
        fuzz::check(!info.error().empty(), "a refused manifest without a reason");
        return 0;
    }
    auto again = read_update_manifest(update_manifest_to_json(*info).dump());
    fuzz::check(again.has_value(), "a written manifest does not read back");
    fuzz::check(*again == *info, "a manifest changes when written and read again");
    return 0;
}
