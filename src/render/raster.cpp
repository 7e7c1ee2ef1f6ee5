// Compiled with -ffp-contract=off: the single-precision steps below decide which pixels
// print, so no multiply-add may be fused.
#include "render/raster.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <cstring>
#include <tuple>
#include <type_traits>
#include <utility>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <thread>

#include "base/base64.hpp"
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

// Every value the per-pixel steps can take, worked out once: a channel over white for each
// alpha, and the single-precision luma products. The lookups give the very floats the
// step-by-step arithmetic gives, so the decisions stay bit for bit the same.
struct PixelTables {
    std::uint8_t over[256][256];  // [alpha][channel]
    float luma_r[256], luma_g[256], luma_b[256];
    // Both decisions for gray pixels (all three channels equal), worked out whole: scans and
    // logos are mostly gray. [alpha][value], 1 prints.
    std::uint8_t gray_dot[256][256], gray_bit_dot[256][256];
    // Opaque gray pixels print exactly below these values and clear pixels never print, as
    // checked when the tables are made; -1 where that does not hold.
    int opaque_gray_limit = -1, opaque_gray_bit_limit = -1;
};

// The threshold decision: composite over white, luma, below 128 prints.
bool luma_prints(const PixelTables& t, const std::uint8_t* px) {
    const std::uint8_t* over = t.over[px[3]];
    const float green_red = t.luma_g[over[px[1]]] + t.luma_r[over[px[0]]];
    const float luma = t.luma_b[over[px[2]]] + green_red;
    return luma < 128.0f;
}

// The bit-row decision on the pixel composited over white: weighted sum below 180000 prints.
bool weighted_sum_prints(const PixelTables& t, const std::uint8_t* px) {
    const std::uint8_t* over = t.over[px[3]];
    return 299u * over[px[0]] + 587u * over[px[1]] + 114u * over[px[2]] < 180000u;
}

// The value where a decision table's opaque row turns from printing to blank, if it does so
// once and its clear row never prints; else -1.
int opaque_limit(const std::uint8_t (&table)[256][256], const std::uint8_t (&over_clear)[256]) {
    int limit = 0;
    while (limit < 256 && table[255][limit] != 0) ++limit;
    for (int v = 0; v < 256; ++v)
        if ((table[255][v] != 0) != (v < limit) || table[0][v] != 0 || over_clear[v] != 255)
            return -1;
    return limit;
}

const PixelTables& pixel_tables() {
    static const PixelTables tables = [] {
        PixelTables t{};
        for (int a = 0; a < 256; ++a) {
            const float fa = static_cast<float>(a) / 255.0f;
            for (int c = 0; c < 256; ++c)
                t.over[a][c] = a == 255 ? static_cast<std::uint8_t>(c)
                                        : over_white(static_cast<std::uint8_t>(c), fa);
        }
        for (int c = 0; c < 256; ++c) {
            const float fc = static_cast<float>(c);
            t.luma_r[c] = 0.299f * fc;
            t.luma_g[c] = 0.587f * fc;
            t.luma_b[c] = 0.114f * fc;
        }
        for (int a = 0; a < 256; ++a)
            for (int v = 0; v < 256; ++v) {
                const std::uint8_t gray = static_cast<std::uint8_t>(v);
                const std::uint8_t px[4] = {gray, gray, gray, static_cast<std::uint8_t>(a)};
                t.gray_dot[a][v] = luma_prints(t, px) ? 1 : 0;
                t.gray_bit_dot[a][v] = weighted_sum_prints(t, px) ? 1 : 0;
            }
        t.opaque_gray_limit = opaque_limit(t.gray_dot, t.over[0]);
        t.opaque_gray_bit_limit = opaque_limit(t.gray_bit_dot, t.over[0]);
        return t;
    }();
    return tables;
}

// The two decisions with gray pixels looked up whole.
struct GrayDot {
    const PixelTables& t = pixel_tables();
    int opaque_gray_limit() const { return t.opaque_gray_limit; }
    bool operator()(const std::uint8_t* px) const {
        if (px[0] == px[1] && px[1] == px[2]) return t.gray_dot[px[3]][px[0]] != 0;
        return luma_prints(t, px);
    }
};

struct BitRowDot {
    const PixelTables& t = pixel_tables();
    int opaque_gray_limit() const { return t.opaque_gray_bit_limit; }
    bool operator()(const std::uint8_t* px) const {
        if (px[0] == px[1] && px[1] == px[2]) return t.gray_bit_dot[px[3]][px[0]] != 0;
        return weighted_sum_prints(t, px);
    }
};

