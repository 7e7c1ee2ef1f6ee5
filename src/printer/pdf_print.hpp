#pragma once
// PDF jobs: download, save, hand to the PDF printing facility, clean up.
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace kp {

Status print_pdf_from_url(std::string_view printer, std::string_view url);

// The installed viewers a Windows build tries, in this order.
enum class PdfViewerKind { Sumatra, Adobe };
struct PdfViewer {
    std::string_view executable;
    PdfViewerKind kind;
};
const std::array<PdfViewer, 4>& pdf_viewers();
std::vector<std::string> pdf_viewer_arguments(PdfViewerKind kind, std::string_view printer,
                                              std::string_view pdf_path);

// Tries the viewers in order: a missing executable is skipped without a start, a failed
// start or a non-zero exit code moves on; the first exit code 0 ends the search. Returns the
// index of the viewer that printed, or none.
using ExecutableExists = std::function<bool(std::string_view path)>;
using RunViewer = std::function<std::optional<int>(std::string_view executable,
                                                   const std::vector<std::string>& args)>;
std::optional<std::size_t> try_pdf_viewers(std::string_view printer, std::string_view pdf_path,
                                           const ExecutableExists& exists, const RunViewer& run);

}  // namespace kp
