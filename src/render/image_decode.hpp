#pragma once
// Image bytes to pixels, the format recognised from the leading bytes only.
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace kp {

// Pixels as 8-bit RGBA, row-major, top row first (wider samples scaled to 8 bits).
struct DecodedImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;
};

// One decode may need at most this much memory for its pixels.
inline constexpr std::uint64_t kImageDecodeLimit = std::uint64_t{512} << 20;
// And a decoded image holds at most this many pixels: a tiny file can declare a huge canvas,
// and everything after decoding (scaling, the raster) grows with the pixel count.
inline constexpr std::uint64_t kImagePixelLimit = 40'000'000;

// PNG, JPEG, GIF (first frame), WebP, BMP, TIFF, ICO, PNM, Radiance HDR, OpenEXR and Farbfeld.
// Unknown data fails with "The image format could not be determined".
Result<DecodedImage> decode_image(std::string_view bytes);

// A caller's own bound on the size, asked with the header's width and height before any pixel
// buffer exists (after the limits above), and with what the decoder itself holds beside the
// 8-bit RGBA pixels while it decodes (a progressive JPEG's coefficients, a lossless WebP's
// pixels, a TIFF strip); its refusal text ends the decode.
using ImageSizeCheck = std::function<Result<void>(std::uint32_t width, std::uint32_t height,
                                                  std::uint64_t working_bytes)>;
Result<DecodedImage> decode_image(std::string_view bytes, const ImageSizeCheck& check);

}  // namespace kp
