#pragma once
// How finished documents reach a printer. Every print body takes the transport from its
// caller: render sits below printer access and never picks one itself.
#include <functional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace kp {

using RawTransport = std::function<Status(const std::string& printer_name, std::string_view bytes)>;

}  // namespace kp
