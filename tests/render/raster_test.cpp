// Black/white decisions, width fitting, the raster builders and the image text rules.
#include <gtest/gtest.h>

#include <chrono>
#include <random>

#include "base/base64.hpp"
#include "render/raster.hpp"
#include "render_test_support.hpp"

namespace kp {
namespace {

using test::same_escpos;
using Pixel = std::array<std::uint8_t, 4>;

// Builds a w×h image where every pixel is the same RGBA value. The product is taken in std::size_t
// so large sizes cannot wrap in 32 bits. A zero width or height gives empty pixel data, which the
// degenerate-size cases below rely on.
DecodedImage solid(std::uint32_t w, std::uint32_t h, Pixel px) {
    DecodedImage img{w, h, {}};
    for (std::size_t i = 0; i < std::size_t{w} * h; ++i)
        img.rgba.insert(img.rgba.end(), px.begin(), px.end());
    return img;
}

// threshold_to_gray gives 0 for a dot that prints and 255 for white. The cases pin the exact
// edges: gray 127 prints and 128 does not. Black at alpha 127 prints and at alpha 126 it does not,
// so any change in how the over-white composite rounds shows up here. Pure red (luma about 76)
// prints; pure green (about 149.7) does not.
TEST(ThresholdToGray, EdgeColours) {
    struct Case {
        Pixel px;
        std::uint8_t gray;
    };
    const std::vector<Case> cases = {
        {{127, 127, 127, 255}, 0}, {{128, 128, 128, 255}, 255},
        {{75, 175, 25, 255}, 0},  // luma 127.99999 in single precision, never fused to 128
        {{0, 0, 0, 0}, 255},       {{0, 0, 0, 127}, 0},
        {{0, 0, 0, 126}, 255},     {{200, 10, 10, 0}, 255},
        {{0, 0, 0, 255}, 0},       {{255, 255, 255, 255}, 255},
        {{255, 0, 0, 255}, 0},     {{0, 255, 0, 255}, 255},
    };
    // Each case is a 1×1 image, so exactly one gray value must come back.
    for (const auto& c : cases) {
        const auto gray = threshold_to_gray(solid(1, 1, c.px));
        ASSERT_EQ(gray.pixels.size(), 1u);
        EXPECT_EQ(gray.pixels[0], c.gray)
            << int(c.px[0]) << "," << int(c.px[1]) << "," << int(c.px[2]) << "," << int(c.px[3]);
    }
}

// The bit rule is integer: 299·r + 587·g + 114·b is compared with 180000, as the bit_row reference
// below spells out. Gray 179 sums to 179000 and prints (1). Gray 180 sums to exactly 180000 and
// does not. With black over white, alpha 128 leaves 127 (127000, prints), alpha 60 leaves 195
// (195000, white) and alpha 200 leaves 55.
TEST(BitRows, WeightedSumAgainst180000) {
    struct Case {
        Pixel px;
        std::uint8_t bit;
    };
    const std::vector<Case> cases = {
        {{179, 179, 179, 255}, 1},
        {{180, 180, 180, 255}, 0},
        {{0, 0, 0, 255}, 1},
        // transparent pixels are composited over white first, whatever colour they hold
        {{0, 0, 0, 0}, 0},
        {{0, 0, 0, 255}, 1},
        {{0, 0, 0, 128}, 1},
        {{0, 0, 0, 60}, 0},
        {{0, 0, 0, 200}, 1},
    };
    for (const auto& c : cases) {
        // to_rgb8 does the compositing; at() is used so a missing row or bit fails the test
        // instead of reading out of range.
        const auto rows = image_to_bit_rows(to_rgb8(solid(1, 1, c.px)));
        EXPECT_EQ(rows.at(0).at(0), c.bit) << int(c.px[0]) << " alpha " << int(c.px[3]);
    }
}

// Wider than 512 scales to 512 and the height shrinks in proportion, truncated: 513×100 gives 99
// (99.8) and 600×100 gives 85 (85.3). Width 512 or less is cut down to a multiple of 8: 100×50
// gives 96×48, 7 gives 0, 9 gives 8. A height may round to 0, as in 4000×3 (0.38). The buffer
// always holds exactly fw·fh·4 bytes.
TEST(FitRasterWidth, TargetsAndHeights) {
    struct Case {
        std::uint32_t w, h, fw, fh;
    };
    const std::vector<Case> cases = {{512, 10, 512, 10},  {513, 100, 512, 99}, {100, 50, 96, 48},
                                     {600, 100, 512, 85}, {7, 7, 0, 0},        {8, 3, 8, 3},
                                     {4000, 3, 512, 0},   {9, 0, 8, 0}};
    for (const auto& c : cases) {
        const auto fitted = fit_raster_width(solid(c.w, c.h, {0, 0, 0, 255}));
        EXPECT_EQ(fitted.width, c.fw) << c.w << "x" << c.h;
        EXPECT_EQ(fitted.height, c.fh) << c.w << "x" << c.h;
        EXPECT_EQ(fitted.rgba.size(), std::size_t{c.fw} * c.fh * 4);
    }
}

// 20 wide becomes 16 (a multiple of 8) and 5·16/20 = 4 rows.
TEST(FitRasterWidth, NearestNeighbourKeepsHardEdges) {
    // 20x5 with the left half black becomes 16x4, still split in the middle.
    DecodedImage img = solid(20, 5, {255, 255, 255, 255});
    // Only RGB is zeroed in the left ten columns; alpha stays 255.
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 10; ++x)
            for (int c = 0; c < 3; ++c) img.rgba[(y * 20 + x) * 4 + c] = 0;
    const auto fitted = fit_raster_width(img);
    ASSERT_EQ(fitted.width, 16u);
    ASSERT_EQ(fitted.height, 4u);
    // If the scaling blended neighbouring pixels, the boundary column would come out mid-gray.
    // These expectations require it to stay black or white.
    const auto gray = threshold_to_gray(fitted);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 16; ++x) EXPECT_EQ(gray.pixels[y * 16 + x], x < 8 ? 0 : 255) << x;
}