std::size_t bytes_per_row(std::size_t width) {
    return (width + 7) / 8;
}

char* put_block_header(char* out, std::size_t row_bytes, std::size_t rows) {
    const char header[8] = {0x1D,
                            0x76,
                            0x30,
                            0x00,
                            static_cast<char>(row_bytes & 0xFF),
                            static_cast<char>((row_bytes >> 8) & 0xFF),
                            static_cast<char>(rows & 0xFF),
                            static_cast<char>((rows >> 8) & 0xFF)};
    return std::copy(header, header + sizeof header, out);
}

char* put(char* out, std::string_view bytes) {
    return std::copy(bytes.begin(), bytes.end(), out);
}

// The pixels of one source row in order, or through a column map.
struct InOrder {
    const std::uint8_t* src;
    const std::uint8_t* operator()(std::size_t x) const { return src + x * 4; }
};
struct ByColumn {
    const std::uint8_t* src;
    const std::uint32_t* cols;
    const std::uint8_t* operator()(std::size_t x) const { return src + std::size_t{cols[x]} * 4; }
};

#if defined(__SSE2__)
template <class Pixel>
__m128i four_pixels(const Pixel& pixel, std::size_t x) {
    if constexpr (std::is_same_v<Pixel, InOrder>)
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(pixel(x)));
    std::uint32_t v[4];
    for (std::size_t k = 0; k < 4; ++k) std::memcpy(&v[k], pixel(x + k), 4);
    return _mm_setr_epi32(static_cast<int>(v[0]), static_cast<int>(v[1]), static_cast<int>(v[2]),
                          static_cast<int>(v[3]));
}

// Bit k set where pixel k of four prints, when each is clear or opaque gray; else -1.
int simple_dots(__m128i px, __m128i limit) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i alpha = _mm_srli_epi32(px, 24);
    const __m128i opaque = _mm_cmpeq_epi32(alpha, _mm_set1_epi32(255));
    const __m128i gray = _mm_cmpeq_epi32(
        _mm_and_si128(_mm_xor_si128(px, _mm_srli_epi32(px, 8)), _mm_set1_epi32(0xFFFF)), zero);
    const __m128i simple = _mm_or_si128(_mm_cmpeq_epi32(alpha, zero), _mm_and_si128(gray, opaque));
    if (_mm_movemask_ps(_mm_castsi128_ps(simple)) != 0xF) return -1;
    const __m128i value = _mm_and_si128(px, _mm_set1_epi32(0xFF));
    return _mm_movemask_ps(_mm_castsi128_ps(_mm_and_si128(opaque, _mm_cmplt_epi32(value, limit))));
}

