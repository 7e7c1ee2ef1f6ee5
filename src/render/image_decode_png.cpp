// PNG through libspng, straight into the output image.
#include <spng.h>

#include <fmt/format.h>
#include <memory>
#include <vector>

#include "render/image_decode_internal.hpp"

namespace kp::image_detail {

namespace {
struct CtxFree {
    void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};

// Column start and step of each Adam7 pass.
constexpr std::uint32_t kPassX0[7] = {0, 4, 0, 2, 0, 1, 0};
constexpr std::uint32_t kPassDx[7] = {8, 8, 4, 4, 2, 2, 1};

// No single chunk (text, profile, image data) may be larger than a job's download.
constexpr std::size_t kChunkLimit = std::size_t{64} << 20;
}  // namespace

Result<DecodedImage> decode_png(std::string_view bytes, std::string_view name) {
    auto corrupt = [&](int err) {
        return fail(fmt::format("{} image could not be decoded: {}", name, spng_strerror(err)));
    };
    // The chunk checksums cover the compressed stream already; its own checksum is skipped.
    std::unique_ptr<spng_ctx, CtxFree> ctx(spng_ctx_new(SPNG_CTX_IGNORE_ADLER32));
    if (!ctx) return fail(fmt::format("{} image could not be decoded: out of memory", name));
    spng_set_chunk_limits(ctx.get(), kChunkLimit, kChunkLimit);
    if (int err = spng_set_png_buffer(ctx.get(), bytes.data(), bytes.size())) return corrupt(err);
    spng_ihdr ihdr{};
    if (int err = spng_get_ihdr(ctx.get(), &ihdr)) return corrupt(err);
    if (auto ok = check_limit(ihdr.width, ihdr.height, 4); !ok) return fail(ok.error());

    // 16-bit samples are scaled to 8 bits with rounding, one row at a time.
    const bool wide = ihdr.bit_depth == 16;
    const int format = wide ? SPNG_FMT_RGBA16 : SPNG_FMT_RGBA8;
    if (int err = spng_decode_image(ctx.get(), nullptr, 0, format,
                                    SPNG_DECODE_TRNS | SPNG_DECODE_PROGRESSIVE))
        return corrupt(err);
    DecodedImage img = reserve_image(ihdr.width, ihdr.height);
    const std::size_t row_bytes = std::size_t{ihdr.width} * 4;
    const bool interlaced = ihdr.interlace_method != 0;
    // Interlaced passes fill rows out of order: the whole image is there from the start.
    if (interlaced) img.rgba.resize(row_bytes * ihdr.height);
    std::vector<std::uint16_t> wide_row(wide ? row_bytes : 0);
    for (;;) {
        spng_row_info info{};
        int err = spng_get_row_info(ctx.get(), &info);
        if (err == SPNG_EOI) break;
        if (err) return corrupt(err);
        std::uint8_t* row = interlaced ? img.rgba.data() + row_bytes * info.row_num : add_row(img);
        if (!wide) {
            err = spng_decode_row(ctx.get(), row, row_bytes);
        } else {
            err = spng_decode_row(ctx.get(), wide_row.data(), row_bytes * 2);
            if (err == 0 || err == SPNG_EOI) {
                const int pass = interlaced ? info.pass : 6;
                for (std::uint32_t x = kPassX0[pass]; x < ihdr.width; x += kPassDx[pass])
                    for (std::size_t c = 0; c < 4; ++c)
                        row[x * 4 + c] = scale16(wide_row[std::size_t{x} * 4 + c]);
            }
        }
        if (err == SPNG_EOI) break;
        if (err) return corrupt(err);
    }
    if (img.rgba.size() != row_bytes * ihdr.height) return corrupt(SPNG_EOF);
    return img;
}

}  // namespace kp::image_detail