// Turns the readable command notation into the ESC/POS bytes it names.
std::string notation(const char* text) {
    return test::escpos_from_notation(text);
}

// A width that fits to 0 (7), a zero height and 0×0 all produce no raster band: only initialise,
// feed and cut. The pause callback is never called.
TEST(BandedRaster, DegenerateImages) {
    for (auto [w, h] :
         std::vector<std::pair<std::uint32_t, std::uint32_t>>{{7, 30}, {100, 0}, {0, 0}}) {
        std::string doc;
        int pauses = 0;
        build_banded_raster(solid(w, h, {0, 0, 0, 255}), doc, [&](auto) { ++pauses; });
        EXPECT_TRUE(same_escpos(notation("INIT FEED_3_LINES FULL_CUT"), doc)) << w << "x" << h;
        EXPECT_EQ(pauses, 0);
    }
}

// Fitting: 10 wide becomes 8 and 3·8/10 = 2.4 gives 2 rows. Fitted column x reads source column
// x·10/8, so columns 0–3 read black and column 4 reads source 5, which is clear. That gives byte
// F0. There is one 2 ms pause per row block.
TEST(FastRowRaster, OneBlockPerRowWithTwoMillisecondPauses) {
    // 10x3: fitted to 8 wide and 2 rows; transparent right half prints white.
    DecodedImage img = solid(10, 3, {0, 0, 0, 255});
    for (int y = 0; y < 3; ++y)
        for (int x = 5; x < 10; ++x) img.rgba[(y * 10 + x) * 4 + 3] = 0;
    std::vector<std::chrono::milliseconds> pauses;
    const std::string doc = build_fast_row_raster(img, [&](auto p) { pauses.push_back(p); });
    EXPECT_TRUE(same_escpos(notation(R"(INIT MODE_NORMAL ALIGN_LEFT
        RASTER(1,1) <F0> RASTER(1,1) <F0> FEED_3_LINES FULL_CUT)"),
                            doc));
    EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(2, std::chrono::milliseconds(2)));
}

