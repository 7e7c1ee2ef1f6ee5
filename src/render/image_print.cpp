/*
 * Turns an image into a raster print document and sends it through the caller's transport, logging
 * each step with log_both. Base64 text is decoded by decode_base64_image, and downloaded bytes go
 * straight to decode_image; in both cases printed_size_check bounds the size from the header
 * before pixels are decoded. Any failure in decoding, building or sending stops the body and
 * returns a message naming that stage. Only the 80 mm body picks its builder from the printer's
 * name, and it may send twice.
 */
#include "render/image_print.hpp"

#include <fmt/format.h>
#include <chrono>

#include "base/base64.hpp"
#include "base/utf8_text.hpp"
#include "core/log.hpp"
#include "fetch/download.hpp"

namespace kp {

namespace {
// Converted to milliseconds for download_body, this is 30000 ms.
constexpr auto kDownloadTimeout = std::chrono::seconds(30);

// Base64 text to a decoded image, with the texts both base64 bodies share. The printed size
// is bounded from the header, before any pixel is decoded.
Result<DecodedImage> decode_base64_image(const std::string& image_text, RasterLayout layout) {
    auto bytes = base64_decode(image_text);
    if (!bytes) return fail(fmt::format("Failed to decode base64 image: {}", bytes.error()));
    log_both(fmt::format("Decoded {} bytes from base64", bytes->size()));
    // The layout decides which bound printed_size_check applies: Rows for the plain base64 body,
    // Fitted for the 80 mm body.
    auto image = decode_image(*bytes, printed_size_check(layout));
    if (!image) return fail(fmt::format("Failed to load image: {}", image.error()));
    log_both(fmt::format("Loaded image: {}x{} pixels", image->width, image->height));
    return image;
}
}  // namespace

// Matches substrings, not whole words, so any name containing "80" counts: "POS-80 Kitchen"
// lowercases to "pos-80 kitchen" and matches.
bool is_fast_printer_name(std::string_view printer_name) {
    const std::string lower = utf8::to_lower(printer_name);
    for (std::string_view word : {"pos80", "80mm", "fast", "thermal", "receipt", "thermal80", "80"})
        if (lower.find(word) != std::string::npos) return true;
    return false;
}

Status print_base64_image_body(const std::string& printer_name, const std::string& image_text,
                               const RawTransport& send) {
    log_both("Converting image to thermal printer format");
    auto image = decode_base64_image(image_text, RasterLayout::Rows);
    if (!image) return fail(image.error());
    // The 8-bit RGB form keeps the size; the dots are decided row by row from the pixels.
    log_both(fmt::format("Resized image to: {}x{} pixels", image->width, image->height));
    auto doc = build_row_raster_from_image(*image);
    if (!doc) return fail(doc.error());
    // The transport's error text is logged, then returned with the same prefix.
    if (auto sent = send(printer_name, *doc); !sent) {
        log_both(fmt::format("❌ Failed to print image: {}", sent.error()));
        return fail(fmt::format("Failed to print image: {}", sent.error()));
    }
    log_both("✅ Image printed successfully");
    return {};
}

Status print_image_from_url_body(const std::string& printer_name, const std::string& url,
                                 const RawTransport& send) {
    log_both(fmt::format("Downloading image from URL: {}", url));
    auto downloaded =
        download_body(url, std::chrono::duration_cast<std::chrono::milliseconds>(kDownloadTimeout));
    // download_failure_text builds the message from the download error, with "image" naming what
    // was fetched.
    if (!downloaded) return fail(download_failure_text(downloaded.error(), "image"));
    log_both(fmt::format("Downloaded {} bytes from URL", downloaded->size()));
    // The downloaded bytes are decoded directly, with no base64 step, under the same Rows bound as
    // the base64 body.
    auto image = decode_image(*downloaded, printed_size_check(RasterLayout::Rows));
    if (!image) return fail(fmt::format("Failed to load image from URL: {}", image.error()));
    // The downloaded bytes are not needed beside the pixels and the document.
    std::string().swap(*downloaded);
    log_both(fmt::format("Loaded image from URL: {}x{} pixels", image->width, image->height));
    log_both(fmt::format("Processed image from URL to: {}x{} pixels", image->width, image->height));
    auto doc = build_row_raster_from_image(*image);
    if (!doc) return fail(doc.error());
    if (auto sent = send(printer_name, *doc); !sent) {
        log_both(fmt::format("❌ Failed to print image from URL: {}", sent.error()));
        return fail(fmt::format("Failed to print image from URL: {}", sent.error()));
    }
    log_both("✅ Image from URL printed successfully");
    return {};
}

Status print_image_to_80mm_fast_printer_body(const std::string& printer_name,
                                             const std::string& image_text,
                                             const RawTransport& send, const Sleeper& pause) {
    log_both(fmt::format("Printing image to 80mm fast printer: {}", printer_name));
    auto image = decode_base64_image(image_text, RasterLayout::Fitted);
    if (!image) return fail(image.error());
    // Decided once, this chooses both the first builder and whether a failed send is retried.
    const bool fast = is_fast_printer_name(printer_name);
    std::string doc;
    if (fast) {
        log_both("Using optimized settings for fast 80mm printer");
        log_both("Using line-by-line approach for fast printer");
        // Both builders are handed pause, the sleeper the caller supplies, which is sleep_for_real
        // by default.
        doc = build_fast_row_raster(*image, pause);
    } else {
        log_both("Using standard settings for regular printer");
        log_both("Using standard streaming for regular printer");
        build_banded_raster(*image, doc, pause);
    }
    log_both(fmt::format("Generated {} bytes of ESC/POS commands for 80mm printer", doc.size()));
    auto first = send(printer_name, doc);
    if (first) {
        log_both("✅ Image printed successfully to 80mm printer");
        return {};
    }
    log_both(fmt::format("❌ Failed to print image to 80mm printer: {}", first.error()));
    // A printer not judged fast has no second approach, so its first error is returned with the 80
    // mm prefix.
    if (!fast) return fail(fmt::format("Failed to print image to 80mm printer: {}", first.error()));

    log_both("Trying fallback to standard approach for fast printer");
    // The fallback goes into a fresh string and reuses the image from the first decode, so nothing
    // is decoded again.
    std::string banded;
    build_banded_raster(*image, banded, pause);
    auto second = send(printer_name, banded);
    if (second) {
        log_both("✅ Image printed successfully using fallback approach");
        return {};
    }
    log_both(fmt::format("❌ Fallback approach also failed: {}", second.error()));
    // Both errors are reported with the fast one first, as in "Both fast and standard approaches
    // failed: A / B".
    return fail(fmt::format("Both fast and standard approaches failed: {} / {}", first.error(),
                            second.error()));
}

}  // namespace kp
