// The settings record from a settings file's text. A record that reads is written in both
// layouts (the file's, with protected keys, and the reply's) and reads back unchanged.
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/config.hpp"
#include "fuzz_check.hpp"
#include "platform/data_protection.hpp"

namespace {
char g_key_dir[] = "/tmp/kp-fuzz-config-XXXXXX";
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The protection key lives in a folder of this run only, removed when the run ends.
    if (!mkdtemp(g_key_dir)) std::abort();
    std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(g_key_dir, ignored);
    });
    setenv("XDG_DATA_HOME", g_key_dir, 1);
    kp::fuzz::check(kp::platform::protect_for_current_user("key").has_value(),
                    "no protection key for the run");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kp;
    auto config = parse_config_json(fuzz::as_text(data, size));
    if (!config) {
        fuzz::check(!config.error().empty(), "a refusal without a message");
        return 0;
    }
    for (JsonLayout layout : {JsonLayout::Compact, JsonLayout::Indented}) {
        auto written = config_to_json(*config, layout);
        fuzz::check(written.has_value(), "a record that reads cannot be written");
        auto again = parse_config_json(*written);
        fuzz::check(again.has_value(), "a written record does not read back");
        fuzz::check(*again == *config, "a written record reads back as another record");
    }
    return 0;
}
