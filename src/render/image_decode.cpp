/*
 * Turns an encoded image held in memory into 8-bit RGBA rows, choosing a decoder from the leading
 * bytes alone. Each decoder reads its header and passes the size, and any working memory it will
 * need besides the output, to check_limit before it allocates. It then fills a DecodedImage either
 * all at once (make_image) or row by row (reserve_image with add_row). check_limit applies fixed
 * bounds first and then, when one is set, the caller's per-thread ImageSizeCheck, which the second
 * decode_image installs for one call. Samples wider than 8 bits are scaled down with rounding, and
 * formats without alpha get 255.
 */
#include "render/image_decode.hpp"

#include <webp/decode.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <tiffio.h>

#include "render/image_decode_internal.hpp"

namespace kp {

namespace image_detail {

namespace {
// The size check of the decode running on this thread: every decoder asks check_limit once
// it knows the size, so the caller's bound is applied there too.
thread_local const ImageSizeCheck* caller_check = nullptr;
}  // namespace

// The checks run in order: a side must fit in 32 bits, so the later casts to std::uint32_t keep
// the value; the bytes must fit kImageDecodeLimit; the pixels must fit kImagePixelLimit; then the
// caller's check applies. Dividing the limit, instead of multiplying out width*height*bytes,
// cannot overflow, because width is at most 2^32-1 and callers here pass 4, 8 or 16. A zero width
// skips that test, which would otherwise divide by zero.
Result<void> check_limit(std::uint64_t width, std::uint64_t height, std::uint64_t bytes_per_pixel,
                         std::uint64_t working_bytes) {
    constexpr std::uint64_t kMaxSide = 0xFFFFFFFF;
    if (width > kMaxSide || height > kMaxSide)
        return fail(fmt::format("The image ({}x{} pixels) is larger than any supported image",
                                width, height));
    if (width != 0 && height > kImageDecodeLimit / (width * bytes_per_pixel))
        return fail(
            fmt::format("The image ({}x{} pixels) needs more than the decoding limit of 512 MiB",
                        width, height));
    // Both sides are at most 2^32-1 here, so the product fits in 64 bits.
    if (width * height > kImagePixelLimit)
        return fail(fmt::format("The image ({}x{} pixels) has more than the limit of {} pixels",
                                width, height, kImagePixelLimit));
    // The caller's check sees sides already known to fit 32 bits, plus the decoder's working bytes
    // beyond the output.
    if (caller_check != nullptr && *caller_check)
        return (*caller_check)(static_cast<std::uint32_t>(width),
                               static_cast<std::uint32_t>(height), working_bytes);
    return {};
}

// Capacity for every row is reserved, but rgba stays empty until add_row grows it. The size_t cast
// keeps width*height*4 from being computed in 32 bits.
DecodedImage reserve_image(std::uint32_t width, std::uint32_t height) {
    DecodedImage img{width, height, {}};
    img.rgba.reserve(std::size_t{width} * height * 4);
    return img;
}

// Appends one zero-filled row of width*4 bytes and returns its start. Within the capacity
// reserve_image made, the resize does not move the buffer.
std::uint8_t* add_row(DecodedImage& image) {
    const std::size_t at = image.rgba.size();
    image.rgba.resize(at + std::size_t{image.width} * 4);
    return image.rgba.data() + at;
}

// Maps 0..65535 to 0..255, rounding to nearest. 65535 gives 255, 128 gives 0, and 129 gives 1,
// because 129*255+32767 = 65662 holds 65535 once.
std::uint8_t scale16(std::uint32_t v) {
    return static_cast<std::uint8_t>((v * 255 + 32767) / 65535);
}

}  // namespace image_detail

namespace {

using namespace image_detail;

enum class Format { Png, Jpeg, Gif, Webp, Bmp, Tiff, Ico, Pnm, Hdr, Exr, Farbfeld, Unknown };

bool starts(std::string_view b, std::string_view magic) {
    return b.starts_with(magic);
}

// The WebP test needs twelve bytes before it looks at bytes 8 to 11. A PNM needs 'P' and a digit
// from 1 to 7, and PnmReader relies on that second byte. Bytes matching no signature are Unknown.
Format sniff(std::string_view b) {
    using namespace std::string_view_literals;
    if (starts(b, "\x89PNG\r\n\x1A\n"sv)) return Format::Png;
    if (starts(b, "\xFF\xD8\xFF"sv)) return Format::Jpeg;
    if (starts(b, "GIF87a"sv) || starts(b, "GIF89a"sv)) return Format::Gif;
    if (b.size() >= 12 && starts(b, "RIFF"sv) && b.substr(8, 4) == "WEBP"sv) return Format::Webp;
    if (starts(b, "BM"sv)) return Format::Bmp;
    if (starts(b, "II*\0"sv) || starts(b, "MM\0*"sv)) return Format::Tiff;
    if (starts(b, "\0\0\1\0"sv)) return Format::Ico;
    if (b.size() >= 2 && b[0] == 'P' && b[1] >= '1' && b[1] <= '7') return Format::Pnm;
    if (starts(b, "#?RADIANCE"sv) || starts(b, "#?RGBE"sv)) return Format::Hdr;
    if (starts(b, "\x76\x2F\x31\x01"sv)) return Format::Exr;
    if (starts(b, "farbfeld"sv)) return Format::Farbfeld;
    return Format::Unknown;
}

// Unlike reserve_image, the whole buffer exists at once, zero-filled, for decoders that write
// pixels by position or hand the buffer to a library.
DecodedImage make_image(std::uint32_t w, std::uint32_t h) {
    DecodedImage img{w, h, {}};
    img.rgba.resize(std::size_t{w} * h * 4);
    return img;
}

// The size and features come from the header alone. The limits are checked before the output
// buffer is made, and then libwebp writes RGBA straight into it.
Result<DecodedImage> decode_webp(std::string_view bytes) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    int w = 0, h = 0;
    WebPBitstreamFeatures features{};
    if (!WebPGetInfo(data, bytes.size(), &w, &h) ||
        WebPGetFeatures(data, bytes.size(), &features) != VP8_STATUS_OK)
        return fail("WebP image could not be decoded: invalid or truncated header");
    // A lossless image is decoded whole into the library's own pixels first; a lossy one
    // keeps its alpha plane whole.
    const std::uint64_t pixels = std::uint64_t(w) * std::uint64_t(h);
    const std::uint64_t working = features.format == 2 ? pixels * 4
                                  : features.has_alpha ? pixels
                                                       : 0;
    if (auto ok = check_limit(w, h, 4, working); !ok) return fail(ok.error());
    DecodedImage img = make_image(w, h);
    // The stride is width*4 bytes, and the buffer size passed bounds what libwebp may write. A
    // null return is its failure signal.
    if (WebPDecodeRGBAInto(data, bytes.size(), img.rgba.data(), img.rgba.size(),
                           static_cast<int>(std::size_t{img.width} * 4)) == nullptr)
        return fail("WebP image could not be decoded: corrupt or truncated data");
    return img;
}

// libtiff reads through these callbacks from memory.
struct TiffSource {
    // The whole file; every read is clamped to it.
    std::string_view bytes;
    // A seek may put this past the end; reads there return nothing.
    toff_t pos = 0;
    // The first error libtiff reported; when set, it replaces the generic reason in the failure.
    std::string error;
};

// Copies at most what is left after pos and advances pos. At or past the end it returns 0 bytes,
// which libtiff takes as the end of the data.
tsize_t tiff_read(thandle_t h, tdata_t buf, tsize_t size) {
    auto* s = static_cast<TiffSource*>(h);
    if (s->pos >= s->bytes.size()) return 0;
    const auto n = std::min<toff_t>(static_cast<toff_t>(size), s->bytes.size() - s->pos);
    std::memcpy(buf, s->bytes.data() + s->pos, n);
    s->pos += n;
    return static_cast<tsize_t>(n);
}
// The file is opened only for reading, so nothing is ever written.
tsize_t tiff_write(thandle_t, tdata_t, tsize_t) {
    return 0;
}
// Positions from the start, the current place or the end, as whence says. No bound is applied
// here; tiff_read returns nothing past the data.
toff_t tiff_seek(thandle_t h, toff_t off, int whence) {
    auto* s = static_cast<TiffSource*>(h);
    toff_t base = whence == SEEK_CUR ? s->pos : whence == SEEK_END ? s->bytes.size() : 0;
    s->pos = base + off;
    return s->pos;
}
int tiff_close(thandle_t) {
    return 0;
}
toff_t tiff_size(thandle_t h) {
    return static_cast<TiffSource*>(h)->bytes.size();
}
// Returning 0 says no mapping is available, so libtiff reads through tiff_read.
int tiff_map(thandle_t, tdata_t*, toff_t*) {
    return 0;
}
void tiff_unmap(thandle_t, tdata_t, toff_t) {}
// Keeps only the first message, formatted into 512 bytes so that longer ones are cut, and prefixes
// the module when libtiff names one.
int tiff_error(TIFF*, void* user, const char* module, const char* format, va_list args) {
    auto* s = static_cast<TiffSource*>(user);
    if (s->error.empty()) {
        char buf[512];
        std::vsnprintf(buf, sizeof buf, format, args);
        s->error = module != nullptr ? fmt::format("{}: {}", module, buf) : std::string(buf);
    }
    return 1;
}
// Warnings are dropped.
int tiff_warning(TIFF*, void*, const char*, const char*, va_list) {
    return 1;
}

Result<DecodedImage> decode_tiff(std::string_view bytes) {
    TiffSource src;
    src.bytes = bytes;
    TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
    TIFFOpenOptionsSetErrorHandlerExtR(opts, tiff_error, &src);
    TIFFOpenOptionsSetWarningHandlerExtR(opts, tiff_warning, &src);
    // The handlers get &src as their user pointer. The single-allocation cap holds libtiff's own
    // buffers to kImageDecodeLimit.
    TIFFOpenOptionsSetMaxSingleMemAlloc(opts, static_cast<tmsize_t>(kImageDecodeLimit));
    // Mode "rm" reads without memory-mapping the source.
    TIFF* tif = TIFFClientOpenExt("memory", "rm", &src, tiff_read, tiff_write, tiff_seek,
                                  tiff_close, tiff_size, tiff_map, tiff_unmap, opts);
    // The options are freed straight after the open, before any path that returns.
    TIFFOpenOptionsFree(opts);
    auto failure = [&](std::string_view what) {
        return fail(fmt::format("TIFF image could not be decoded: {}",
                                src.error.empty() ? std::string(what) : src.error));
    };
    if (tif == nullptr) return failure("invalid header");
    std::uint32_t w = 0, h = 0;
    // A missing width or height tag leaves 0, which leads to an empty image below.
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
    // The library reads one strip or tile at a time, each plane of it apart.
    std::uint16_t planar = PLANARCONFIG_CONTIG, samples = 1;
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
    const std::uint64_t block = TIFFIsTiled(tif) ? TIFFTileSize64(tif) : TIFFStripSize64(tif);
    // Working memory is one strip or tile, times the samples per pixel when each sample has its
    // own plane. A separate-plane image with 4 samples and 64 KiB strips counts 256 KiB.
    const std::uint64_t working = block * (planar == PLANARCONFIG_SEPARATE ? samples : 1);
    if (auto ok = check_limit(w, h, 8, working); !ok) {
        TIFFClose(tif);
        return fail(ok.error());
    }
    // The library packs each pixel as R | G << 8 | B << 16 | A << 24: on a little-endian
    // machine that is RGBA in memory, so it writes into the image itself.
    static_assert(std::endian::native == std::endian::little);
    DecodedImage img = make_image(w, h);
    // An image with no pixels is not read and succeeds empty. ORIENTATION_TOPLEFT makes rows come
    // out top row first whatever the file records, and the final 0 asks libtiff not to stop at the
    // first error.
    const int ok = img.rgba.empty()
                       ? 1
                       : TIFFReadRGBAImageOriented(
                             tif, w, h, reinterpret_cast<std::uint32_t*>(img.rgba.data()),
                             ORIENTATION_TOPLEFT, 0);
    // The handle is closed before the outcome is judged, so it is released on both paths.
    TIFFClose(tif);
    if (!ok) return failure("corrupt or truncated data");
    return img;
}

// These readers do no bounds checks; each caller first makes sure the bytes exist. For example,
// le16 of bytes 0x02 0x01 is 0x0102.
std::uint32_t le16(std::string_view b, std::size_t at) {
    return static_cast<std::uint8_t>(b[at]) | (static_cast<std::uint8_t>(b[at + 1]) << 8);
}
std::uint32_t le32(std::string_view b, std::size_t at) {
    return le16(b, at) | (le16(b, at + 2) << 16);
}
std::uint32_t be32(std::string_view b, std::size_t at) {
    return (std::uint32_t{static_cast<std::uint8_t>(b[at])} << 24) |
           (static_cast<std::uint8_t>(b[at + 1]) << 16) |
           (static_cast<std::uint8_t>(b[at + 2]) << 8) | static_cast<std::uint8_t>(b[at + 3]);
}

// Radiance RGBE, flat or run-length scanlines, in the usual "-Y h +X w" orientation. (The
// stb reader loops forever on truncated run-length data, so this one is our own.)
Result<DecodedImage> decode_hdr(std::string_view b) {
    auto corrupt = [](std::string_view why) {
        return fail(fmt::format("Radiance HDR image could not be decoded: {}", why));
    };
    // pos is shared by line() and byte(): the header and the size line are read as text, and the
    // pixel data then continues byte by byte from where the size line ended.
    std::size_t pos = 0;
    // Returns a line without its '\n' and moves past it. With no newline left, the header is cut
    // short.
    auto line = [&]() -> std::optional<std::string_view> {
        const std::size_t end = b.find('\n', pos);
        if (end == std::string_view::npos) return std::nullopt;
        std::string_view l = b.substr(pos, end - pos);
        pos = end + 1;
        return l;
    };
    bool rgbe = false;
    // Header lines run to the first empty one. Only FORMAT lines matter and the last one decides,
    // so a file without a FORMAT line is refused.
    for (;;) {
        auto l = line();
        if (!l) return corrupt("truncated header");
        if (l->empty()) break;
        if (l->starts_with("FORMAT=")) rgbe = *l == "FORMAT=32-bit_rle_rgbe";
    }
    if (!rgbe) return corrupt("unsupported pixel format");
    auto size_line = line();
    unsigned long long h = 0, w = 0;
    char extra = 0;
    const std::string size_text = size_line ? std::string(*size_line) : std::string();
    // sscanf returns 2 only when nothing follows the width. "-Y 2 +X 3" passes, while "-Y 2 +X
    // 3\r" or another orientation such as "+Y 2 +X 3" fails.
    if (!size_line || std::sscanf(size_text.c_str(), "-Y %llu +X %llu%c", &h, &w, &extra) != 2)
        return corrupt("unsupported orientation or size line");
    if (auto ok = check_limit(w, h, 16); !ok) return fail(ok.error());
    DecodedImage img = reserve_image(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h));
    // A zero side returns the empty image.
    if (w == 0 || h == 0) return img;
    // One scanline of RGBE quadruples, w*4 bytes, reused for every row.
    std::vector<std::uint8_t> scan(w * 4);
    auto byte = [&]() -> std::optional<std::uint8_t> {
        if (pos >= b.size()) return std::nullopt;
        return static_cast<std::uint8_t>(b[pos++]);
    };
    // Widths under 8 or over 0x7FFF are always read flat. Otherwise each line must begin with 2, 2
    // and the width in two bytes (high byte under 128). A line without that marker, and every line
    // after it, is read flat, since flat is never cleared.
    bool flat = w < 8 || w > 0x7FFF;
    for (std::uint64_t y = 0; y < h; ++y) {
        if (!flat) {
            if (pos + 4 > b.size()) return corrupt("truncated data");
            const auto* p = reinterpret_cast<const std::uint8_t*>(b.data() + pos);
            flat =
                !(p[0] == 2 && p[1] == 2 && p[2] < 128 && ((std::uint64_t{p[2]} << 8) | p[3]) == w);
        }
        if (flat) {
            // Written as a subtraction so that a large w*4 cannot wrap past the end.
            if (b.size() - pos < w * 4) return corrupt("truncated data");
            std::memcpy(scan.data(), b.data() + pos, w * 4);
            pos += w * 4;
        } else {
            // After the marker, the line's four channels follow one after another, each as wide as
            // the whole line.
            pos += 4;
            for (int c = 0; c < 4; ++c) {
                for (std::uint64_t x = 0; x < w;) {
                    auto count = byte();
                    if (!count || *count == 0)
                        return corrupt(count ? "bad run-length data" : "truncated data");
                    // A count above 128 is a run of the next byte, repeated count-128 times;
                    // otherwise count literal bytes follow. So 130 then 7 gives 7, 7. A zero
                    // count, or one reaching past the line's end, is refused, so every channel
                    // fills exactly w bytes.
                    const bool run = *count > 128;
                    const std::uint64_t n = run ? *count - 128u : *count;
                    if (n > w - x) return corrupt("bad run-length data");
                    auto value = run ? byte() : std::optional<std::uint8_t>(0);
                    if (!value) return corrupt("truncated data");
                    for (std::uint64_t k = 0; k < n; ++k, ++x) {
                        if (!run) {
                            value = byte();
                            if (!value) return corrupt("truncated data");
                        }
                        scan[x * 4 + c] = *value;
                    }
                }
            }
        }
        std::uint8_t* row = add_row(img);
        for (std::uint64_t x = 0; x < w; ++x) {
            const std::uint8_t* e = &scan[x * 4];
            std::uint8_t* px = row + x * 4;
            // Each byte is scaled by 2^(e-136), the mantissa over 256 times 2^(exponent-128), and
            // exponent 0 is black. For (128, 64, 0, 129) the factor is 1/128, giving 1.0, 0.5 and
            // 0, stored as 255, 128 and 0 after clamping to 1.0 and rounding.
            const float f = e[3] == 0 ? 0.0f : std::ldexp(1.0f, int{e[3]} - 136);
            for (int c = 0; c < 3; ++c) {
                const float v = std::fmin(static_cast<float>(e[c]) * f, 1.0f);
                px[c] = static_cast<std::uint8_t>(std::lround(v * 255.0f));
            }
            px[3] = 255;
        }
    }
    return img;
}

