/*
 * Lays out plain text lines for receipt and ticket printers and builds the batched print test
 * document from the ESC/POS constants. The print format sets the column width, and two-column
 * lines put spaces between their two parts.
 */
#include "render/escpos.hpp"

#include <fmt/format.h>

#include "base/utf8_text.hpp"

namespace kp {

// Only the two thermal names are matched; every other format, including an empty one, gets 44.
std::size_t text_width_for_format(std::string_view print_format) {
    if (print_format == "thermal56mm") return 30;
    if (print_format == "thermal112mm") return 60;
    return 44;
}

namespace {
std::string join_with_gap(std::string_view left, std::string_view right, std::size_t left_len,
                          std::size_t right_len, std::size_t width) {
    // The gap is the width minus both lengths, stopping at zero. Width 30 with "Total" and "12.50"
    // gives 20 spaces; parts that together exceed the width are joined with no space.
    std::size_t gap = width > left_len ? width - left_len : 0;
    gap = gap > right_len ? gap - right_len : 0;
    std::string line;
    line.reserve(left.size() + gap + right.size());
    line.append(left);
    line.append(gap, ' ');
    line.append(right);
    return line;
}
}  // namespace

std::string two_column_line(std::size_t width, std::string_view left, std::string_view right) {
    // Columns are Unicode scalar values, so "Café" takes 4 columns though it is 5 bytes;
    // two_column_line_bytes would count 5.
    return join_with_gap(left, right, utf8::scalar_count(left), utf8::scalar_count(right), width);
}

std::string two_column_line_bytes(std::string_view left, std::string_view right,
                                  std::size_t width) {
    return join_with_gap(left, right, left.size(), right.size(), width);
}

namespace {
// The header line shows the job's `id` as compact JSON; a job that is not an object with an
// `id` (or not JSON at all) has none.
std::string batch_header(const std::string& job_text) {
    // Parsing without exceptions yields a discarded value on bad JSON, and the job then gets no
    // header line.
    nlohmann::json job = nlohmann::json::parse(job_text, nullptr, false);
    if (job.is_discarded() || !job.is_object()) return {};
    auto it = job.find("id");
    if (it == job.end()) return {};
    // dump(-1) is compact, and invalid UTF-8 in a string is replaced instead of throwing. An id of
    // 42 gives "=== JOB 42 ===", and a string id keeps its quotes.
    return fmt::format("=== JOB {} ===",
                       it->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)) +
           std::string(escpos::kLineFeed);
}

std::string batch_body(const BatchTestJob& job) {
    const auto& type = job.content_type;
    // Only text is printed as it is. The other known types print their size in bytes, so a
    // 120-byte PDF URL prints "[PDF URL - 120 chars]".
    if (type == "text") return job.content;
    if (type == "pdf") return fmt::format("[PDF URL - {} chars]", job.content.size());
    if (type == "html") return fmt::format("[HTML Content - {} chars]", job.content.size());
    if (type == "image") return fmt::format("[Image URL - {} chars]", job.content.size());
    return "[Unknown content type]";
}
}  // namespace

std::string build_batch_text(const std::vector<BatchTestJob>& jobs) {
    std::string doc;
    // Each job is preceded by two newlines and followed by one. An empty list still gives the
    // setup commands, three newlines and kPartialCut.
    doc.append(escpos::kInit).append(escpos::kAlignLeft).append(escpos::kModeNormal);
    for (const auto& job : jobs) {
        doc.append("\n\n");
        doc.append(batch_header(job.job));
        doc.append(batch_body(job));
        doc.append("\n");
    }
    doc.append("\n\n\n").append(escpos::kPartialCut);
    return doc;
}

}  // namespace kp
