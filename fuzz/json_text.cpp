// The strict JSON text reader: any bytes. A document it accepts is also accepted by the
// skipping reader and reads back to the same value from both written layouts.
#include "base/json_text.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kp;
    const std::string_view text = fuzz::as_text(data, size);
    auto parsed = parse_json_text(text);

    JsonTextReader skipper(text);
    const bool skipped = skipper.skip_value().has_value() && skipper.end_of_text().has_value();
    if (!parsed) {
        fuzz::check(!parsed.error().empty(), "a refusal without a message");
        return 0;
    }
    fuzz::check(skipped, "skip_value refuses a document that parses");

    for (JsonLayout layout : {JsonLayout::Compact, JsonLayout::Indented}) {
        std::string written;
        append_json_value(written, *parsed, layout);
        auto again = parse_json_text(written);
        fuzz::check(again.has_value(), "a written document does not read back");
        fuzz::check(*again == *parsed, "a written document reads back as another value");
    }
    return 0;
}