// Windows bitmaps, uncompressed or with bit fields: 1, 4 and 8 bits through a palette, 16, 24
// and 32 bits direct. Every size is checked against the file before a pixel is read, so a
// header that promises more pixel bytes than the file holds is refused, and compressions
// this reader does not know (any other value of the field) are refused too.
class BmpReader {
  public:
    BmpReader(std::string_view b, std::string_view name) : b_(b), name_(name) {}

    Result<DecodedImage> decode() {
        // 26 bytes cover the file header, the header size and every field of a 12-byte header.
        if (b_.size() < 26) return corrupt("truncated header");
        const std::uint64_t offset = le32(b_, 10);
        const std::uint32_t header = le32(b_, 14);
        if (header != 12 && header != 40 && header != 56 && header != 108 && header != 124)
            return corrupt("unsupported header");
        if (b_.size() < 14 + std::size_t{header}) return corrupt("truncated header");
        std::int64_t width = 0, height = 0;
        std::uint32_t planes = 0, compression = 0, colours_used = 0;
        // A 12-byte header has 16-bit unsigned sizes and no compression or colour count. The
        // larger ones have signed 32-bit sizes.
        if (header == 12) {
            width = le16(b_, 18), height = le16(b_, 20), planes = le16(b_, 22), bpp_ = le16(b_, 24);
        } else {
            width = static_cast<std::int32_t>(le32(b_, 18));
            height = static_cast<std::int32_t>(le32(b_, 22));
            planes = le16(b_, 26), bpp_ = le16(b_, 28), compression = le32(b_, 30);
            colours_used = le32(b_, 46);
        }
        if (planes != 1) return corrupt("invalid header");
        if (bpp_ != 1 && bpp_ != 4 && bpp_ != 8 && bpp_ != 16 && bpp_ != 24 && bpp_ != 32)
            return corrupt("unsupported bits per pixel");
        if (compression != 0 && !(compression == 3 && (bpp_ == 16 || bpp_ == 32)))
            return corrupt("unsupported compression");
        // A negative height means the top row is stored first; a positive one means the bottom row
        // is first.
        const bool top_down = height < 0;
        if (top_down) height = -height;
        if (width < 0) return corrupt("invalid size");
        if (auto ok = check_limit(width, height, 4); !ok) return fail(ok.error());
        const auto w = static_cast<std::uint32_t>(width), h = static_cast<std::uint32_t>(height);
        // An empty image has nothing to read.
        if (w == 0 || h == 0) return DecodedImage{w, h, {}};

        std::size_t after_header = 14 + std::size_t{header};
        // With bit fields, the red, green and blue masks sit at offset 54 and headers of 56 bytes
        // or more add an alpha mask at 66. For a 40-byte header those 12 bytes lie after the
        // header, which the size check makes sure exist.
        if (compression == 3) {
            // Version 1 headers keep the three masks just after them; later ones inside.
            if (header == 40) after_header += 12;
            if (b_.size() < 14 + 40 + 12) return corrupt("truncated header");
            masks_[0] = le32(b_, 54), masks_[1] = le32(b_, 58), masks_[2] = le32(b_, 62);
            masks_[3] = header >= 56 ? le32(b_, 66) : 0;
        } else if (bpp_ == 16) {
            masks_ = {0x7C00, 0x03E0, 0x001F, 0};
        } else if (bpp_ == 32) {
            masks_ = {0xFF0000, 0xFF00, 0xFF, 0xFF000000};
        }
        if (bpp_ <= 8) {
            const std::size_t entry = header == 12 ? 3 : 4;
            // There are up to 2^bpp entries, fewer when the colour count says so, and never more
            // than fit between the header and the pixel offset. An 8-bit file with a 40-byte
            // header and offset 1078 holds (1078-54)/4 = 256. Entries are stored blue, green, red.
            std::size_t count =
                colours_used != 0 && colours_used < (1u << bpp_) ? colours_used : (1u << bpp_);
            if (offset < after_header) return corrupt("invalid pixel offset");
            count = std::min<std::size_t>(count, (offset - after_header) / entry);
            if (after_header + count * entry > b_.size()) return corrupt("truncated palette");
            for (std::size_t i = 0; i < count; ++i) {
                const std::size_t at = after_header + i * entry;
                palette_[i] = {byte(at + 2), byte(at + 1), byte(at), 255};
            }
        }
        // Rows are padded to 4 bytes. 10 pixels at 24 bits take 240 bits, rounded up to 256, so
        // each row is 32 bytes.
        const std::uint64_t stride = (std::uint64_t{w} * bpp_ + 31) / 32 * 4;
        // Every row must lie inside the file before any pixel is read, and dividing instead of
        // multiplying stride by h cannot overflow.
        if (offset > b_.size() || (b_.size() - offset) / stride < h)
            return corrupt("truncated pixel data");

        DecodedImage img = reserve_image(w, h);
        bool any_alpha = false;
        for (std::uint32_t y = 0; y < h; ++y) {
            // A bottom-up file stores the last image row first, so output row y comes from file
            // row h-1-y.
            const std::uint64_t file_row = top_down ? y : h - 1 - y;
            const auto* src =
                reinterpret_cast<const std::uint8_t*>(b_.data() + offset + file_row * stride);
            std::uint8_t* out = add_row(img);
            for (std::uint32_t x = 0; x < w; ++x, out += 4) {
                if (bpp_ <= 8) {
                    const unsigned per_byte = 8 / bpp_;
                    // Indices are packed from the high bits. At 4 bits, x = 3 has per_byte 2 and
                    // shift 0, which is the low nibble of byte 1. An index is always under 256, so
                    // it lands in palette_.
                    const unsigned shift = (per_byte - 1 - x % per_byte) * bpp_;
                    const unsigned index = (src[x / per_byte] >> shift) & ((1u << bpp_) - 1);
                    std::copy(palette_[index].begin(), palette_[index].end(), out);
                } else if (bpp_ == 24) {
                    const std::uint8_t* p = src + std::size_t{x} * 3;
                    out[0] = p[2], out[1] = p[1], out[2] = p[0], out[3] = 255;
                } else {
                    const std::uint8_t* p = src + std::size_t{x} * (bpp_ / 8);
                    // 16-bit pixels take two bytes and 32-bit pixels four, both little-endian, and
                    // each channel is cut out by its mask.
                    std::uint32_t v = p[0] | (std::uint32_t{p[1]} << 8);
                    if (bpp_ == 32) v |= (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
                    for (int c = 0; c < 3; ++c) out[c] = field(v, masks_[c]);
                    out[3] = masks_[3] != 0 ? field(v, masks_[3]) : 255;
                    // Records whether any pixel has a non-zero alpha field.
                    any_alpha = any_alpha || (masks_[3] != 0 && out[3] != 0);
                }
            }
        }
        // Many writers leave the fourth byte of 32-bit pixels at zero: then it is no alpha.
        if (masks_[3] != 0 && !any_alpha)
            for (std::size_t i = 3; i < img.rgba.size(); i += 4) img.rgba[i] = 255;
        return img;
    }

  private:
    Result<DecodedImage> corrupt(std::string_view why) const {
        return fail(fmt::format("{} image could not be decoded: {}", name_, why));
    }
    std::uint8_t byte(std::size_t at) const { return static_cast<std::uint8_t>(b_[at]); }

    // A masked field scaled to 8 bits (its top bits, or its value stretched when narrower).
    static std::uint8_t field(std::uint32_t v, std::uint32_t mask) {
        // With mask 0x7C00, shift is 10 and bits is 5: raw 31 gives 255, and raw 16 gives
        // (16*255+15)/31 = 132. Fields of 8 bits or more keep their top 8 bits.
        if (mask == 0) return 0;
        const int shift = std::countr_zero(mask);
        const int bits = std::popcount(mask >> shift);
        const std::uint32_t raw = (v & mask) >> shift;
        if (bits >= 8) return static_cast<std::uint8_t>(raw >> (bits - 8));
        const std::uint32_t max = (1u << bits) - 1;
        return static_cast<std::uint8_t>((raw * 255 + max / 2) / max);
    }

    std::string_view b_;
    std::string_view name_;
    std::uint32_t bpp_ = 0;
    std::array<std::uint32_t, 4> masks_{};
    // Indices past the file's colours are opaque black.
    std::array<std::array<std::uint8_t, 4>, 256> palette_ = [] {
        std::array<std::array<std::uint8_t, 4>, 256> p{};
        for (auto& c : p) c = {0, 0, 0, 255};
        return p;
    }();
};

// An icon holds PNG images or BMP images without their file header (the height counting the
// colour and the mask rows); the largest entry is decoded.
Result<DecodedImage> decode_ico(std::string_view b) {
    auto corrupt = [](std::string_view why) {
        return fail(fmt::format("ICO image could not be decoded: {}", why));
    };
    if (b.size() < 6) return corrupt("truncated header");
    // The entry count is at byte 4, and each 16-byte directory entry follows the 6-byte header.
    const std::uint32_t count = le16(b, 4);
    if (count == 0 || b.size() < 6 + std::size_t{count} * 16) return corrupt("truncated directory");
    std::size_t best = 0;
    std::uint64_t best_area = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::size_t e = 6 + std::size_t{i} * 16;
        // A width or height byte of 0 stands for 256.
        const std::uint64_t w =
            static_cast<std::uint8_t>(b[e]) ? static_cast<std::uint8_t>(b[e]) : 256;
        const std::uint64_t h =
            static_cast<std::uint8_t>(b[e + 1]) ? static_cast<std::uint8_t>(b[e + 1]) : 256;
        // Ties keep the earliest entry.
        if (w * h > best_area) best_area = w * h, best = e;
    }
    const std::uint64_t size = le32(b, best + 8), offset = le32(b, best + 12);
    // At least 40 bytes are needed for the bitmap header fields read below. The sum is 64-bit, so
    // it cannot wrap.
    if (offset + size > b.size() || size < 40) return corrupt("entry outside the file");
    const std::string_view entry = b.substr(offset, size);
    if (sniff(entry) == Format::Png) return decode_png(entry, "ICO");

