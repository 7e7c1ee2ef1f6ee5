#pragma once
// Private temporary files for print data.
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace kp::platform {

// Creates "<folder>/<stem>_<unique><extension>" exclusively with mode 0600 and writes the
// bytes; returns its path. On failure nothing is left behind and the error is the system's.
Result<std::string> write_temp_file(const std::string& folder, std::string_view stem,
                                    std::string_view extension, std::string_view bytes);

}  // namespace kp::platform
