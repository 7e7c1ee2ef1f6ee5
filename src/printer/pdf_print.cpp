#include "printer/pdf_print.hpp"

#include <fmt/format.h>
#include <chrono>
#include <filesystem>

#include "base/clock.hpp"
#include "base/utf8_path.hpp"
#include "core/log.hpp"
#include "fetch/download.hpp"
#include "platform/folders.hpp"
#include "platform/printers.hpp"
#include "platform/temp_files.hpp"
#include "printer/spool_watch.hpp"

namespace kp {

const std::array<PdfViewer, 4>& pdf_viewers() {
    static const std::array<PdfViewer, 4> viewers = {{
        {"C:\\Program Files\\SumatraPDF\\SumatraPDF.exe", PdfViewerKind::Sumatra},
        {"C:\\Program Files (x86)\\SumatraPDF\\SumatraPDF.exe", PdfViewerKind::Sumatra},
        {"C:\\Program Files\\Adobe\\Acrobat DC\\Acrobat\\Acrobat.exe", PdfViewerKind::Adobe},
        {"C:\\Program Files (x86)\\Adobe\\Acrobat Reader DC\\Reader\\AcroRd32.exe",
         PdfViewerKind::Adobe},
    }};
    return viewers;
}

std::vector<std::string> pdf_viewer_arguments(PdfViewerKind kind, std::string_view printer,
                                              std::string_view pdf_path) {
    if (kind == PdfViewerKind::Sumatra)
        return {"-print-to", std::string(printer), "-print-settings", "fit", std::string(pdf_path)};
    return {"/t", std::string(pdf_path), std::string(printer)};
}

std::optional<std::size_t> try_pdf_viewers(std::string_view printer, std::string_view pdf_path,
                                           const ExecutableExists& exists, const RunViewer& run) {
    const auto& viewers = pdf_viewers();
    for (std::size_t i = 0; i < viewers.size(); ++i) {
        if (!exists(viewers[i].executable)) continue;
        auto code =
            run(viewers[i].executable, pdf_viewer_arguments(viewers[i].kind, printer, pdf_path));
        if (code && *code == 0) return i;
    }
    return std::nullopt;
}

Status print_pdf_from_url(std::string_view printer, std::string_view url) {
    log_both(fmt::format("Downloading PDF from URL: {}", url));
    auto downloaded = download_body(std::string(url), std::chrono::seconds(30));
    if (!downloaded) return fail(download_failure_text(downloaded.error(), "PDF"));
    const std::string& body = *downloaded;
    log_both(fmt::format("Downloaded {} bytes from URL", body.size()));

    auto path = platform::write_temp_file(
        platform::temp_dir(), fmt::format("temp_print_{}", unix_seconds(now_utc())), ".pdf", body);
    if (!path) return fail(fmt::format("Failed to write temp PDF file: {}", path.error()));
    log_both(fmt::format("Saved PDF to temp file: {}", *path));

    // Here the spooler is the installed viewer: the queue's filters print the PDF.
    std::optional<std::string> problem;
    std::error_code ec;
    if (!std::filesystem::exists(path_from_utf8(*path), ec)) {
        problem = fmt::format("PDF not found at path: {}", *path);
    } else {
        auto title = path_to_utf8(path_from_utf8(*path).filename());
        auto printed = spool_and_await(SpoolKind::Pdf, printer, *path, title);
        if (!printed) problem = printed.error().text;
    }
    std::filesystem::remove(path_from_utf8(*path), ec);

    if (!problem) {
        log_both("✅ PDF from URL printed successfully");
        return {};
    }
    log_both(fmt::format("❌ Failed to print PDF from URL: {}", *problem));
    return fail(fmt::format("Failed to print PDF from URL: {}", *problem));
}

}  // namespace kp
