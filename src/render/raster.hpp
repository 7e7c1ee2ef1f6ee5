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

// Bounds on what one printed image may become: 2.5 m of paper at 8 dots per mm, 16 MiB sent
// to the printer, and the decoded pixels (4 bytes each), the decoder's own working memory and
// the document at most 100 MiB together.
inline constexpr std::uint64_t kMaxPrintedRows = 20'000;
inline constexpr std::uint64_t kMaxPrintedBytes = std::uint64_t{16} << 20;
inline constexpr std::uint64_t kPrintMemoryLimit = std::uint64_t{100} << 20;

// How a printed image is laid out: at its own size as a document (build_row_raster) or as a
// receipt's image (render_receipt_image), or fitted to 512 dots (the 80 mm documents).
enum class RasterLayout { Rows, Receipt, Fitted };

// The bounds above for an image of this size, decided before anything is decoded or built.
Result<void> check_printed_size(RasterLayout layout, std::uint32_t width, std::uint32_t height,
                                std::uint64_t working_bytes = 0);
// The same as a size check for decode_image.
ImageSizeCheck printed_size_check(RasterLayout layout);

}  // namespace kp