    const std::uint32_t header_size = le32(entry, 0);
    const auto width = static_cast<std::int32_t>(le32(entry, 4));
    const auto height2 = static_cast<std::int32_t>(le32(entry, 8));
    const std::uint32_t bpp = le16(entry, 14);
    // The stored height counts the colour rows and the mask rows together, so it must be even and
    // positive: a 32x32 icon stores 64.
    if (header_size < 40 || header_size > entry.size() || width <= 0 || height2 <= 0 || height2 % 2)
        return corrupt("invalid bitmap header");
    const std::int32_t height = height2 / 2;
    std::uint32_t colours = le32(entry, 32);
    if (colours == 0 && bpp <= 8) colours = 1u << bpp;
    if (bpp > 8) colours = 0;
    // Give the bitmap its file header back, with the colour rows' height only.
    const std::uint32_t pixel_offset = 14 + header_size + colours * 4;
    std::string bmp = "BM";
    const std::uint32_t file_size = static_cast<std::uint32_t>(14 + entry.size());
    for (std::uint32_t v : {file_size, 0u, pixel_offset})
        for (int k = 0; k < 4; ++k) bmp.push_back(static_cast<char>((v >> (8 * k)) & 0xFF));
    bmp.append(entry);
    // Byte 22 is the height field, 8 bytes into the header after the 14-byte file header. It is
    // overwritten with the colour rows only, so BmpReader does not read the mask as pixels.
    for (int k = 0; k < 4; ++k) bmp[14 + 8 + k] = static_cast<char>((height >> (8 * k)) & 0xFF);
    auto img = BmpReader(bmp, "ICO").decode();
    // A 32-bit image carries its own alpha, so the mask is not applied; a failed decode is
    // returned as it is.
    if (!img || bpp == 32) return img;
    // The mask follows the colour rows: one bit per pixel, bottom row first, 1 = transparent.
    const std::size_t colour_row =
        (std::size_t{static_cast<std::uint32_t>(width)} * bpp + 31) / 32 * 4;
    // Mask rows are padded to 4 bytes: a width of 20 needs 3 bytes and is stored in 4.
    const std::size_t mask_row = (static_cast<std::size_t>(width) + 31) / 32 * 4;
    const std::size_t mask_at = header_size + colours * 4 + colour_row * height;
    // A mask running past the entry is ignored, and the image stays as BmpReader decoded it, fully
    // opaque.
    if (mask_at + mask_row * height > entry.size()) return img;
    for (std::int32_t y = 0; y < height; ++y) {
        // Mask rows are stored bottom-up while the decoded image runs top-down, hence the flip.
        const std::size_t row = mask_at + mask_row * (height - 1 - y);
        // The most significant bit comes first: x = 9 is bit 0x40 of byte 1.
        for (std::int32_t x = 0; x < width; ++x)
            if (static_cast<std::uint8_t>(entry[row + x / 8]) & (0x80 >> (x % 8)))
                img->rgba[(std::size_t{static_cast<std::uint32_t>(y)} * width + x) * 4 + 3] = 0;
    }
    return img;
}

