#pragma once
// Shared by the decoders of image_decode*.cpp.
#include <cstdint>
#include <string_view>

#include "base/result.hpp"
#include "render/image_decode.hpp"

namespace kp::image_detail {

// Header sizes come from outside: the product is checked without overflowing, before any
// buffer is sized from them.
// `working_bytes` is what the decoder holds beside the output pixels (see ImageSizeCheck).
Result<void> check_limit(std::uint64_t width, std::uint64_t height, std::uint64_t bytes_per_pixel,
                         std::uint64_t working_bytes = 0);

// The output image with room for all its pixels reserved but none written: decoders that
// produce rows in order grow it row by row, so a file that breaks off early never costs the
// whole image in touched memory.
DecodedImage reserve_image(std::uint32_t width, std::uint32_t height);
// Grows a reserved image by one row and returns that row.
std::uint8_t* add_row(DecodedImage& image);

std::uint8_t scale16(std::uint32_t v);

Result<DecodedImage> decode_png(std::string_view bytes, std::string_view name);
Result<DecodedImage> decode_jpeg(std::string_view bytes);
Result<DecodedImage> decode_gif(std::string_view bytes);
Result<DecodedImage> decode_exr(std::string_view bytes);

}  // namespace kp::image_detail
