// The strict JSON text reader: any bytes. A document it accepts is also accepted by the
// skipping reader and reads back to the same value from both written layouts; on UTF-8
// text within the nesting limit it agrees with nlohmann's own parser.
#include "base/json_text.hpp"
#include "base/utf8_check.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kp;
    const std::string_view text = fuzz::as_text(data, size);
    auto parsed = parse_json_text(text);

    JsonTextReader skipper(text);
    const bool skipped = skipper.skip_value().has_value() && skipper.end_of_text().has_value();
    // nlohmann ends a text at a NUL byte and has no nesting or number-range limit.
    if (is_valid_utf8(text) && text.find('\0') == std::string_view::npos) {
        const nlohmann::json other = nlohmann::json::parse(text, nullptr, false);
        if (parsed)
            fuzz::check(!other.is_discarded() && other == *parsed,
                        "nlohmann reads an accepted document otherwise");
        else if (parsed.error().find("recursion limit") == std::string::npos &&
                 parsed.error().find("out of range") == std::string::npos)
            fuzz::check(other.is_discarded(), "a document nlohmann reads is refused");
    }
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
