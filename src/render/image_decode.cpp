#include "render/image_decode.hpp"

#include <webp/decode.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include <stb_image.h>
#include <tiffio.h>

#include "base/text_format.hpp"

namespace kp {

Result<DecodedImage> decode_exr(std::string_view bytes);  // image_decode_exr.cpp

namespace {

enum class Format { Png, Jpeg, Gif, Webp, Bmp, Tiff, Ico, Pnm, Hdr, Exr, Farbfeld, Unknown };

bool starts(std::string_view b, std::string_view magic) {
    return b.starts_with(magic);
}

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

// Header sizes come from outside: the product is checked without overflowing.
Result<void> check_limit(std::uint64_t width, std::uint64_t height, std::uint64_t bytes_per_pixel) {
    constexpr std::uint64_t kMaxSide = 0xFFFFFFFF;
    if (width > kMaxSide || height > kMaxSide)
        return fail(
            fmt("The image ({}x{} pixels) is larger than any supported image", width, height));
    if (width != 0 && height > kImageDecodeLimit / (width * bytes_per_pixel))
        return fail(fmt("The image ({}x{} pixels) needs more than the decoding limit of 512 MiB",
                        width, height));
    return {};
}

std::uint8_t scale16(std::uint32_t v) {
    return static_cast<std::uint8_t>((v * 255 + 32767) / 65535);
}

DecodedImage make_image(std::uint32_t w, std::uint32_t h) {
    DecodedImage img{w, h, {}};
    img.rgba.resize(std::size_t{w} * h * 4);
    return img;
}

std::string stb_reason() {
    const char* r = stbi_failure_reason();
    return r != nullptr ? r : "unknown error";
}

Result<DecodedImage> decode_stb(std::string_view bytes, std::string_view name) {
    if (bytes.size() > static_cast<std::size_t>(INT32_MAX))
        return fail(fmt("{} image is too large to decode", name));
    const auto* data = reinterpret_cast<const stbi_uc*>(bytes.data());
    const int len = static_cast<int>(bytes.size());
    int w = 0, h = 0, comp = 0;
    if (!stbi_info_from_memory(data, len, &w, &h, &comp))
        return fail(fmt("{} image could not be decoded: {}", name, stb_reason()));
    const bool wide = stbi_is_16_bit_from_memory(data, len) != 0;
    if (auto ok = check_limit(w, h, wide ? 8 : 4); !ok) return fail(ok.error());
    DecodedImage img = make_image(w, h);
    const std::size_t n = img.rgba.size();
    if (wide) {
        stbi_us* px = stbi_load_16_from_memory(data, len, &w, &h, &comp, 4);
        if (px == nullptr)
            return fail(fmt("{} image could not be decoded: {}", name, stb_reason()));
        for (std::size_t i = 0; i < n; ++i) img.rgba[i] = scale16(px[i]);
        stbi_image_free(px);
    } else {
        stbi_uc* px = stbi_load_from_memory(data, len, &w, &h, &comp, 4);
        if (px == nullptr)
            return fail(fmt("{} image could not be decoded: {}", name, stb_reason()));
        std::memcpy(img.rgba.data(), px, n);
        stbi_image_free(px);
    }
    return img;
}

Result<DecodedImage> decode_webp(std::string_view bytes) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    int w = 0, h = 0;
    if (!WebPGetInfo(data, bytes.size(), &w, &h))
        return fail("WebP image could not be decoded: invalid or truncated header");
    if (auto ok = check_limit(w, h, 4); !ok) return fail(ok.error());
    std::uint8_t* px = WebPDecodeRGBA(data, bytes.size(), &w, &h);
    if (px == nullptr) return fail("WebP image could not be decoded: corrupt or truncated data");
    DecodedImage img = make_image(w, h);
    std::memcpy(img.rgba.data(), px, img.rgba.size());
    WebPFree(px);
    return img;
}

// libtiff reads through these callbacks from memory.
struct TiffSource {
    std::string_view bytes;
    toff_t pos = 0;
    std::string error;
};

tsize_t tiff_read(thandle_t h, tdata_t buf, tsize_t size) {
    auto* s = static_cast<TiffSource*>(h);
    if (s->pos >= s->bytes.size()) return 0;
    const auto n = std::min<toff_t>(static_cast<toff_t>(size), s->bytes.size() - s->pos);
    std::memcpy(buf, s->bytes.data() + s->pos, n);
    s->pos += n;
    return static_cast<tsize_t>(n);
}
tsize_t tiff_write(thandle_t, tdata_t, tsize_t) {
    return 0;
}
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
int tiff_map(thandle_t, tdata_t*, toff_t*) {
    return 0;
}
void tiff_unmap(thandle_t, tdata_t, toff_t) {}
int tiff_error(TIFF*, void* user, const char* module, const char* format, va_list args) {
    auto* s = static_cast<TiffSource*>(user);
    if (s->error.empty()) {
        char buf[512];
        std::vsnprintf(buf, sizeof buf, format, args);
        s->error = module != nullptr ? fmt("{}: {}", module, buf) : std::string(buf);
    }
    return 1;
}
int tiff_warning(TIFF*, void*, const char*, const char*, va_list) {
    return 1;
}

Result<DecodedImage> decode_tiff(std::string_view bytes) {
    TiffSource src;
    src.bytes = bytes;
    TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
    TIFFOpenOptionsSetErrorHandlerExtR(opts, tiff_error, &src);
    TIFFOpenOptionsSetWarningHandlerExtR(opts, tiff_warning, &src);
    TIFFOpenOptionsSetMaxSingleMemAlloc(opts, static_cast<tmsize_t>(kImageDecodeLimit));
    TIFF* tif = TIFFClientOpenExt("memory", "rm", &src, tiff_read, tiff_write, tiff_seek,
                                  tiff_close, tiff_size, tiff_map, tiff_unmap, opts);
    TIFFOpenOptionsFree(opts);
    auto failure = [&](std::string_view what) {
        return fail(fmt("TIFF image could not be decoded: {}",
                        src.error.empty() ? std::string(what) : src.error));
    };
    if (tif == nullptr) return failure("invalid header");
    std::uint32_t w = 0, h = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
    if (auto ok = check_limit(w, h, 8); !ok) {
        TIFFClose(tif);
        return fail(ok.error());
    }
    std::vector<std::uint32_t> raster(std::size_t{w} * h);
    const int ok = raster.empty() ? 1
                                  : TIFFReadRGBAImageOriented(tif, w, h, raster.data(),
                                                              ORIENTATION_TOPLEFT, 0);
    TIFFClose(tif);
    if (!ok) return failure("corrupt or truncated data");
    DecodedImage img = make_image(w, h);
    for (std::size_t i = 0; i < raster.size(); ++i) {
        img.rgba[i * 4] = TIFFGetR(raster[i]);
        img.rgba[i * 4 + 1] = TIFFGetG(raster[i]);
        img.rgba[i * 4 + 2] = TIFFGetB(raster[i]);
        img.rgba[i * 4 + 3] = TIFFGetA(raster[i]);
    }
    return img;
}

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
        return fail(fmt("Radiance HDR image could not be decoded: {}", why));
    };
    std::size_t pos = 0;
    auto line = [&]() -> std::optional<std::string_view> {
        const std::size_t end = b.find('\n', pos);
        if (end == std::string_view::npos) return std::nullopt;
        std::string_view l = b.substr(pos, end - pos);
        pos = end + 1;
        return l;
    };
    bool rgbe = false;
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
    if (!size_line || std::sscanf(size_text.c_str(), "-Y %llu +X %llu%c", &h, &w, &extra) != 2)
        return corrupt("unsupported orientation or size line");
    if (auto ok = check_limit(w, h, 16); !ok) return fail(ok.error());
    DecodedImage img = make_image(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h));
    if (w == 0 || h == 0) return img;
    std::vector<std::uint8_t> scan(w * 4);
    auto byte = [&]() -> std::optional<std::uint8_t> {
        if (pos >= b.size()) return std::nullopt;
        return static_cast<std::uint8_t>(b[pos++]);
    };
    bool flat = w < 8 || w > 0x7FFF;
    for (std::uint64_t y = 0; y < h; ++y) {
        if (!flat) {
            if (pos + 4 > b.size()) return corrupt("truncated data");
            const auto* p = reinterpret_cast<const std::uint8_t*>(b.data() + pos);
            flat =
                !(p[0] == 2 && p[1] == 2 && p[2] < 128 && ((std::uint64_t{p[2]} << 8) | p[3]) == w);
        }
        if (flat) {
            if (b.size() - pos < w * 4) return corrupt("truncated data");
            std::memcpy(scan.data(), b.data() + pos, w * 4);
            pos += w * 4;
        } else {
            pos += 4;
            for (int c = 0; c < 4; ++c) {
                for (std::uint64_t x = 0; x < w;) {
                    auto count = byte();
                    if (!count || *count == 0)
                        return corrupt(count ? "bad run-length data" : "truncated data");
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
        for (std::uint64_t x = 0; x < w; ++x) {
            const std::uint8_t* e = &scan[x * 4];
            std::uint8_t* px = &img.rgba[(y * w + x) * 4];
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

// The bitmap reader fills missing rows with zeros; a short file is refused instead.
Result<void> check_bmp_length(std::string_view b) {
    if (b.size() < 30) return fail("BMP image could not be decoded: truncated header");
    const std::uint64_t offset = le32(b, 10);
    const std::uint32_t header_size = le32(b, 14);
    std::uint64_t width = 0, height = 0, bpp = 0, compression = 0;
    if (header_size == 12) {
        width = le16(b, 18), height = le16(b, 20), bpp = le16(b, 24);
    } else {
        if (b.size() < 34) return fail("BMP image could not be decoded: truncated header");
        const auto h = static_cast<std::int32_t>(le32(b, 22));
        width = le32(b, 18), height = h < 0 ? -static_cast<std::int64_t>(h) : h;
        bpp = le16(b, 28), compression = le32(b, 30);
    }
    // Run-length data has no fixed size; the decoder checks it.
    if (compression != 0 && compression != 3) return {};
    const std::uint64_t row = (width * bpp + 31) / 32 * 4;
    if (offset + row * height > b.size())
        return fail("BMP image could not be decoded: truncated pixel data");
    return {};
}

// An icon holds PNG images or BMP images without their file header (the height counting the
// colour and the mask rows); the largest entry is decoded.
Result<DecodedImage> decode_ico(std::string_view b) {
    auto corrupt = [](std::string_view why) {
        return fail(fmt("ICO image could not be decoded: {}", why));
    };
    if (b.size() < 6) return corrupt("truncated header");
    const std::uint32_t count = le16(b, 4);
    if (count == 0 || b.size() < 6 + std::size_t{count} * 16) return corrupt("truncated directory");
    std::size_t best = 0;
    std::uint64_t best_area = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::size_t e = 6 + std::size_t{i} * 16;
        const std::uint64_t w =
            static_cast<std::uint8_t>(b[e]) ? static_cast<std::uint8_t>(b[e]) : 256;
        const std::uint64_t h =
            static_cast<std::uint8_t>(b[e + 1]) ? static_cast<std::uint8_t>(b[e + 1]) : 256;
        if (w * h > best_area) best_area = w * h, best = e;
    }
    const std::uint64_t size = le32(b, best + 8), offset = le32(b, best + 12);
    if (offset + size > b.size() || size < 40) return corrupt("entry outside the file");
    const std::string_view entry = b.substr(offset, size);
    if (sniff(entry) == Format::Png) return decode_stb(entry, "ICO");

    const std::uint32_t header_size = le32(entry, 0);
    const auto width = static_cast<std::int32_t>(le32(entry, 4));
    const auto height2 = static_cast<std::int32_t>(le32(entry, 8));
    const std::uint32_t bpp = le16(entry, 14);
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
    for (int k = 0; k < 4; ++k) bmp[14 + 8 + k] = static_cast<char>((height >> (8 * k)) & 0xFF);
    if (auto whole = check_bmp_length(bmp); !whole) return corrupt("truncated bitmap");
    auto img = decode_stb(bmp, "ICO");
    if (!img || bpp == 32) return img;
    // The mask follows the colour rows: one bit per pixel, bottom row first, 1 = transparent.
    const std::size_t colour_row =
        (std::size_t{static_cast<std::uint32_t>(width)} * bpp + 31) / 32 * 4;
    const std::size_t mask_row = (static_cast<std::size_t>(width) + 31) / 32 * 4;
    const std::size_t mask_at = header_size + colours * 4 + colour_row * height;
    if (mask_at + mask_row * height > entry.size()) return img;
    for (std::int32_t y = 0; y < height; ++y) {
        const std::size_t row = mask_at + mask_row * (height - 1 - y);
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
        const char kind = b_[1];
        pos_ = 2;
        std::uint64_t w = 0, h = 0, maxval = 1, depth = 0;
        if (kind == '7') {
            if (!pam_header(w, h, depth, maxval)) return corrupt("invalid PAM header");
        } else {
            auto a = number(), c = number();
            if (!a || !c) return corrupt("invalid header");
            w = *a, h = *c;
            if (kind != '1' && kind != '4') {
                auto m = number();
                if (!m) return corrupt("invalid header");
                maxval = *m;
            }
            depth = (kind == '3' || kind == '6') ? 3 : 1;
            if (pos_ >= b_.size() && w * h > 0) return corrupt("truncated data");
            ++pos_;  // the one white-space byte before raw data
        }
        if (maxval == 0 || maxval > 65535 || depth == 0 || depth > 4)
            return corrupt("invalid sample range");
        if (auto ok = check_limit(w, h, 4); !ok) return fail(ok.error());
        DecodedImage img = make_image(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h));
        if (w == 0 || h == 0) return img;
        const bool plain = kind >= '1' && kind <= '3';
        const bool bits = kind == '1' || kind == '4';
        const std::size_t sample_bytes = maxval > 255 ? 2 : 1;
        if (kind == '4') {
            const std::size_t row = (w + 7) / 8;
            if (b_.size() < pos_ || b_.size() - pos_ < row * h) return corrupt("truncated data");
        } else if (!plain &&
                   (b_.size() < pos_ || (b_.size() - pos_) / sample_bytes / depth < w * h)) {
            return corrupt("truncated data");
        }
        for (std::uint64_t y = 0; y < h; ++y) {
            for (std::uint64_t x = 0; x < w; ++x) {
                std::uint8_t* px = &img.rgba[(y * w + x) * 4];
                std::uint32_t s[4] = {0, 0, 0, 0};
                if (kind == '4') {
                    const auto byte =
                        static_cast<std::uint8_t>(b_[pos_ + y * ((w + 7) / 8) + x / 8]);
                    s[0] = (byte >> (7 - x % 8)) & 1;
                } else {
                    for (std::uint64_t c = 0; c < depth; ++c) {
                        auto v = plain ? (bits ? bit() : number()) : raw(sample_bytes);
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
                auto scale = [&](std::uint32_t v) {
                    return static_cast<std::uint8_t>((std::uint64_t{v} * 255 + maxval / 2) /
                                                     maxval);
                };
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
        return fail(fmt("PNM image could not be decoded: {}", why));
    }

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

    std::optional<std::uint64_t> bit() {
        skip_space_and_comments();
        if (pos_ >= b_.size() || (b_[pos_] != '0' && b_[pos_] != '1')) return std::nullopt;
        return static_cast<std::uint64_t>(b_[pos_++] - '0');
    }

    std::optional<std::uint64_t> raw(std::size_t bytes) {
        if (pos_ + bytes > b_.size()) return std::nullopt;
        std::uint64_t v = static_cast<std::uint8_t>(b_[pos_]);
        if (bytes == 2) v = (v << 8) | static_cast<std::uint8_t>(b_[pos_ + 1]);
        pos_ += bytes;
        return v;
    }

    bool pam_header(std::uint64_t& w, std::uint64_t& h, std::uint64_t& depth,
                    std::uint64_t& maxval) {
        for (;;) {
            skip_space_and_comments();
            const std::size_t start = pos_;
            while (pos_ < b_.size() && b_[pos_] > ' ') ++pos_;
            const std::string_view key = b_.substr(start, pos_ - start);
            if (key.empty()) return false;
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
    if (b.size() < 16) return fail("Farbfeld image could not be decoded: truncated header");
    const std::uint64_t w = be32(b, 8), h = be32(b, 12);
    if (auto ok = check_limit(w, h, 8); !ok) return fail(ok.error());
    if ((b.size() - 16) / 8 < w * h)
        return fail("Farbfeld image could not be decoded: truncated data");
    DecodedImage img = make_image(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h));
    for (std::size_t i = 0; i < img.rgba.size(); ++i)
        img.rgba[i] = scale16((static_cast<std::uint8_t>(b[16 + i * 2]) << 8) |
                              static_cast<std::uint8_t>(b[17 + i * 2]));
    return img;
}

}  // namespace

Result<DecodedImage> decode_image(std::string_view bytes) {
    switch (sniff(bytes)) {
        case Format::Png:
            return decode_stb(bytes, "PNG");
        case Format::Jpeg:
            return decode_stb(bytes, "JPEG");
        case Format::Gif:
            return decode_stb(bytes, "GIF");
        case Format::Bmp:
            if (auto whole = check_bmp_length(bytes); !whole) return fail(whole.error());
            return decode_stb(bytes, "BMP");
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

}  // namespace kp
