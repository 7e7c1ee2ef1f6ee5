// Image decoding by content: any bytes, every format the decoder recognises.
#include "render/image_decode.hpp"
#include "fuzz_check.hpp"
#include "render/raster.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kp;
    auto image = decode_image(fuzz::as_text(data, size));
    if (!image) return 0;
    const std::uint64_t bytes = std::uint64_t{image->width} * image->height * 4;
    fuzz::check(image->rgba.size() == bytes, "pixels do not match the image's size");
    fuzz::check(bytes <= kImageDecodeLimit, "an image over the decode limit");
    // The printed bound never lets through an image whose size it refuses (the decoder's own
    // working memory may refuse more).
    const bool fits =
        check_printed_size(RasterLayout::Rows, image->width, image->height).has_value();
    auto printed = decode_image(fuzz::as_text(data, size), printed_size_check(RasterLayout::Rows));
    fuzz::check(fits || !printed, "the printed bound let through a size it refuses");
    return 0;
}