// Four bits reversed: the leftmost pixel goes to the top bit.
constexpr std::uint8_t kReversed4[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
#endif

// Packs one row, 8 pixels a byte, the leftmost in the top bit and the spare bits 0. `pixel(x)`
// gives the RGBA pixel of column x; `dot` says whether it prints.
template <class Pixel, class Dot>
char* put_packed_row(char* out, std::size_t width, const Pixel& pixel, const Dot& dot) {
    std::size_t x = 0;
#if defined(__SSE2__)
    // Eight pixels at once while they are all clear or opaque gray, as scans and logos are.
    const int limit = dot.opaque_gray_limit();
    const __m128i limits = _mm_set1_epi32(limit);
#endif
    for (; x + 8 <= width; x += 8) {
#if defined(__SSE2__)
        if (limit >= 0) {
            const int left = simple_dots(four_pixels(pixel, x), limits);
            const int right = left < 0 ? -1 : simple_dots(four_pixels(pixel, x + 4), limits);
            if (right >= 0) {
                *out++ = static_cast<char>(kReversed4[left] << 4 | kReversed4[right]);
                continue;
            }
        }
#endif
        unsigned byte = 0;
        for (std::size_t k = 0; k < 8; ++k) byte = (byte << 1) | (dot(pixel(x + k)) ? 1u : 0u);
        *out++ = static_cast<char>(byte);
    }
    if (x < width) {
        unsigned byte = 0;
        const std::size_t left = width - x;
        for (std::size_t k = 0; k < left; ++k) byte = (byte << 1) | (dot(pixel(x + k)) ? 1u : 0u);
        *out++ = static_cast<char>(byte << (8 - left));
    }
    return out;
}

// The same from a bitmap row (1 prints), shorter rows padded with blanks.
char* put_bitmap_row(char* out, std::size_t row_bytes, std::size_t width,
                     const std::vector<std::uint8_t>& row) {
    std::fill(out, out + row_bytes, '\0');
    const std::size_t n = std::min(width, row.size());
    for (std::size_t x = 0; x < n; ++x)
        if (row[x] != 0) out[x / 8] = static_cast<char>(out[x / 8] | (0x80 >> (x % 8)));
    return out + row_bytes;
}

std::string too_wide_text(std::size_t row_bytes) {
    return fmt::format("Image is too wide for a raster row: {} bytes per row (at most {})",
                       row_bytes, kMaxRasterRowBytes);
}

bool has_pixels(const DecodedImage& image) {
    return image.width != 0 && image.height != 0;
}

const std::uint8_t* image_row(const DecodedImage& image, std::size_t y) {
    return image.rgba.data() + y * image.width * 4;
}

// The width and height fit_raster_width gives an image of this size.
std::pair<std::uint32_t, std::uint32_t> fitted_size(std::uint32_t width, std::uint32_t height) {
    const std::uint32_t fitted = std::min<std::uint32_t>(width, 512) / 8 * 8;
    if (fitted == 0) return {0, 0};
    if (fitted == width) return {width, height};
    return {fitted, static_cast<std::uint32_t>(std::uint64_t{height} * fitted / width)};
}

// The image as fit_raster_width would make it, read in place: the source row and columns
// each target pixel samples (nearest neighbour, at the centre of each target pixel).
class FittedView {
  public:
    explicit FittedView(const DecodedImage& image) : image_(image) {
        std::tie(width_, height_) = fitted_size(image.width, image.height);
        identity_ = width_ == image.width;
        if (!identity_) {
            columns_.resize(width_);
            for (std::uint32_t x = 0; x < width_; ++x)
                columns_[x] = static_cast<std::uint32_t>((2 * std::uint64_t{x} + 1) * image.width /
                                                         (2 * std::uint64_t{width_}));
        }
    }
    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }
    std::uint32_t source_row(std::uint32_t y) const {
        if (identity_) return y;
        return static_cast<std::uint32_t>((2 * std::uint64_t{y} + 1) * image_.height /
                                          (2 * std::uint64_t{height_}));
    }
    std::uint32_t source_column(std::uint32_t x) const { return identity_ ? x : columns_[x]; }

    // Packs target row y into `out` by the threshold decision.
    char* put_row(char* out, std::uint32_t y, const GrayDot& dot) const {
        const std::uint8_t* src = image_row(image_, source_row(y));
        if (identity_) return put_packed_row(out, width_, InOrder{src}, dot);
        return put_packed_row(out, width_, ByColumn{src, columns_.data()}, dot);
    }

  private:
    const DecodedImage& image_;
    std::uint32_t width_ = 0, height_ = 0;
    bool identity_ = true;
    std::vector<std::uint32_t> columns_;
};

// Row-per-block raster of the whole image at its own size, every block preceded by `before`.
// The caller has checked the pixel count and the row width.
char* put_image_rows(char* out, const DecodedImage& image, std::size_t row_bytes,
                     std::string_view before) {
    const BitRowDot dot;
    for (std::size_t y = 0; y < image.height; ++y) {
        const std::uint8_t* src = image_row(image, y);
        out = put(out, before);
        out = put_block_header(out, row_bytes, 1);
        out = put_packed_row(out, image.width, InOrder{src}, dot);
    }
    return out;
}
}  // namespace

Result<void> check_printed_size(RasterLayout layout, std::uint32_t width, std::uint32_t height,
                                std::uint64_t working_bytes) {
    // An image without pixels prints nothing, whatever its other side.
    if (width == 0 || height == 0) return {};
    std::uint64_t rows = height;
    std::uint64_t bytes = 0;
    const std::uint64_t pixels_bytes = std::uint64_t{width} * height * 4;
    if (layout == RasterLayout::Fitted) {
        const auto [w, h] = fitted_size(width, height);
        rows = h;
        // The row-per-block document, the larger of the two 80 mm ones.
        bytes = 2 + 3 + 3 + rows * (8 + bytes_per_row(w)) + 3 + 3;
    } else if (layout == RasterLayout::Rows) {
        bytes = 2 + 9 + 3 + rows * (8 + bytes_per_row(width)) + 3 + 3;
    } else {
        bytes = 3 + rows * (3 + 8 + bytes_per_row(width));
    }
    if (rows > kMaxPrintedRows)
        return fail(
            fmt::format("The image ({}x{} pixels) prints more than the limit of {} dot rows", width,
                        height, kMaxPrintedRows));
    if (bytes > kMaxPrintedBytes)
        return fail(fmt::format(
            "The image ({}x{} pixels) prints more than the limit of 16 MiB of printer bytes", width,
            height));
    if (pixels_bytes + working_bytes + bytes > kPrintMemoryLimit)
        return fail(fmt::format(
            "The image ({}x{} pixels) needs more than the limit of 100 MiB of memory to print",
            width, height));
    return {};
}

