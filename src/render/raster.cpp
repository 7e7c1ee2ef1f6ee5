// Compiled with -ffp-contract=off: the single-precision steps below decide which pixels
// print, so no multiply-add may be fused.
#include "render/raster.hpp"

#include <algorithm>
#include <thread>

#include "base/base64.hpp"
#include "base/text_format.hpp"
#include "core/log.hpp"
#include "render/escpos.hpp"

namespace kp {

void sleep_for_real(std::chrono::milliseconds pause) {
    std::this_thread::sleep_for(pause);
}

namespace {
std::uint8_t clamp_truncate(float v) {
    if (!(v > 0.0f)) return 0;
    if (v >= 255.0f) return 255;
    return static_cast<std::uint8_t>(v);
}

// One channel over white by its alpha.
std::uint8_t over_white(std::uint8_t c, float a) {
    const float fc = static_cast<float>(c);
    const float kept = fc * a;
    const float white = (1.0f - a) * 255.0f;
    return clamp_truncate(kept + white);
}

std::size_t bytes_per_row(std::size_t width) {
    return (width + 7) / 8;
}

void append_block_header(std::string& out, std::size_t row_bytes, std::size_t rows) {
    const char header[8] = {0x1D,
                            0x76,
                            0x30,
                            0x00,
                            static_cast<char>(row_bytes & 0xFF),
                            static_cast<char>((row_bytes >> 8) & 0xFF),
                            static_cast<char>(rows & 0xFF),
                            static_cast<char>((rows >> 8) & 0xFF)};
    out.append(header, sizeof header);
}

// Packs `width` pixels (8 per byte, leftmost in the top bit); `dot` says which print.
template <class Dot>
void append_packed_row(std::string& out, std::size_t row_bytes, std::size_t width, Dot dot) {
    const std::size_t start = out.size();
    out.append(row_bytes, '\0');
    char* data = out.data() + start;
    for (std::size_t x = 0; x < width && x / 8 < row_bytes; ++x)
        if (dot(x)) data[x / 8] = static_cast<char>(data[x / 8] | (0x80 >> (x % 8)));
}

std::string too_wide_text(std::size_t row_bytes) {
    return fmt("Image is too wide for a raster row: {} bytes per row (at most {})", row_bytes,
               kMaxRasterRowBytes);
}
}  // namespace

RgbImage to_rgb8(const DecodedImage& image) {
    RgbImage out{image.width, image.height, {}};
    const std::size_t pixels = std::size_t{image.width} * image.height;
    out.rgb.resize(pixels * 3);
    for (std::size_t i = 0; i < pixels; ++i) {
        const std::uint8_t* px = &image.rgba[i * 4];
        if (px[3] == 255) {
            std::copy(px, px + 3, &out.rgb[i * 3]);
            continue;
        }
        const float a = static_cast<float>(px[3]) / 255.0f;
        for (int c = 0; c < 3; ++c) out.rgb[i * 3 + c] = over_white(px[c], a);
    }
    return out;
}

ThresholdGrayImage threshold_to_gray(const DecodedImage& image) {
    ThresholdGrayImage out{image.width, image.height, {}};
    const std::size_t pixels = std::size_t{image.width} * image.height;
    out.pixels.resize(pixels);
    for (std::size_t i = 0; i < pixels; ++i) {
        const std::uint8_t* px = &image.rgba[i * 4];
        const float a = static_cast<float>(px[3]) / 255.0f;
        const float r = over_white(px[0], a);
        const float g = over_white(px[1], a);
        const float b = over_white(px[2], a);
        const float green_red = 0.587f * g + 0.299f * r;
        const float luma = 0.114f * b + green_red;
        out.pixels[i] = clamp_truncate(luma) < 128 ? 0 : 255;
    }
    return out;
}

RasterBitmap image_to_bit_rows(const RgbImage& image) {
    // Empty rows print nothing; a tall image without width must not cost a vector per row.
    if (image.width == 0) return {};
    RasterBitmap rows(image.height, std::vector<std::uint8_t>(image.width));
    for (std::size_t y = 0; y < image.height; ++y) {
        const std::uint8_t* src = &image.rgb[y * image.width * 3];
        auto& row = rows[y];
        for (std::size_t x = 0; x < image.width; ++x) {
            const std::uint32_t sum =
                299u * src[x * 3] + 587u * src[x * 3 + 1] + 114u * src[x * 3 + 2];
            row[x] = sum < 180000u ? 1 : 0;
        }
    }
    return rows;
}

DecodedImage fit_raster_width(const DecodedImage& image) {
    const std::uint32_t target = std::min<std::uint32_t>(image.width, 512) / 8 * 8;
    if (target == image.width) return image;
    const auto height =
        static_cast<std::uint32_t>(std::uint64_t{image.height} * target / image.width);
    DecodedImage out{target, target == 0 ? 0u : height, {}};
    out.rgba.resize(std::size_t{out.width} * out.height * 4);
    for (std::uint32_t y = 0; y < out.height; ++y) {
        // Sample at the centre of each target pixel.
        const auto sy = static_cast<std::uint32_t>((2 * std::uint64_t{y} + 1) * image.height /
                                                   (2 * std::uint64_t{out.height}));
        for (std::uint32_t x = 0; x < out.width; ++x) {
            const auto sx = static_cast<std::uint32_t>((2 * std::uint64_t{x} + 1) * image.width /
                                                       (2 * std::uint64_t{out.width}));
            const std::uint8_t* src = &image.rgba[(std::size_t{sy} * image.width + sx) * 4];
            std::copy(src, src + 4, &out.rgba[(std::size_t{y} * out.width + x) * 4]);
        }
    }
    return out;
}

void build_banded_raster(const DecodedImage& image, std::string& out, const Sleeper& pause) {
    const ThresholdGrayImage gray = threshold_to_gray(fit_raster_width(image));
    const std::size_t row_bytes = bytes_per_row(gray.width);
    out.append(escpos::kInit);
    if (gray.width > 0) {
        for (std::size_t top = 0; top < gray.height; top += 24) {
            const std::size_t rows = std::min<std::size_t>(24, gray.height - top);
            std::string band;
            band.reserve(8 + rows * row_bytes);
            append_block_header(band, row_bytes, rows);
            for (std::size_t y = top; y < top + rows; ++y) {
                const std::uint8_t* src = &gray.pixels[y * gray.width];
                append_packed_row(band, row_bytes, gray.width,
                                  [&](std::size_t x) { return src[x] == 0; });
            }
            out.append(band);
            pause(std::chrono::milliseconds(8));
        }
    }
    out.append(escpos::kFeedThreeLines).append(escpos::kFullCut);
}

std::string build_fast_row_raster(const DecodedImage& image, const Sleeper& pause) {
    const ThresholdGrayImage gray = threshold_to_gray(fit_raster_width(image));
    const std::size_t row_bytes = bytes_per_row(gray.width);
    std::string out;
    out.reserve(16 + gray.height * (8 + row_bytes));
    out.append(escpos::kInit).append(escpos::kModeNormal).append(escpos::kAlignLeft);
    if (gray.width > 0) {
        for (std::size_t y = 0; y < gray.height; ++y) {
            const std::uint8_t* src = &gray.pixels[y * gray.width];
            append_block_header(out, row_bytes, 1);
            append_packed_row(out, row_bytes, gray.width,
                              [&](std::size_t x) { return src[x] == 0; });
            pause(std::chrono::milliseconds(2));
        }
    }
    out.append(escpos::kFeedThreeLines).append(escpos::kFullCut);
    return out;
}

Result<std::string> build_row_raster(const RasterBitmap& bitmap) {
    std::string out(escpos::kInit);
    if (bitmap.empty() || bitmap.front().empty()) return out;
    const std::size_t width = bitmap.front().size();
    const std::size_t row_bytes = bytes_per_row(width);
    if (row_bytes > kMaxRasterRowBytes) return fail(too_wide_text(row_bytes));
    log_both(fmt("Converting bitmap: {}x{} pixels", width, bitmap.size()));
    log_both(fmt("Bytes per line: {}", row_bytes));
    out.reserve(32 + bitmap.size() * (8 + row_bytes));
    out.append(escpos::kAlignLeft).append(escpos::kLeftMarginZero).append(escpos::kRightMarginZero);
    out.append("\n\n\n");
    for (const auto& row : bitmap) {
        append_block_header(out, row_bytes, 1);
        append_packed_row(out, row_bytes, std::min(width, row.size()),
                          [&](std::size_t x) { return row[x] != 0; });
    }
    out.append("\n\n\n").append(escpos::kFullCut);
    log_both(fmt("Generated {} bytes of ESC/POS commands", out.size()));
    return out;
}

Result<std::string> render_receipt_image(std::string_view base64_text) {
    auto bytes = base64_decode(base64_text);
    if (!bytes) return fail(fmt("Failed to decode base64 image: {}", bytes.error()));
    auto image = decode_image(*bytes);
    if (!image) return fail(fmt("Failed to load image: {}", image.error()));
    const RasterBitmap bitmap = image_to_bit_rows(to_rgb8(*image));
    if (bitmap.empty() || bitmap.front().empty()) return std::string();
    const std::size_t width = bitmap.front().size();
    const std::size_t row_bytes = bytes_per_row(width);
    if (row_bytes > kMaxRasterRowBytes) return fail(too_wide_text(row_bytes));
    std::string out;
    out.reserve(3 + bitmap.size() * (11 + row_bytes));
    out.append(escpos::kAlignCentre);
    for (const auto& row : bitmap) {
        out.append(escpos::kAlignCentre);
        append_block_header(out, row_bytes, 1);
        append_packed_row(out, row_bytes, std::min(width, row.size()),
                          [&](std::size_t x) { return row[x] != 0; });
    }
    return out;
}

}  // namespace kp
