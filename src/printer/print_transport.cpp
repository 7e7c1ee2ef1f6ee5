/*
 * Turns print requests into temp files that are handed to the spooler and waited on. print_raw
 * sends bytes unchanged, while print_to_windows_printer first frames plain text with
 * text_print_document and turns refusals into advice texts. Both write a file named by prefix and
 * Unix seconds in the temp folder, pass it to spool_and_await, and remove the file whatever the
 * outcome. The drawer and cut helpers only build their byte strings and call print_raw. An
 * unreachable spooler is reported through spooler_unreachable_error before any other wording is
 * considered.
 */
#include "printer/print_transport.hpp"

#include <fmt/format.h>
#include <filesystem>

#include "base/clock.hpp"
#include "base/utf8_path.hpp"
#include "core/log.hpp"
#include "platform/folders.hpp"
#include "platform/print_advice.hpp"
#include "platform/printers.hpp"
#include "platform/temp_files.hpp"
#include "printer/spool_watch.hpp"

namespace kp {

namespace {

using platform::SpoolErrorKind;

// Errors are swallowed into ec, so a temp file that cannot be deleted never turns a finished print
// into a failure.
void remove_quietly(const std::string& path) {
    std::error_code ec;
    std::filesystem::remove(path_from_utf8(path), ec);
}

// Returns an empty view when s holds only whitespace; otherwise the span from the first to the
// last non-whitespace character, e.g. "  x y\n" gives "x y".
std::string_view trim(std::string_view s) {
    constexpr std::string_view ws = " \t\n\r\v\f";
    auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

// The stem is the prefix followed by the current Unix seconds, so two calls within the same second
// yield the same stem.
std::string temp_stem(std::string_view prefix) {
    return fmt::format("{}{}", prefix, unix_seconds(now_utc()));
}

// What the spooler's refusal means in the terms of the share advice.
ShareErrorKind share_error_kind(const platform::SpoolError& e) {
    // Structured kinds map directly; only the kinds not listed fall back to matching the spooler's
    // trimmed text against the known wordings.
    switch (e.kind) {
        case SpoolErrorKind::NoSuchQueue:
            return ShareErrorKind::Sharing;
        case SpoolErrorKind::NotAccepting:
        case SpoolErrorKind::Forbidden:
            return ShareErrorKind::Access;
        case SpoolErrorKind::BadName:
            return ShareErrorKind::Path;
        default:
            return classify_share_error(trim(e.text));
    }
}

}  // namespace

// The temp file is removed before the result is inspected, so every path after a successful write
// cleans up.
Status print_raw(std::string_view printer, std::string_view document) {
    log_both(fmt::format("Printing raw data to printer: {}", printer));
    auto path = platform::write_temp_file(platform::temp_dir(), temp_stem("thermal_print_"), ".bin",
                                          document);
    if (!path) return fail(fmt::format("Failed to write temp file: {}", path.error()));
    // Only the file name, not the full temp path, becomes the job title; spool_and_await replaces
    // it when the current watch carries a job name.
    auto title = path_to_utf8(path_from_utf8(*path).filename());
    auto sent = spool_and_await(SpoolKind::Raw, printer, *path, title);
    remove_quietly(*path);
    if (sent) return {};
    // An unreachable spooler gets the platform's own message; any other error is prefixed with
    // "Print failed:", untrimmed.
    if (sent.error().kind == SpoolErrorKind::Unreachable)
        return fail(platform::spooler_unreachable_error(sent.error().text));
    return fail(fmt::format("Print failed: {}", sent.error().text));
}

std::string drawer_kick_pulse(bool pin) {
    return std::string{'\x1B', '\x70', pin ? '\x01' : '\x00', '\x19', '\xFA'};
}

std::string paper_cut_bytes() {
    return std::string{'\x1B', '\x69'};
}

// Maps the flag to the label shown in log lines: true is "1", false is "2".
std::string_view pin_label(bool pin) {
    return pin ? "1" : "2";
}

Status open_cash_drawer(std::string_view printer, bool pin) {
    log_both(fmt::format("Opening cash drawer on printer: {} (pin: {})", printer, pin_label(pin)));
    return print_raw(printer, drawer_kick_pulse(pin));
}

Status cut_paper_body(std::string_view printer, bool pin) {
    log_both(fmt::format("Cutting paper on printer: {} (pin: {})", printer, pin_label(pin)));
    return print_raw(printer, paper_cut_bytes());
}

ShareErrorKind classify_share_error(std::string_view error_output) {
    struct Rule {
        std::string_view text;
        ShareErrorKind kind;
    };
    static constexpr Rule rules[] = {
        {"The network name cannot be found", ShareErrorKind::Sharing},
        {"network name cannot be found", ShareErrorKind::Sharing},
        {"Access is denied", ShareErrorKind::Access},
        {"access is denied", ShareErrorKind::Access},
        {"The specified path is invalid", ShareErrorKind::Path},
        {"path is invalid", ShareErrorKind::Path},
    };
    // Rules are tried in array order and the first substring hit wins; find is case-sensitive,
    // which is why both capitalisations of each wording are listed. Output matching none of them
    // gives None.
    for (const auto& r : rules)
        if (error_output.find(r.text) != std::string_view::npos) return r.kind;
    return ShareErrorKind::None;
}

std::string text_print_document(std::string_view content) {
    // The header contains NUL bytes, so they are pushed one at a time; a string literal converted
    // to std::string stops at its first NUL.
    std::string doc = "\x1B\x40\x1B\x61";
    doc.push_back('\0');
    doc.append("\x1B\x21");
    doc.push_back('\0');
    doc.append(content);
    doc.append("\n\n\n\n\n\n\x1B\x69");
    return doc;
}

// Logs heading and length, writes the framed document, spools it raw and, on failure, picks one
// advice text by share_error_kind. The returned error carries a tag such as "ACCESS_ERROR:" in
// front of the advice, except for None, while the logged line shows the advice without the tag.
Status print_to_windows_printer(std::string_view printer, std::string_view content) {
    std::string heading = fmt::format("Printing to printer: {}", printer);
    std::string length = fmt::format("Content length: {}", content.size());
    print_line(heading);
    print_line(length);
    add_log(heading);
    add_log(length);

    std::string document = text_print_document(content);
    auto path =
        platform::write_temp_file(platform::temp_dir(), temp_stem("print_"), ".bin", document);
    if (!path) return fail(fmt::format("Failed to write temp file: {}", path.error()));

    log_both(platform::text_print_line(*path, printer));
    auto title = path_to_utf8(path_from_utf8(*path).filename());
    auto sent = spool_and_await(SpoolKind::Raw, printer, *path, title);
    remove_quietly(*path);
    // Read after the send: with defer_completion, spool_and_await returns as soon as the job was
    // created, so success is logged as handed over rather than done.
    const auto watch = current_spool_watch();
    if (sent) {
        log_both(watch && watch->defer_completion ? platform::text_print_handed_line()
                                                  : platform::text_print_done_line());
        return {};
    }
    if (sent.error().kind == SpoolErrorKind::Unreachable)
        return fail(platform::spooler_unreachable_error(sent.error().text));

    std::string shown;
    std::string result;
    switch (share_error_kind(sent.error())) {
        case ShareErrorKind::Sharing:
            shown = platform::sharing_advice(printer);
            result = "SHARING_ERROR:" + shown;
            break;
        case ShareErrorKind::Access:
            shown = platform::access_advice(printer);
            result = "ACCESS_ERROR:" + shown;
            break;
        case ShareErrorKind::Path:
            shown = platform::path_advice(printer);
            result = "PATH_ERROR:" + shown;
            break;
        case ShareErrorKind::None:
            // No program ran: what failed is the spooler's answer, or what it said of the queue.
            shown = fmt::format("Print failed: {}", trim(sent.error().text));
            result = shown;
            break;
    }
    // A ticket the spooler did not take waits: whoever handed it over says so, once per printer
    // and reason, not once per attempt.
    if (!watch || !watch->was_not_handed_over()) log_both(fmt::format("❌ {}", shown));
    return fail(result);
}

}  // namespace kp
