// Placeholder until the record readers land.
#include "core/config.hpp"

namespace kp {

Result<Config> parse_config_json(std::string_view) {
    return fail("not built yet");
}
Result<Config> config_from_json_value(const nlohmann::json&) {
    return fail("not built yet");
}
Result<std::string> config_to_json(const Config&, JsonLayout) {
    return fail("not built yet");
}

}  // namespace kp