// Nine bits need (9+7)/8 = 2 bytes. Bit 8 is the most significant bit of byte 1 (0x80). The
// alternating row packs to 0xAA with an empty second byte. The builder also reports the row width
// on stdout.
TEST(RowRaster, NinthPixelGoesToTheTopBitOfTheSecondByte) {
    test::StdoutCapture capture;
    auto doc = build_row_raster({{0, 0, 0, 0, 0, 0, 0, 0, 1}, {1, 0, 1, 0, 1, 0, 1, 0, 0}});
    ASSERT_TRUE(doc);
    EXPECT_TRUE(same_escpos(notation(R"(INIT ALIGN_LEFT LEFT_MARGIN_0 RIGHT_MARGIN_0 LF LF LF
        RASTER(2,1) <00 80> RASTER(2,1) <AA 00> LF LF LF FULL_CUT)"),
                            *doc));
    EXPECT_TRUE(capture.contains("Bytes per line: 2"));
}

// Both no rows and one empty row give just ESC @, with nothing printed to stdout.
TEST(RowRaster, EmptyBitmapIsTheInitialiseOnly) {
    test::StdoutCapture capture;
    EXPECT_EQ(build_row_raster({}), std::string("\x1B\x40"));
    EXPECT_EQ(build_row_raster({{}}), std::string("\x1B\x40"));
    EXPECT_TRUE(capture.lines().empty());
}

// The widest row fills kMaxRasterRowBytes bytes. The 14-byte opening plus GS v 0 m puts the
// little-endian width at offsets 18 and 19, and 0xFFFF there is the largest the two-byte field
// holds. One more bit needs 65536 bytes and is refused with an error instead of a wrapped header.
TEST(RowRaster, RowsTooWideForTheHeaderAreRefused) {
    test::StdoutCapture capture;
    const std::size_t widest = kMaxRasterRowBytes * 8;
    auto ok = build_row_raster({std::vector<std::uint8_t>(widest, 1)});
    ASSERT_TRUE(ok);
    EXPECT_EQ(static_cast<unsigned char>((*ok)[18]), 0xFF);
    EXPECT_EQ(static_cast<unsigned char>((*ok)[19]), 0xFF);
    auto refused = build_row_raster({std::vector<std::uint8_t>(widest + 1, 1)});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "Image is too wide for a raster row: 65536 bytes per row (at most 65535)");
}

// The decoder strips no data-URL prefix (it fails at the colon, byte 58, offset 4) and allows no
// line break inside the text. Valid base64 of plain text, and the empty string, both decode but
// fail image-format detection, each with its own prefix.
TEST(ReceiptImage, Failures) {
    const std::string png = base64_encode(test::fixture("images/black_1x1.png"));
    struct Case {
        std::string text, error;
    };
    const std::vector<Case> cases = {
        {"data:image/png;base64," + png,
         "Failed to decode base64 image: Invalid symbol 58, offset 4."},
        {png.substr(0, 8) + "\n" + png.substr(8),
         "Failed to decode base64 image: Invalid symbol 10, offset 8."},
        {base64_encode("just some text"),
         "Failed to load image: The image format could not be determined"},
        {"", "Failed to load image: The image format could not be determined"},
    };
    for (const auto& c : cases) {
        auto r = render_receipt_image(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error(), c.error);
    }
}

// The expected stream repeats centre alignment before each one-row block, and clear pixels give 0
// bits.
TEST(ReceiptImage, TransparentAreasPrintWhite) {
    auto r = render_receipt_image(base64_encode(test::fixture("images/transparent.png")));
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(same_escpos(notation(R"(ALIGN_CENTRE ALIGN_CENTRE RASTER(1,1) <AA>
        ALIGN_CENTRE RASTER(1,1) <00>)"),
                            *r));
}

// The decisions written out step by step, as the documents define them.
std::uint8_t reference_over_white(std::uint8_t c, std::uint8_t alpha) {
    // The over-white composite in single precision: v = c·a + (1−a)·255. It is then clamped and
    // truncated, and !(v > 0) also sends NaN to 0. The order of the operations is part of the
    // rule, since the results are compared for exact equality.
    const float a = static_cast<float>(alpha) / 255.0f;
    const float kept = static_cast<float>(c) * a;
    const float white = (1.0f - a) * 255.0f;
    const float v = kept + white;
    return !(v > 0.0f) ? 0 : v >= 255.0f ? 255 : static_cast<std::uint8_t>(v);
}

