#pragma once
// Images to ESC/POS raster graphics: the black/white decisions, width fitting and the four
// raster builders.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "render/image_decode.hpp"

namespace kp {

// 8-bit RGB, row-major; transparent pixels already composited over white.
struct RgbImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgb;
};

// One byte per pixel: 1 prints a dot, 0 is blank. Top row first.
using RasterBitmap = std::vector<std::vector<std::uint8_t>>;

// Bytes 0 (print) or 255 (blank), row-major.
struct ThresholdGrayImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;
};

// The builders pause between blocks; tests pass a recorder.
using Sleeper = std::function<void(std::chrono::milliseconds)>;
void sleep_for_real(std::chrono::milliseconds pause);

// Composites over white: c' = c*a + (1-a)*255 in single precision, truncated.
RgbImage to_rgb8(const DecodedImage& image);

ThresholdGrayImage threshold_to_gray(const DecodedImage& image);
RasterBitmap image_to_bit_rows(const RgbImage& image);
// At most 512 dots wide, a multiple of 8; nearest-neighbour resize when the width changes.
DecodedImage fit_raster_width(const DecodedImage& image);

void build_banded_raster(const DecodedImage& image, std::string& out,
                         const Sleeper& pause = sleep_for_real);
std::string build_fast_row_raster(const DecodedImage& image, const Sleeper& pause = sleep_for_real);
// Fails only for rows wider than the raster command can describe (65535 bytes).
Result<std::string> build_row_raster(const RasterBitmap& bitmap);
// build_row_raster(image_to_bit_rows(to_rgb8(image))) in one pass per row, without the bitmap.
Result<std::string> build_row_raster_from_image(const DecodedImage& image);
// Centred raster rows of a base64 image, without framing.
Result<std::string> render_receipt_image(std::string_view base64_text);

inline constexpr std::size_t kMaxRasterRowBytes = 0xFFFF;

}  // namespace kp