ImageSizeCheck printed_size_check(RasterLayout layout) {
    return [layout](std::uint32_t width, std::uint32_t height, std::uint64_t working_bytes) {
        return check_printed_size(layout, width, height, working_bytes);
    };
}

RgbImage to_rgb8(const DecodedImage& image) {
    RgbImage out{image.width, image.height, {}};
    if (!has_pixels(image)) return out;
    const std::size_t pixels = std::size_t{image.width} * image.height;
    out.rgb.resize(pixels * 3);
    const PixelTables& t = pixel_tables();
    for (std::size_t i = 0; i < pixels; ++i) {
        const std::uint8_t* px = &image.rgba[i * 4];
        const std::uint8_t* over = t.over[px[3]];
        for (int c = 0; c < 3; ++c) out.rgb[i * 3 + c] = over[px[c]];
    }
    return out;
}

ThresholdGrayImage threshold_to_gray(const DecodedImage& image) {
    ThresholdGrayImage out{image.width, image.height, {}};
    if (!has_pixels(image)) return out;
    const std::size_t pixels = std::size_t{image.width} * image.height;
    out.pixels.resize(pixels);
    const GrayDot dot;
    for (std::size_t i = 0; i < pixels; ++i) out.pixels[i] = dot(&image.rgba[i * 4]) ? 0 : 255;
    return out;
}

RasterBitmap image_to_bit_rows(const RgbImage& image) {
    // No row is sized before the pixel count says there are rows: a 0-pixel image may claim
    // any width, and a tall one of width 0 must not cost a vector per row.
    if (image.width == 0 || image.height == 0) return {};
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
    const FittedView view(image);
    if (view.width() == image.width) return image;
    DecodedImage out{view.width(), view.height(), {}};
    out.rgba.resize(std::size_t{out.width} * out.height * 4);
    for (std::uint32_t y = 0; y < out.height; ++y) {
        const std::uint8_t* src = image_row(image, view.source_row(y));
        for (std::uint32_t x = 0; x < out.width; ++x) {
            const std::uint8_t* px = src + std::size_t{view.source_column(x)} * 4;
            std::copy(px, px + 4, &out.rgba[(std::size_t{y} * out.width + x) * 4]);
        }
    }
    return out;
}

// The banded and fast documents decide, pack and write each row in one pass over the fitted
// view of the image; no resized copy, no gray image, and the document is sized once.
void build_banded_raster(const DecodedImage& image, std::string& out, const Sleeper& pause) {
    const FittedView view(image);
    const std::size_t row_bytes = bytes_per_row(view.width());
    const std::size_t bands = (std::size_t{view.height()} + 23) / 24;
    const std::size_t start = out.size();
    out.resize(start + escpos::kInit.size() + bands * 8 + row_bytes * view.height() +
               escpos::kFeedThreeLines.size() + escpos::kFullCut.size());
    char* p = put(out.data() + start, escpos::kInit);
    const GrayDot dot;
    for (std::uint32_t top = 0; top < view.height(); top += 24) {
        const std::uint32_t rows = std::min<std::uint32_t>(24, view.height() - top);
        p = put_block_header(p, row_bytes, rows);
        for (std::uint32_t y = top; y < top + rows; ++y) p = view.put_row(p, y, dot);
        pause(std::chrono::milliseconds(8));
    }
    p = put(p, escpos::kFeedThreeLines);
    put(p, escpos::kFullCut);
}