bool reference_gray_prints(const std::uint8_t* px) {
    const float r = reference_over_white(px[0], px[3]);
    const float g = reference_over_white(px[1], px[3]);
    const float b = reference_over_white(px[2], px[3]);
    // Green and red are added first and blue last. Single precision keeps this sum just under 128
    // for 75,175,25, which the edge case above expects to print.
    const float green_red = 0.587f * g + 0.299f * r;
    const float luma = 0.114f * b + green_red;
    return (!(luma > 0.0f) ? 0 : luma >= 255.0f ? 255 : static_cast<int>(luma)) < 128;
}

// Raster blocks of one row each from per-pixel decisions, packed the slow way.
std::string reference_rows(std::uint32_t w, std::uint32_t h, std::string_view before,
                           const std::function<bool(std::uint32_t, std::uint32_t)>& prints) {
    // Each row becomes its own GS v 0 block with mode 0, width xL xH = row_bytes and height 1:
    // eight header bytes, then the bits. The before text is repeated in front of every block. Bits
    // are most significant first, so x = 9 sets 0x40 of byte 1.
    std::string out;
    const std::size_t row_bytes = (w + 7) / 8;
    for (std::uint32_t y = 0; y < h; ++y) {
        out.append(before);
        out += std::string("\x1D\x76\x30\x00", 4);
        out += static_cast<char>(row_bytes & 0xFF), out += static_cast<char>(row_bytes >> 8);
        out += std::string("\x01\x00", 2);
        std::string row(row_bytes, '\0');
        for (std::uint32_t x = 0; x < w; ++x)
            if (prints(x, y)) row[x / 8] = static_cast<char>(row[x / 8] | (0x80 >> (x % 8)));
        out += row;
    }
    return out;
}

// Mostly near the thresholds, with every kind of alpha. Gray images are mostly opaque or clear,
// as scans and logos are, with some other alphas between.
DecodedImage random_image(std::uint32_t w, std::uint32_t h, bool gray, std::mt19937& rng) {
    // Levels 100–199 straddle both cuts (gray 128 and sum 180000). Gray pixels are opaque 6 times
    // in 8, clear 1 in 8 and of random alpha 1 in 8. Colour pixels keep red and green within ±4 of
    // the level with blue random, and are a quarter opaque, a quarter clear and half random alpha.
    DecodedImage img{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4)};
    for (std::size_t i = 0; i < img.rgba.size(); i += 4) {
        const auto level = static_cast<std::uint8_t>(100 + rng() % 100);
        if (gray) {
            img.rgba[i] = img.rgba[i + 1] = img.rgba[i + 2] = level;
            const unsigned kind = rng() % 8;
            img.rgba[i + 3] = kind < 6 ? 255 : kind == 6 ? 0 : static_cast<std::uint8_t>(rng());
            continue;
        }
        img.rgba[i] = static_cast<std::uint8_t>(level + rng() % 9 - 4);
        img.rgba[i + 1] = static_cast<std::uint8_t>(level + rng() % 9 - 4);
        img.rgba[i + 2] = static_cast<std::uint8_t>(rng());
        const unsigned kind = rng() % 4;
        img.rgba[i + 3] = kind == 0 ? 255 : kind == 1 ? 0 : static_cast<std::uint8_t>(rng());
    }
    return img;
}