// Netpbm P1 to P7 (plain and raw), any maximum value up to 65535.
class PnmReader {
  public:
    explicit PnmReader(std::string_view b) : b_(b) {}

    Result<DecodedImage> decode() {
        // sniff has made sure of a second byte from '1' to '7'.
        const char kind = b_[1];
        pos_ = 2;
        std::uint64_t w = 0, h = 0, maxval = 1, depth = 0;
        if (kind == '7') {
            if (!pam_header(w, h, depth, maxval)) return corrupt("invalid PAM header");
        } else {
            auto a = number(), c = number();
            if (!a || !c) return corrupt("invalid header");
            w = *a, h = *c;
            // Only the bitmaps, P1 and P4, have no maximum value.
            if (kind != '1' && kind != '4') {
                auto m = number();
                if (!m) return corrupt("invalid header");
                maxval = *m;
            }
            // P3 and P6 are RGB; P1, P2, P4 and P5 have one channel.
            depth = (kind == '3' || kind == '6') ? 3 : 1;
            // Skips the single byte after the header. With no byte there and pixels expected, the
            // file is cut short.
            if (pos_ >= b_.size() && w * h > 0) return corrupt("truncated data");
            ++pos_;  // the one white-space byte before raw data
        }
        // The maximum must be 1 to 65535. The depth of a PAM stays 0 unless its header gives one.
        if (maxval == 0 || maxval > 65535 || depth == 0 || depth > 4)
            return corrupt("invalid sample range");
        if (auto ok = check_limit(w, h, 4); !ok) return fail(ok.error());
        if (w == 0 || h == 0)
            return make_image(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h));
        const bool plain = kind >= '1' && kind <= '3';
        const bool bits = kind == '1' || kind == '4';
        // Raw samples take two big-endian bytes when the maximum is over 255.
        const std::size_t sample_bytes = maxval > 255 ? 2 : 1;
        // The file must hold what the header promises before any pixel buffer is made.
        const std::uint64_t left = b_.size() < pos_ ? 0 : b_.size() - pos_;
        if (kind == '4') {
            // P4 rows pack 8 pixels to a byte and are padded to whole bytes, so 10 pixels take 2
            // bytes.
            if (left / ((w + 7) / 8) < h) return corrupt("truncated data");
        } else if (plain && !bits) {
            // A plain number takes a digit and a separator (the last one no separator).
            if ((left + 1) / 2 / depth < w * h) return corrupt("truncated data");
        } else if (left / (plain ? 1 : sample_bytes) / depth < w * h) {
            // A plain bit takes at least one character.
            return corrupt("truncated data");
        }
        DecodedImage img = make_image(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h));
        for (std::uint64_t y = 0; y < h; ++y) {
            for (std::uint64_t x = 0; x < w; ++x) {
                // Every pixel is written by position into the zero-filled buffer.
                std::uint8_t* px = &img.rgba[(y * w + x) * 4];
                std::uint32_t s[4] = {0, 0, 0, 0};
                if (kind == '4') {
                    // P4 bits are read by offset from pos_ without consuming them, which skips
                    // each row's padding.
                    const auto byte =
                        static_cast<std::uint8_t>(b_[pos_ + y * ((w + 7) / 8) + x / 8]);
                    s[0] = (byte >> (7 - x % 8)) & 1;
                } else {
                    for (std::uint64_t c = 0; c < depth; ++c) {
                        auto v = plain ? (bits ? bit() : number()) : raw(sample_bytes);
                        // A sample above the maximum is refused, not clamped.
                        if (!v || *v > maxval)
                            return corrupt(v ? "sample above the maximum" : "truncated data");
                        s[c] = static_cast<std::uint32_t>(*v);
                    }
                }
                if (bits) {
                    // 1 is black in a bitmap.
                    px[0] = px[1] = px[2] = s[0] ? 0 : 255;
                    px[3] = 255;
                    continue;
                }
                // Rounds to nearest: with a maximum of 15, a sample of 8 becomes (2040+7)/15 =
                // 136.
                auto scale = [&](std::uint32_t v) {
                    return static_cast<std::uint8_t>((std::uint64_t{v} * 255 + maxval / 2) /
                                                     maxval);
                };
                // Depth 2 is grey and alpha, and depth 4 is RGB and alpha. Grey is copied into all
                // three colour channels.
                const bool has_alpha = depth == 2 || depth == 4;
                const std::uint64_t colours = has_alpha ? depth - 1 : depth;
                px[0] = scale(s[0]);
                px[1] = scale(colours == 3 ? s[1] : s[0]);
                px[2] = scale(colours == 3 ? s[2] : s[0]);
                px[3] = has_alpha ? scale(s[depth - 1]) : 255;
            }
        }
        return img;
    }

  private:
    static Result<DecodedImage> corrupt(std::string_view why) {
        return fail(fmt::format("PNM image could not be decoded: {}", why));
    }

    // A '#' comment runs to the end of its line, and its newline is then skipped as white space.
    void skip_space_and_comments() {
        while (pos_ < b_.size()) {
            const char c = b_[pos_];
            if (c == '#') {
                while (pos_ < b_.size() && b_[pos_] != '\n') ++pos_;
            } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
                ++pos_;
            } else {
                return;
            }
        }
    }

    // At most 10 digits are taken, so v stays below 10^10.
    std::optional<std::uint64_t> number() {
        skip_space_and_comments();
        std::uint64_t v = 0;
        std::size_t digits = 0;
        while (pos_ < b_.size() && b_[pos_] >= '0' && b_[pos_] <= '9' && digits < 10) {
            v = v * 10 + static_cast<std::uint64_t>(b_[pos_++] - '0');
            ++digits;
        }
        if (digits == 0) return std::nullopt;
        return v;
    }

    // Plain bitmap samples are single characters '0' or '1' and need no separator, so "0110" gives
    // four pixels.
    std::optional<std::uint64_t> bit() {
        skip_space_and_comments();
        if (pos_ >= b_.size() || (b_[pos_] != '0' && b_[pos_] != '1')) return std::nullopt;
        return static_cast<std::uint64_t>(b_[pos_++] - '0');
    }

    // Two bytes are read big-endian. None is returned when the bytes are not there.
    std::optional<std::uint64_t> raw(std::size_t bytes) {
        if (pos_ + bytes > b_.size()) return std::nullopt;
        std::uint64_t v = static_cast<std::uint8_t>(b_[pos_]);
        if (bytes == 2) v = (v << 8) | static_cast<std::uint8_t>(b_[pos_ + 1]);
        pos_ += bytes;
        return v;
    }

    // Reads key and value pairs until ENDHDR; TUPLTYPE lines are skipped whole. An unknown key, or
    // a key without a number, fails the header. Values not given keep the caller's starting ones:
    // width, height and depth stay 0 and the maximum stays 1.
    bool pam_header(std::uint64_t& w, std::uint64_t& h, std::uint64_t& depth,
                    std::uint64_t& maxval) {
        for (;;) {
            skip_space_and_comments();
            const std::size_t start = pos_;
            while (pos_ < b_.size() && b_[pos_] > ' ') ++pos_;
            const std::string_view key = b_.substr(start, pos_ - start);
            if (key.empty()) return false;
            // The rest of the ENDHDR line and its newline are skipped, so pixel data starts on the
            // next line.
            if (key == "ENDHDR") {
                while (pos_ < b_.size() && b_[pos_] != '\n') ++pos_;
                ++pos_;
                return true;
            }
            if (key == "TUPLTYPE") {
                while (pos_ < b_.size() && b_[pos_] != '\n') ++pos_;
                continue;
            }
            auto v = number();
            if (!v) return false;
            if (key == "WIDTH")
                w = *v;
            else if (key == "HEIGHT")
                h = *v;
            else if (key == "DEPTH")
                depth = *v;
            else if (key == "MAXVAL")
                maxval = *v;
            else
                return false;
        }
    }

    std::string_view b_;
    std::size_t pos_ = 0;
};