std::string build_fast_row_raster(const DecodedImage& image, const Sleeper& pause) {
    const FittedView view(image);
    const std::size_t row_bytes = bytes_per_row(view.width());
    std::string out(escpos::kInit.size() + escpos::kModeNormal.size() + escpos::kAlignLeft.size() +
                        std::size_t{view.height()} * (8 + row_bytes) +
                        escpos::kFeedThreeLines.size() + escpos::kFullCut.size(),
                    '\0');
    char* p = put(out.data(), escpos::kInit);
    p = put(p, escpos::kModeNormal);
    p = put(p, escpos::kAlignLeft);
    const GrayDot dot;
    for (std::uint32_t y = 0; y < view.height(); ++y) {
        p = put_block_header(p, row_bytes, 1);
        p = view.put_row(p, y, dot);
        pause(std::chrono::milliseconds(2));
    }
    p = put(p, escpos::kFeedThreeLines);
    put(p, escpos::kFullCut);
    return out;
}

Result<std::string> build_row_raster(const RasterBitmap& bitmap) {
    std::string out(escpos::kInit);
    if (bitmap.empty() || bitmap.front().empty()) return out;
    const std::size_t width = bitmap.front().size();
    const std::size_t row_bytes = bytes_per_row(width);
    if (row_bytes > kMaxRasterRowBytes) return fail(too_wide_text(row_bytes));
    if (auto ok = check_printed_size(RasterLayout::Rows, static_cast<std::uint32_t>(width),
                                     static_cast<std::uint32_t>(bitmap.size()));
        !ok)
        return fail(ok.error());
    log_both(fmt::format("Converting bitmap: {}x{} pixels", width, bitmap.size()));
    log_both(fmt::format("Bytes per line: {}", row_bytes));
    out.resize(2 + 9 + 3 + bitmap.size() * (8 + row_bytes) + 3 + 3);
    char* p = out.data() + 2;
    p = put(p, escpos::kAlignLeft);
    p = put(p, escpos::kLeftMarginZero);
    p = put(p, escpos::kRightMarginZero);
    p = put(p, "\n\n\n");
    for (const auto& row : bitmap) {
        p = put_block_header(p, row_bytes, 1);
        p = put_bitmap_row(p, row_bytes, width, row);
    }
    p = put(p, "\n\n\n");
    put(p, escpos::kFullCut);
    log_both(fmt::format("Generated {} bytes of ESC/POS commands", out.size()));
    return out;
}

Result<std::string> build_row_raster_from_image(const DecodedImage& image) {
    std::string out(escpos::kInit);
    if (!has_pixels(image)) return out;
    const std::size_t row_bytes = bytes_per_row(image.width);
    if (row_bytes > kMaxRasterRowBytes) return fail(too_wide_text(row_bytes));
    if (auto ok = check_printed_size(RasterLayout::Rows, image.width, image.height); !ok)
        return fail(ok.error());
    log_both(fmt::format("Converting bitmap: {}x{} pixels", image.width, image.height));
    log_both(fmt::format("Bytes per line: {}", row_bytes));
    out.resize(2 + 9 + 3 + std::size_t{image.height} * (8 + row_bytes) + 3 + 3);
    char* p = out.data() + 2;
    p = put(p, escpos::kAlignLeft);
    p = put(p, escpos::kLeftMarginZero);
    p = put(p, escpos::kRightMarginZero);
    p = put(p, "\n\n\n");
    p = put_image_rows(p, image, row_bytes, {});
    p = put(p, "\n\n\n");
    put(p, escpos::kFullCut);
    log_both(fmt::format("Generated {} bytes of ESC/POS commands", out.size()));
    return out;
}

Result<std::string> render_receipt_image(std::string_view base64_text) {
    auto bytes = base64_decode(base64_text);
    if (!bytes) return fail(fmt::format("Failed to decode base64 image: {}", bytes.error()));
    auto image = decode_image(*bytes, printed_size_check(RasterLayout::Receipt));
    if (!image) return fail(fmt::format("Failed to load image: {}", image.error()));
    // The file's bytes are not needed beside the pixels and the raster.
    std::string().swap(*bytes);
    if (!has_pixels(*image)) return std::string();
    const std::size_t row_bytes = bytes_per_row(image->width);
    if (row_bytes > kMaxRasterRowBytes) return fail(too_wide_text(row_bytes));
    std::string out(3 + std::size_t{image->height} * (3 + 8 + row_bytes), '\0');
    char* p = put(out.data(), escpos::kAlignCentre);
    put_image_rows(p, *image, row_bytes, escpos::kAlignCentre);
    return out;
}

}  // namespace kp
