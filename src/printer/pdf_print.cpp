/*
 * Prints a PDF from a URL: it downloads it with a 30-second limit, writes it to a private
 * temporary file named after the current Unix second, spools it to the printer and waits for the
 * outcome, then deletes the file. Spooling problems are logged and returned with a fixed prefix;
 * download and write failures return their own text.
 */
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
    // Checked with an error code, so a filesystem query that fails counts as a missing file
    // instead of throwing.
    if (!std::filesystem::exists(path_from_utf8(*path), ec)) {
        problem = fmt::format("PDF not found at path: {}", *path);
    } else {
        auto title = path_to_utf8(path_from_utf8(*path).filename());
        auto printed = spool_and_await(SpoolKind::Pdf, printer, *path, title);
        if (!printed) problem = printed.error().text;
    }
    // Removal runs on both outcomes and ignores its own error, so a leftover file never changes
    // the result.
    std::filesystem::remove(path_from_utf8(*path), ec);

    if (!problem) {
        log_both("✅ PDF from URL printed successfully");
        return {};
    }
    log_both(fmt::format("❌ Failed to print PDF from URL: {}", *problem));
    return fail(fmt::format("Failed to print PDF from URL: {}", *problem));
}

}  // namespace kp
