// The .env line syntax on any bytes, with a few variables known to the lookup.
#include <string>

#include "core/env_parse.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kp;
    const std::string_view text = fuzz::as_text(data, size);
    auto lookup = [](std::string_view name) -> std::optional<std::string> {
        if (name == "HOME") return std::string("/home/cook");
        if (name == "A") return std::string("$A ${A}");  // never expanded twice
        return std::nullopt;
    };
    std::size_t total = 0;
    auto set = [&](std::string name, std::string value) {
        fuzz::check(!name.empty(), "a variable without a name");
        total += name.size() + value.size();
    };
    parse_env_text(text, lookup, set);
    // Each byte of input gives at most one lookup's worth of output.
    fuzz::check(total <= (text.size() + 1) * 8, "output out of proportion to the input");
    return 0;
}
