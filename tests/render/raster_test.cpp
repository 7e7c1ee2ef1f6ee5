// Black/white decisions, width fitting, the raster builders and the image text rules.
#include <gtest/gtest.h>

#include <chrono>

#include "base/base64.hpp"
#include "render/raster.hpp"
#include "render_test_support.hpp"

namespace kp {
namespace {

using test::same_escpos;
using Pixel = std::array<std::uint8_t, 4>;

DecodedImage solid(std::uint32_t w, std::uint32_t h, Pixel px) {
    DecodedImage img{w, h, {}};
    for (std::size_t i = 0; i < std::size_t{w} * h; ++i)
        img.rgba.insert(img.rgba.end(), px.begin(), px.end());
    return img;
}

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
    for (const auto& c : cases) {
        const auto gray = threshold_to_gray(solid(1, 1, c.px));
        ASSERT_EQ(gray.pixels.size(), 1u);
        EXPECT_EQ(gray.pixels[0], c.gray)
            << int(c.px[0]) << "," << int(c.px[1]) << "," << int(c.px[2]) << "," << int(c.px[3]);
    }
}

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
        const auto rows = image_to_bit_rows(to_rgb8(solid(1, 1, c.px)));
        EXPECT_EQ(rows.at(0).at(0), c.bit) << int(c.px[0]) << " alpha " << int(c.px[3]);
    }
}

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

TEST(FitRasterWidth, NearestNeighbourKeepsHardEdges) {
    // 20x5 with the left half black becomes 16x4, still split in the middle.
    DecodedImage img = solid(20, 5, {255, 255, 255, 255});
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 10; ++x)
            for (int c = 0; c < 3; ++c) img.rgba[(y * 20 + x) * 4 + c] = 0;
    const auto fitted = fit_raster_width(img);
    ASSERT_EQ(fitted.width, 16u);
    ASSERT_EQ(fitted.height, 4u);
    const auto gray = threshold_to_gray(fitted);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 16; ++x) EXPECT_EQ(gray.pixels[y * 16 + x], x < 8 ? 0 : 255) << x;
}

std::string notation(const char* text) {
    return test::escpos_from_notation(text);
}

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

TEST(RowRaster, NinthPixelGoesToTheTopBitOfTheSecondByte) {
    test::StdoutCapture capture;
    auto doc = build_row_raster({{0, 0, 0, 0, 0, 0, 0, 0, 1}, {1, 0, 1, 0, 1, 0, 1, 0, 0}});
    ASSERT_TRUE(doc);
    EXPECT_TRUE(same_escpos(notation(R"(INIT ALIGN_LEFT LEFT_MARGIN_0 RIGHT_MARGIN_0 LF LF LF
        RASTER(2,1) <00 80> RASTER(2,1) <AA 00> LF LF LF FULL_CUT)"),
                            *doc));
    EXPECT_TRUE(capture.contains("Bytes per line: 2"));
}

TEST(RowRaster, EmptyBitmapIsTheInitialiseOnly) {
    test::StdoutCapture capture;
    EXPECT_EQ(build_row_raster({}), std::string("\x1B\x40"));
    EXPECT_EQ(build_row_raster({{}}), std::string("\x1B\x40"));
    EXPECT_TRUE(capture.lines().empty());
}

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

TEST(ReceiptImage, TransparentAreasPrintWhite) {
    auto r = render_receipt_image(base64_encode(test::fixture("images/transparent.png")));
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(same_escpos(notation(R"(ALIGN_CENTRE ALIGN_CENTRE RASTER(1,1) <AA>
        ALIGN_CENTRE RASTER(1,1) <00>)"),
                            *r));
}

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
