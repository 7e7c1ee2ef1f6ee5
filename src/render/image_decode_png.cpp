// PNG through libspng, straight into the output image.
#include <spng.h>

#include <fmt/format.h>
#include <bit>
#include <cstring>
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

// Row holds `width` RGB pixels from byte `width` on; each pixel is written at or before the
// place of the samples still to be read.
void rgb_to_rgba_in_place(std::uint8_t* row, std::size_t width) {
    const std::uint8_t* src = row + width;
    std::size_t x = 0;
    if constexpr (std::endian::native == std::endian::little) {
        // Four pixels a step: all twelve bytes are read before the sixteen are written.
        constexpr std::uint64_t kOpaque = 0xFF000000FF000000u;
        for (; x + 4 <= width; x += 4) {
            std::uint64_t lo;
            std::uint32_t hi;
            std::memcpy(&lo, src + x * 3, 8);
            std::memcpy(&hi, src + x * 3 + 8, 4);
            const std::uint64_t a = (lo & 0xFFFFFF) | ((lo << 8) & 0xFFFFFF00000000u) | kOpaque;
            const std::uint64_t b = ((lo >> 48) | (std::uint64_t{hi} << 16)) & 0xFFFFFF;
            const std::uint64_t c = b | (std::uint64_t{hi >> 8} << 32) | kOpaque;
            std::memcpy(row + x * 4, &a, 8);
            std::memcpy(row + x * 4 + 8, &c, 8);
        }
    }
    // Four bytes read a pixel and the next one's first sample, which is not yet overwritten.
    for (; x + 1 < width; ++x) {
        std::uint32_t px;
        std::memcpy(&px, src + x * 3, 4);
        std::memcpy(row + x * 4, &px, 4);
        row[x * 4 + 3] = 255;
    }
    for (; x < width; ++x) {
        const std::uint8_t r = src[x * 3], g = src[x * 3 + 1], b = src[x * 3 + 2];
        row[x * 4] = r, row[x * 4 + 1] = g, row[x * 4 + 2] = b, row[x * 4 + 3] = 255;
    }
}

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

    spng_trns trns{};
    const int trns_err = spng_get_trns(ctx.get(), &trns);
    if (trns_err != 0 && trns_err != SPNG_ECHUNKAVAIL) return corrupt(trns_err);
    const bool interlaced = ihdr.interlace_method != 0;
    // 16-bit samples are scaled to 8 bits with rounding, one row at a time. Opaque 8-bit RGB
    // rows come out of libspng as plain copies and get their alpha here: libspng's own
    // conversion to RGBA goes pixel by pixel through its general path.
    const bool wide = ihdr.bit_depth == 16;
    const bool rgb = ihdr.color_type == SPNG_COLOR_TYPE_TRUECOLOR && ihdr.bit_depth == 8 &&
                     !interlaced && trns_err == SPNG_ECHUNKAVAIL;
    const int format = wide ? SPNG_FMT_RGBA16 : rgb ? SPNG_FMT_RGB8 : SPNG_FMT_RGBA8;
    if (int err = spng_decode_image(ctx.get(), nullptr, 0, format,
                                    SPNG_DECODE_TRNS | SPNG_DECODE_PROGRESSIVE))
        return corrupt(err);
    DecodedImage img = reserve_image(ihdr.width, ihdr.height);
    const std::size_t row_bytes = std::size_t{ihdr.width} * 4;
    // Interlaced passes fill rows out of order: the whole image is there from the start.
    if (interlaced) img.rgba.resize(row_bytes * ihdr.height);
    std::vector<std::uint16_t> wide_row(wide ? row_bytes : 0);
    for (;;) {
        spng_row_info info{};
        int err = spng_get_row_info(ctx.get(), &info);
        if (err == SPNG_EOI) break;
        if (err) return corrupt(err);
        std::uint8_t* row = interlaced ? img.rgba.data() + row_bytes * info.row_num : add_row(img);
        if (rgb) {
            // The RGB samples fill the row's last three quarters and spread forward in place.
            err = spng_decode_row(ctx.get(), row + ihdr.width, row_bytes - ihdr.width);
            if (err == 0 || err == SPNG_EOI) rgb_to_rgba_in_place(row, ihdr.width);
        } else if (!wide) {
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