// First, all 65536 gray-channel and alpha pairs are checked against the step-by-step composite and
// gray decision.
TEST(OnePassDocuments, MatchTheStepByStepDecisions) {
    // Every channel value over every alpha, through both decisions.
    DecodedImage all{256, 256, std::vector<std::uint8_t>(256 * 256 * 4)};
    for (std::uint32_t a = 0; a < 256; ++a)
        for (std::uint32_t c = 0; c < 256; ++c) {
            // Row a holds alpha a, and column c holds channel value c.
            std::uint8_t* px = &all.rgba[(a * 256 + c) * 4];
            px[0] = px[1] = px[2] = static_cast<std::uint8_t>(c);
            px[3] = static_cast<std::uint8_t>(a);
        }
    const RgbImage rgb = to_rgb8(all);
    const ThresholdGrayImage gray = threshold_to_gray(all);
    for (std::size_t i = 0; i < 256 * 256; ++i) {
        const std::uint8_t* px = &all.rgba[i * 4];
        ASSERT_EQ(rgb.rgb[i * 3], reference_over_white(px[0], px[3])) << i;
        ASSERT_EQ(gray.pixels[i], reference_gray_prints(px) ? 0 : 255) << i;
    }

    // A fixed seed makes every run draw the same images.
    std::mt19937 rng(2026);
    test::StdoutCapture capture;
    struct Size {
        std::uint32_t w, h;
        bool gray = false;
    };
    // Widths on and off byte edges, below, at and above the 512-dot fit.
    for (Size size : std::vector<Size>{{1, 1},
                                       {9, 3},
                                       {16, 5},
                                       {100, 7},
                                       {511, 4},
                                       {512, 30},
                                       {513, 26},
                                       {700, 49},
                                       {1203, 3},
                                       {19, 40, true},
                                       {512, 40, true},
                                       {700, 40, true}}) {
        // Built fresh for each size from the shared generator, so each image depends on the sizes
        // drawn before it.
        const DecodedImage img = random_image(size.w, size.h, size.gray, rng);
        const auto at = [&](std::uint32_t x, std::uint32_t y) {
            return &img.rgba[(std::size_t{y} * img.width + x) * 4];
        };
        // The integer bit rule applied to composited channels: the weights are ×1000, so 180000 is
        // gray 180.
        const auto bit_row = [&](std::uint32_t x, std::uint32_t y) {
            const std::uint8_t* px = at(x, y);
            return 299u * reference_over_white(px[0], px[3]) +
                       587u * reference_over_white(px[1], px[3]) +
                       114u * reference_over_white(px[2], px[3]) <
                   180000u;
        };
        const std::string label =
            std::to_string(size.w) + "x" + std::to_string(size.h) + (size.gray ? " gray" : "");

        // The one-pass builder must match the two-step path byte for byte, at the image's own
        // width with no fitting.
        auto from_image = build_row_raster_from_image(img);
        auto from_bitmap = build_row_raster(image_to_bit_rows(to_rgb8(img)));
        ASSERT_TRUE(from_image && from_bitmap) << label;
        EXPECT_EQ(*from_image, *from_bitmap) << label;
        // ESC @, ESC a 0, ESC l 0, ESC Q 0, then three LFs; the document ends with three LFs and
        // GS V 0.
        const std::string opening("\x1B\x40\x1B\x61\x00\x1B\x6C\x00\x1B\x51\x00\n\n\n", 14);
        EXPECT_EQ(*from_image, opening + reference_rows(size.w, size.h, "", bit_row) +
                                   std::string("\n\n\n\x1D\x56\x00", 6))
            << label;

        // The raw pixels are wrapped as a P7 (PAM) file so the decoder gets them unchanged. The
        // receipt form has no initialise or cut and is not fitted: centre alignment comes first
        // and is repeated before each row.
        auto receipt = render_receipt_image(base64_encode(
            "P7\nWIDTH " + std::to_string(size.w) + "\nHEIGHT " + std::to_string(size.h) +
            "\nDEPTH 4\nMAXVAL 255\nENDHDR\n" +
            std::string(reinterpret_cast<const char*>(img.rgba.data()), img.rgba.size())));
        ASSERT_TRUE(receipt) << receipt.error();
        EXPECT_EQ(*receipt,
                  "\x1B\x61\x01" + reference_rows(size.w, size.h, "\x1B\x61\x01", bit_row))
            << label;

        // The 80 mm documents against the fitted image and its gray decisions.
        const DecodedImage fitted = fit_raster_width(img);
        const auto fitted_prints = [&](std::uint32_t x, std::uint32_t y) {
            return reference_gray_prints(&fitted.rgba[(std::size_t{y} * fitted.width + x) * 4]);
        };
        const std::string rows = reference_rows(fitted.width, fitted.height, "", fitted_prints);
        const std::string fast = build_fast_row_raster(img, [](auto) {});
        // ESC @, ESC ! 0, ESC a 0, then one block per row, feed 3 lines (ESC d 3) and a full cut.
        EXPECT_EQ(fast, std::string("\x1B\x40\x1B\x21\x00\x1B\x61\x00", 8) + rows +
                            std::string("\x1B\x64\x03\x1D\x56\x00", 6))
            << label;
        // Bands hold up to 24 rows. For example, 700×49 fits to 512×35 and gives bands of 24 and
        // 11.
        std::string banded;
        build_banded_raster(img, banded, [](auto) {});
        // The fitted width is at most 512, so row_bytes fits one byte and the high width byte is
        // 0.
        const std::size_t row_bytes = (fitted.width + 7) / 8;
        std::string expected_banded = "\x1B\x40";
        for (std::uint32_t top = 0; fitted.width > 0 && top < fitted.height; top += 24) {
            const std::uint32_t n = std::min<std::uint32_t>(24, fitted.height - top);
            expected_banded += std::string("\x1D\x76\x30\x00", 4);
            expected_banded += static_cast<char>(row_bytes), expected_banded += '\0';
            expected_banded += static_cast<char>(n), expected_banded += '\0';
            for (std::uint32_t y = top; y < top + n; ++y)
                expected_banded += rows.substr(std::size_t{y} * (8 + row_bytes) + 8, row_bytes);
        }
        expected_banded += std::string("\x1B\x64\x03\x1D\x56\x00", 6);
        EXPECT_EQ(banded, expected_banded) << label;
    }
}