Result<DecodedImage> decode_farbfeld(std::string_view b) {
    // The header is 16 bytes: the signature sniff matched, then width and height as big-endian
    // 32-bit numbers.
    if (b.size() < 16) return fail("Farbfeld image could not be decoded: truncated header");
    const std::uint64_t w = be32(b, 8), h = be32(b, 12);
    if (auto ok = check_limit(w, h, 8); !ok) return fail(ok.error());
    // Each pixel is four 16-bit samples, 8 bytes, and dividing instead of multiplying w*h by 8
    // cannot overflow.
    if ((b.size() - 16) / 8 < w * h)
        return fail("Farbfeld image could not be decoded: truncated data");
    DecodedImage img = make_image(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h));
    // Output byte i takes input sample i, the two big-endian bytes at 16+2i, scaled to 8 bits.
    for (std::size_t i = 0; i < img.rgba.size(); ++i)
        img.rgba[i] = scale16((static_cast<std::uint8_t>(b[16 + i * 2]) << 8) |
                              static_cast<std::uint8_t>(b[17 + i * 2]));
    return img;
}

}  // namespace

Result<DecodedImage> decode_image(std::string_view bytes) {
    // Dispatches only on sniff's answer; bytes that match no signature fail without any decoder
    // trying them.
    switch (sniff(bytes)) {
        case Format::Png:
            return decode_png(bytes, "PNG");
        case Format::Jpeg:
            return decode_jpeg(bytes);
        case Format::Gif:
            return decode_gif(bytes);
        case Format::Bmp:
            return BmpReader(bytes, "BMP").decode();
        case Format::Hdr:
            return decode_hdr(bytes);
        case Format::Webp:
            return decode_webp(bytes);
        case Format::Tiff:
            return decode_tiff(bytes);
        case Format::Ico:
            return decode_ico(bytes);
        case Format::Pnm:
            return PnmReader(bytes).decode();
        case Format::Farbfeld:
            return decode_farbfeld(bytes);
        case Format::Exr:
            return decode_exr(bytes);
        case Format::Unknown:
            break;
    }
    return fail("The image format could not be determined");
}

Result<DecodedImage> decode_image(std::string_view bytes, const ImageSizeCheck& check) {
    // Installs check for the length of this call only. Scope saves the pointer set before, from an
    // enclosing call on this thread or none, and puts it back on every way out, including an
    // exception.
    struct Scope {
        const ImageSizeCheck* outer = image_detail::caller_check;
        ~Scope() { image_detail::caller_check = outer; }
    } scope;
    image_detail::caller_check = &check;
    return decode_image(bytes);
}

}  // namespace kp
