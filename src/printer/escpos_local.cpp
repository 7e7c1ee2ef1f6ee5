/*
 * Builds raw printer text: a line with two texts pushed to opposite edges, and a test batch that
 * puts each job's content, or a placeholder giving its size, between fixed control sequences.
 */
#include "printer/escpos_local.hpp"

#include <nlohmann/json.hpp>

#include "core/text_format.hpp"

namespace kp::printer_local {

std::string two_column_line_bytes(std::string_view left, std::string_view right,
                                  std::size_t width) {
    // Example: width 10 with "ab" and "cd" gives a gap of 6; when the two texts reach or pass the
    // width, the gap is 0 and the line runs long instead of being cut.
    std::size_t gap = width > left.size() ? width - left.size() : 0;
    gap = gap > right.size() ? gap - right.size() : 0;
    std::string out(left);
    out.append(gap, ' ');
    out.append(right);
    return out;
}

std::string build_batch_text(const std::vector<BatchTestJob>& jobs) {
    std::string d = "\x1B\x40\x1B\x61";
    d.push_back('\0');
    d.append("\x1B\x21");
    d.push_back('\0');
    for (const auto& j : jobs) {
        d.append("\n\n");
        // Parses without throwing; job text that is not valid JSON just leaves out the header
        // line.
        auto job = nlohmann::json::parse(j.job, nullptr, false);
        if (job.is_object() && job.contains("id"))
            d.append(fmt("=== JOB {} ===\n", job["id"].dump()));
        if (j.content_type == "text")
            d.append(j.content);
        else if (j.content_type == "pdf")
            d.append(fmt("[PDF URL - {} chars]", j.content.size()));
        else if (j.content_type == "html")
            d.append(fmt("[HTML Content - {} chars]", j.content.size()));
        else if (j.content_type == "image")
            d.append(fmt("[Image URL - {} chars]", j.content.size()));
        else
            d.append("[Unknown content type]");
        d.push_back('\n');
    }
    d.append("\n\n\n\x1B\x69");
    return d;
}

}  // namespace kp::printer_local