// Standard alphabet with + and /, and padding required. Each good vector must also encode back to
// exactly the same text.
TEST(ImageText, Base64Vectors) {
    const std::vector<std::pair<std::string, std::string>> good = {{"", ""},
                                                                   {"Zg==", "f"},
                                                                   {"Zm8=", "fo"},
                                                                   {"Zm9v", "foo"},
                                                                   {"Zm9vYg==", "foob"},
                                                                   {"Zm9vYmE=", "fooba"},
                                                                   {"Zm9vYmFy", "foobar"},
                                                                   {"+/+/", "\xFB\xFF\xBF"}};
    for (const auto& [text, bytes] : good) {
        auto r = base64_decode(text);
        ASSERT_TRUE(r) << text << ": " << r.error();
        EXPECT_EQ(*r, bytes);
        EXPECT_EQ(base64_encode(bytes), text);
    }
    // A length of 1 mod 4 is a length error, while 2 or 3 mod 4 is a padding error. A last symbol
    // with unused low bits set is refused. Whitespace, URL-safe symbols and any '=' before the end
    // are refused at their 0-based byte offset, reported as the decimal byte value.
    const std::vector<std::pair<std::string, std::string>> bad = {
        {"Z", "Invalid input length: 1"},
        {"Zm9vY", "Invalid input length: 5"},
        {"Zg", "Invalid padding"},
        {"Zg=", "Invalid padding"},
        {"Zm9vYmE", "Invalid padding"},
        {"Zh==", "Invalid last symbol 104, offset 1."},
        {"Zm9=", "Invalid last symbol 57, offset 2."},
        {"Zm 9v", "Invalid symbol 32, offset 2."},
        {"Zm9v\n", "Invalid symbol 10, offset 4."},
        {"Zm9v\r\nZm9v", "Invalid symbol 13, offset 4."},
        {"=Zm9", "Invalid symbol 61, offset 0."},
        {"Z===", "Invalid symbol 61, offset 1."},
        {"Zg==Zg==", "Invalid symbol 61, offset 2."},
        {"Zm=v", "Invalid symbol 61, offset 2."},
        {"Zm9v-_==", "Invalid symbol 45, offset 4."},
        {"data:image/png;base64,Zm9v", "Invalid symbol 58, offset 4."},
    };
    for (const auto& [text, error] : bad) {
        auto r = base64_decode(text);
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error(), error) << text;
    }
}

}  // namespace
}  // namespace kp
