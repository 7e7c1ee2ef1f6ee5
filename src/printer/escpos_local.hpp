#pragma once
// Private stand-ins for the shared ESC/POS layout helpers, used until the rendering module
// provides them; same behaviour, kept out of the kp namespace to avoid clashing with it.
#include <string>
#include <string_view>
#include <vector>

namespace kp::printer_local {

std::string two_column_line_bytes(std::string_view left, std::string_view right, std::size_t width);

struct BatchTestJob {
    std::string content;
    std::string job;  // the job as compact JSON text
    std::string content_type;
};
std::string build_batch_text(const std::vector<BatchTestJob>& jobs);

}  // namespace kp::printer_local
