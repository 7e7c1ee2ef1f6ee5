// Environment values are bytes here; only those that are UTF-8 count as text.
#include <cstdlib>

#include "base/utf8_check.hpp"
#include "platform/environment.hpp"

namespace kp::platform {

std::optional<std::string> environment_variable(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr || !is_valid_utf8(v)) return std::nullopt;
    return std::string(v);
}

}  // namespace kp::platform
