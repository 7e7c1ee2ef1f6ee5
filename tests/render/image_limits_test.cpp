// Hostile image headers on every image path: nothing is sized from one side before the pixel
// count and the row limit are checked, headers that promise more than the file holds are
// refused, and each path keeps at most one image-sized buffer.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <httplib.h>
#include <jpeglib.h>
#include <zlib.h>
#include <nlohmann/json.hpp>

#include "allocation_probe.hpp"
#include "base/base64.hpp"
#include "local_server.hpp"
#include "render/image_decode.hpp"
#include "render/image_decode_internal.hpp"
#include "render/image_print.hpp"
#include "render/order_receipt.hpp"
#include "render/raster.hpp"
#include "render_test_support.hpp"
#include "test_support.hpp"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wunused-but-set-variable"
#pragma GCC diagnostic ignored "-Wunused-function"
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb_image_write.h>
#pragma GCC diagnostic pop

namespace kp {
namespace {

using test::AllocationProbe;
using test::same_escpos;

std::string be32(std::uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
            static_cast<char>(v)};
}
std::string le(std::uint32_t v, int bytes) {
    std::string s;
    for (int k = 0; k < bytes; ++k) s += static_cast<char>((v >> (8 * k)) & 0xFF);
    return s;
}

// A bitmap file header and a 40-byte info header; the pixel data starts right after them.
std::string bmp_header(std::int32_t width, std::int32_t height, std::uint32_t bpp,
                       std::uint32_t compression) {
    return "BM" + le(0, 4) + le(0, 4) + le(54, 4) + le(40, 4) +
           le(static_cast<std::uint32_t>(width), 4) + le(static_cast<std::uint32_t>(height), 4) +
           le(1, 2) + le(bpp, 2) + le(compression, 4) + le(0, 4) + le(0, 4) + le(0, 4) + le(0, 4) +
           le(0, 4);
}

// A GIF whose screen is `w` x `h` with one black 1x1 frame in its top-left corner.
std::string gif_one_pixel_on_screen(std::uint16_t w, std::uint16_t h) {
    std::string g = "GIF89a" + le(w, 2) + le(h, 2) + std::string("\x80\x00\x00", 3);
    g += std::string("\x00\x00\x00\xFF\xFF\xFF", 6);              // black, white
    g += "," + le(0, 2) + le(0, 2) + le(1, 2) + le(1, 2) + '\0';  // the frame
    g += std::string("\x02\x02\x44\x01\x00", 5);                  // clear, 0, end
    return g + ";";
}

struct NamedImage {
    std::string name;
    std::string bytes;
};

// Images of no pixels that claim a huge side; the other side is 0.
std::vector<NamedImage> zero_pixel_images() {
    const std::string hdr = "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n";
    return {
        {"farbfeld 4294967295x0", "farbfeld" + be32(0xFFFFFFFF) + be32(0)},
        {"farbfeld 0x4294967295", "farbfeld" + be32(0) + be32(0xFFFFFFFF)},
        {"P5 4294967295x0", "P5 4294967295 0 255\n"},
        {"P5 0x4294967295", "P5 0 4294967295 255\n"},
        {"HDR 0x4294967295", hdr + "-Y 4294967295 +X 0\n"},
        {"BMP 2147483647x0", bmp_header(0x7FFFFFFF, 0, 24, 0)},
        {"BMP 0x2147483647", bmp_header(0, 0x7FFFFFFF, 24, 0)},
    };
}

constexpr std::size_t kSmall = 1 << 20;

TEST(ZeroPixelImages, EveryPathPrintsNothingWithoutSizingARow) {
    test::StdoutCapture capture;
    for (const auto& [name, bytes] : zero_pixel_images()) {
        const std::string text = base64_encode(bytes);
        AllocationProbe probe;
        auto image = decode_image(bytes);
        ASSERT_TRUE(image) << name << ": " << image.error();
        EXPECT_EQ(std::uint64_t{image->width} * image->height, 0u) << name;
        EXPECT_TRUE(image_to_bit_rows(to_rgb8(*image)).empty()) << name;

        auto receipt = render_receipt_image(text);
        ASSERT_TRUE(receipt) << name << ": " << receipt.error();
        EXPECT_EQ(*receipt, "") << name;

        test::RecordingTransport sent;
        ASSERT_TRUE(print_base64_image_body("P", text, sent.transport())) << name;
        int pauses = 0;
        const Sleeper count = [&](std::chrono::milliseconds) { ++pauses; };
        ASSERT_TRUE(print_image_to_80mm_fast_printer_body("POS80", text, sent.transport(), count));
        ASSERT_TRUE(
            print_image_to_80mm_fast_printer_body("Kitchen", text, sent.transport(), count));
        const auto prints = sent.prints();
        ASSERT_EQ(prints.size(), 3u) << name;
        EXPECT_EQ(prints[0].bytes, "\x1B\x40") << name;
        EXPECT_TRUE(same_escpos(
            test::escpos_from_notation("INIT MODE_NORMAL ALIGN_LEFT FEED_3_LINES FULL_CUT"),
            prints[1].bytes))
            << name;
        EXPECT_TRUE(
            same_escpos(test::escpos_from_notation("INIT FEED_3_LINES FULL_CUT"), prints[2].bytes))
            << name;
        EXPECT_EQ(pauses, 0) << name;

        // The same image as a receipt's logo from the job service.
        const nlohmann::json payload = {
            {"restaurant", {{"name", "R"}, {"logo_base64", "data:image/png;base64," + text}}},
            {"receipt_settings", {{"show_restaurant_logo", 1}}}};
        EXPECT_FALSE(build_receipt_document("P", payload, "thermal80mm").empty()) << name;

        EXPECT_LT(probe.peak_bytes(), kSmall) << name;
    }
}

TEST(RowLimit, RowsWiderThanTheRasterHeaderAreRefusedAtTheirOwnSize) {
    test::StdoutCapture capture;
    const std::string too_wide =
        "Image is too wide for a raster row: 65536 bytes per row (at most 65535)";
    // 65535 bytes a row is the most the header holds; one dot more needs 65536.
    const std::string widest = "P5 524280 1 255\n" + std::string(524280, '\0');
    const std::string wider = "P5 524281 1 255\n" + std::string(524281, '\0');
    auto ok = render_receipt_image(base64_encode(widest));
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->size(), 3u + 3 + 8 + 65535);

    auto refused = render_receipt_image(base64_encode(wider));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), too_wide);
    test::RecordingTransport sent;
    auto body = print_base64_image_body("P", base64_encode(wider), sent.transport());
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error(), too_wide);
    EXPECT_TRUE(sent.prints().empty());
    // The 80 mm body fits the width first, so the same image prints there.
    ASSERT_TRUE(print_image_to_80mm_fast_printer_body("Kitchen", base64_encode(wider),
                                                      sent.transport(), [](auto) {}));
}

TEST(BmpHeaders, PromisesTheFileCannotKeepAreRefusedBeforeAnyPixel) {
    struct Case {
        std::string name, bytes, error;
    };
    const std::string unsupported = "BMP image could not be decoded: unsupported compression";
    const std::string truncated = "BMP image could not be decoded: truncated pixel data";
    std::vector<Case> cases = {
        // The top bit of the compression field once read as a negative, uncompressed value.
        {"compression 0x80000000", bmp_header(10000, 10000, 24, 0x80000000u), unsupported},
        {"compression 0xFFFFFFFF", bmp_header(10000, 10000, 24, 0xFFFFFFFFu), unsupported},
        {"run-length 8", bmp_header(8, 8, 8, 1), unsupported},
        {"run-length 4", bmp_header(8, 8, 4, 2), unsupported},
        {"embedded JPEG", bmp_header(8, 8, 24, 4), unsupported},
        {"embedded PNG", bmp_header(8, 8, 24, 5), unsupported},
        {"bit fields at 24 bits", bmp_header(8, 8, 24, 3), unsupported},
        {"6000x6000 in 54 bytes", bmp_header(6000, 6000, 24, 0), truncated},
        {"top-down 6000x6000", bmp_header(6000, -6000, 32, 0), truncated},
        {"one byte short", bmp_header(8, 8, 24, 0) + std::string(8 * 24 - 1, '\0'), truncated},
        {"7 bits per pixel", bmp_header(8, 8, 7, 0),
         "BMP image could not be decoded: unsupported bits per pixel"},
        {"negative width", bmp_header(-8, 8, 24, 0),
         "BMP image could not be decoded: invalid size"},
        {"huge sides", bmp_header(0x7FFFFFFF, 0x7FFFFFFF, 1, 0),
         "The image (2147483647x2147483647 pixels) needs more than the decoding limit of 512 MiB"},
    };
    for (const auto& c : cases) {
        AllocationProbe probe;
        auto img = decode_image(c.bytes);
        ASSERT_FALSE(img) << c.name;
        EXPECT_EQ(img.error(), c.error) << c.name;
        EXPECT_LT(probe.peak_bytes(), std::size_t{64} << 10) << c.name;
    }
    // With every byte there the same header decodes.
    auto whole = decode_image(bmp_header(8, 8, 24, 0) + std::string(8 * 24, '\0'));
    ASSERT_TRUE(whole) << whole.error();
    EXPECT_EQ(whole->rgba.size(), 8u * 8 * 4);
}

// Portable any-maps: the data a header promises must be in the file before a pixel buffer is
// made (found by fuzzing: 163 bytes held 85 MB, 40 bytes 1.5 s of parsing).
TEST(PnmHeaders, PromisesTheFileCannotKeepAreRefusedBeforeAnyPixel) {
    const std::string truncated = "PNM image could not be decoded: truncated data";
    const struct {
        std::string name, bytes;
    } cases[] = {
        {"P4 32639x652 in a few bytes", "P4 32639 652\n" + std::string(150, '\xFF')},
        {"P3 2639x15000 in 40 bytes", "P3 2639 15000 255\n1 2 3 4 5 6 7 8 9 0"},
        {"P2 plain numbers need separators", "P2 4 1 9\n1234"},
        {"P1 a bit short", "P1 3 3\n01010101"},
        {"P6 one sample short", "P6 2 1 255\n" + std::string(5, '\x10')},
    };
    for (const auto& c : cases) {
        AllocationProbe probe;
        auto img = decode_image(c.bytes);
        ASSERT_FALSE(img) << c.name;
        EXPECT_EQ(img.error(), truncated) << c.name;
        EXPECT_LT(probe.peak_bytes(), std::size_t{64} << 10) << c.name;
    }
    // The smallest files that hold every sample still decode.
    for (const std::string whole : {"P1 3 3\n010101010", "P2 4 1 9\n1 2 3 4", "P4 9 1\n\xFF\x80"}) {
        auto img = decode_image(whole);
        ASSERT_TRUE(img) << whole << ": " << img.error();
    }
}

// Opaque, mostly white pages with dark blocks: what a receipt scan or a logo looks like.
std::vector<unsigned char> page_pixels(int w, int h) {
    std::vector<unsigned char> px(static_cast<std::size_t>(w) * h * 3, 255);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            if ((x / 9 + y / 13) % 3 == 0) px[(static_cast<std::size_t>(y) * w + x) * 3] = 0;
    return px;
}

std::string encoded(int w, int h, const char* format) {
    const auto px = page_pixels(w, h);
    std::string out;
    auto sink = [](void* ctx, void* data, int size) {
        static_cast<std::string*>(ctx)->append(static_cast<const char*>(data), size);
    };
    const std::string f = format;
    if (f == "png") stbi_write_png_to_func(sink, &out, w, h, 3, px.data(), w * 3);
    if (f == "bmp") stbi_write_bmp_to_func(sink, &out, w, h, 3, px.data());
    if (f == "jpg") stbi_write_jpg_to_func(sink, &out, w, h, 3, px.data(), 90);
    return out;
}

TEST(ImageBuffers, EveryPathHoldsAtMostOneImageSizedBuffer) {
    test::StdoutCapture capture;
    constexpr int kW = 700, kH = 500;
    const std::size_t rgba = std::size_t{kW} * kH * 4;
    std::vector<NamedImage> images = {{"png", encoded(kW, kH, "png")},
                                      {"bmp", encoded(kW, kH, "bmp")},
                                      {"jpg", encoded(kW, kH, "jpg")},
                                      // A small frame on a large screen: the screen is the image.
                                      {"gif", gif_one_pixel_on_screen(kW, kH)}};
    for (const auto& [name, bytes] : images) {
        const std::string text = base64_encode(bytes);
        // Beside the pixels: the file's bytes, the finished document and small row buffers.
        const std::size_t document = std::size_t{kH} * (3 + 8 + (kW + 7) / 8) + 64;
        const std::size_t allowed = rgba + bytes.size() + document + (std::size_t{64} << 10);
        test::RecordingTransport sent;
        const std::vector<std::pair<std::string, std::function<bool()>>> paths = {
            {"receipt image", [&] { return render_receipt_image(text).has_value(); }},
            {"base64 body",
             [&] { return print_base64_image_body("P", text, sent.transport()).has_value(); }},
            {"80 mm fast",
             [&] {
                 return print_image_to_80mm_fast_printer_body("POS80", text, sent.transport(),
                                                              [](auto) {})
                     .has_value();
             }},
            {"80 mm banded", [&] {
                 return print_image_to_80mm_fast_printer_body("Kitchen", text, sent.transport(),
                                                              [](auto) {})
                     .has_value();
             }}};
        for (const auto& [path, run] : paths) {
            std::size_t peak = 0;
            {
                AllocationProbe probe;
                ASSERT_TRUE(run()) << name << " " << path;
                peak = probe.peak_bytes();
            }
            EXPECT_LE(peak, allowed) << name << " " << path << ": " << peak << " bytes at most";
            EXPECT_GE(peak, rgba) << name << " " << path;
        }
    }
}

TEST(GifScreens, OneFrameOnALargeScreenDecodesOnceAsTheScreen) {
    auto img = decode_image(gif_one_pixel_on_screen(20, 3));
    ASSERT_TRUE(img) << img.error();
    ASSERT_EQ(img->width, 20u);
    ASSERT_EQ(img->height, 3u);
    auto doc = render_receipt_image(base64_encode(gif_one_pixel_on_screen(20, 3)));
    ASSERT_TRUE(doc) << doc.error();
    // The frame's black pixel prints; the transparent rest of the screen prints white.
    EXPECT_TRUE(same_escpos(test::escpos_from_notation(R"(ALIGN_CENTRE
        ALIGN_CENTRE RASTER(3,1) <80 00 00> ALIGN_CENTRE RASTER(3,1) <00 00 00>
        ALIGN_CENTRE RASTER(3,1) <00 00 00>)"),
                            *doc));
    // A frame that reaches past the screen is refused.
    std::string outside = gif_one_pixel_on_screen(20, 3);
    outside[6 + 7 + 6 + 1] = 20;  // the frame's left edge
    auto refused = decode_image(outside);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "GIF image could not be decoded: frame outside the screen");
}

// A few header bytes can declare a canvas whose pixels fit the memory limit yet cost seconds
// and hundreds of megabytes in scaling and rasterising: past 40 million pixels nothing decodes.
TEST(PixelLimit, CanvasesAboveFortyMillionPixelsAreRefusedBeforeAnyPixel) {
    const auto over = [](std::uint64_t w, std::uint64_t h) {
        return fmt::format("The image ({}x{} pixels) has more than the limit of 40000000 pixels", w,
                           h);
    };
    const struct {
        std::string name, bytes, error;
    } cases[] = {
        {"GIF screen 11585x11585", gif_one_pixel_on_screen(11585, 11585), over(11585, 11585)},
        {"farbfeld 6325x6325", "farbfeld" + be32(6325) + be32(6325), over(6325, 6325)},
        {"P5 40000001x1", "P5 40000001 1 255\n", over(40000001, 1)},
    };
    for (const auto& c : cases) {
        AllocationProbe probe;
        auto img = decode_image(c.bytes);
        ASSERT_FALSE(img) << c.name;
        EXPECT_EQ(img.error(), c.error) << c.name;
        EXPECT_LT(probe.peak_bytes(), kSmall) << c.name;
    }
    EXPECT_TRUE(image_detail::check_limit(8000, 5000, 4));
    EXPECT_FALSE(image_detail::check_limit(8000, 5001, 4));

    // The receipt whose QR code declared the huge screen prints without it, after its message.
    test::StdoutCapture capture;
    const nlohmann::json payload = {
        {"footer",
         {{"show_qr_code", true},
          {"qr_code_base64", base64_encode(gif_one_pixel_on_screen(11585, 11585))}}}};
    const std::string doc = build_receipt_document("P", payload, "thermal80mm");
    EXPECT_LT(doc.size(), std::size_t{4096});
    EXPECT_TRUE(capture.contains(fmt::format(
        "⚠️ Failed to process QR code: Failed to load image: {}, continuing without QR code",
        over(11585, 11585))));
}

// A 1-bit gray PNG whose rows all hold the same bytes, deflated as it is written: a few
// hundred bytes can describe millions of rows.
std::string uniform_png(std::uint32_t w, std::uint32_t h, std::uint8_t row_byte) {
    auto chunk = [](std::string type, const std::string& data) {
        std::string body = type + data;
        const auto crc =
            crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
        return be32(static_cast<std::uint32_t>(data.size())) + body +
               be32(static_cast<std::uint32_t>(crc));
    };
    std::string row(1 + (w + 7) / 8, static_cast<char>(row_byte));
    row[0] = '\0';  // no filter
    std::string rows;
    for (int k = 0; k < 4096; ++k) rows += row;
    z_stream z{};
    deflateInit(&z, 9);
    std::string idat;
    char out[1 << 16];
    std::uint64_t left = h;
    for (int rc = Z_OK; rc != Z_STREAM_END;) {
        const std::uint64_t n = std::min<std::uint64_t>(left, 4096);
        left -= n;
        z.next_in = reinterpret_cast<Bytef*>(rows.data());
        z.avail_in = static_cast<uInt>(n * row.size());
        const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
        do {
            z.next_out = reinterpret_cast<Bytef*>(out);
            z.avail_out = sizeof out;
            rc = deflate(&z, flush);
            idat.append(out, sizeof out - z.avail_out);
        } while (z.avail_out == 0);
    }
    deflateEnd(&z);
    const std::string ihdr = be32(w) + be32(h) + std::string("\x01\x00\x00\x00\x00", 5);
    return "\x89PNG\r\n\x1A\n" + chunk("IHDR", ihdr) + chunk("IDAT", idat) + chunk("IEND", "");
}

// A JPEG of white with a dark line every 50 columns; progressive files keep every coefficient
// while they decode.
std::string jpeg_of(int w, int h, bool progressive) {
    jpeg_compress_struct c{};
    jpeg_error_mgr errors{};
    c.err = jpeg_std_error(&errors);
    jpeg_create_compress(&c);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &buffer, &size);
    c.image_width = static_cast<JDIMENSION>(w);
    c.image_height = static_cast<JDIMENSION>(h);
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 50, TRUE);
    if (progressive) jpeg_simple_progression(&c);
    jpeg_start_compress(&c, TRUE);
    std::vector<unsigned char> row(static_cast<std::size_t>(w) * 3, 255);
    for (int x = 0; x < w; x += 50) row[static_cast<std::size_t>(x) * 3] = 0;
    while (c.next_scanline < c.image_height) {
        JSAMPROW r = row.data();
        jpeg_write_scanlines(&c, &r, 1);
    }
    jpeg_finish_compress(&c);
    std::string out(reinterpret_cast<const char*>(buffer), size);
    jpeg_destroy_compress(&c);
    std::free(buffer);
    return out;
}

nlohmann::json receipt_with_images(const std::string& logo, const std::string& qr) {
    return {{"restaurant", {{"name", "R"}, {"logo_base64", base64_encode(logo)}}},
            {"receipt_settings", {{"show_restaurant_logo", 1}}},
            {"footer", {{"show_qr_code", true}, {"qr_code_base64", base64_encode(qr)}}}};
}

Status status_of(const Result<std::string>& r) {
    if (r) return {};
    return fail(r.error());
}

std::string rows_over(std::uint64_t w, std::uint64_t h) {
    return fmt::format("The image ({}x{} pixels) prints more than the limit of 20000 dot rows", w,
                       h);
}
std::string memory_over(std::uint64_t w, std::uint64_t h) {
    return fmt::format(
        "The image ({}x{} pixels) needs more than the limit of 100 MiB of memory to print", w, h);
}

// What a printed image may become is decided from its size and the path's scaling alone.
TEST(PrintedSize, RowsBytesAndMemoryAreBoundedBySizeAndScaling) {
    using L = RasterLayout;
    const std::string bytes_over =
        "The image (524280x300 pixels) prints more than the limit of 16 MiB of printer bytes";
    const struct {
        L layout;
        std::uint32_t w, h;
        std::string error;  // empty: prints
    } cases[] = {
        {L::Rows, 1, 20000, ""},
        {L::Rows, 1, 20001, rows_over(1, 20001)},
        {L::Receipt, 1, 20001, rows_over(1, 20001)},
        {L::Fitted, 512, 20000, ""},
        {L::Fitted, 512, 20001, rows_over(512, 20001)},
        // Fitted to 512 dots the height shrinks with the width: 12000 rows print, 20480 do not.
        {L::Fitted, 1024, 24000, ""},
        {L::Rows, 1024, 24000, rows_over(1024, 24000)},
        {L::Fitted, 600, 24000, rows_over(600, 24000)},
        // Narrower than 8 dots the fitted image has no rows at all.
        {L::Fitted, 7, 1000000, ""},
        {L::Rows, 0, 0xFFFFFFFF, ""},
        {L::Rows, 524280, 300, bytes_over},
        {L::Receipt, 524280, 300,
         "The image (524280x300 pixels) prints more than the limit of 16 MiB of printer bytes"},
        // The decoded pixels and the document together.
        {L::Rows, 5000, 5000, ""},
        {L::Rows, 6000, 5000, memory_over(6000, 5000)},
        {L::Fitted, 6000, 5000, memory_over(6000, 5000)},
        {L::Fitted, 1, 40000000, memory_over(1, 40000000)},
    };
    // What the decoder holds beside the pixels counts too.
    EXPECT_TRUE(check_printed_size(L::Rows, 4000, 4000, 30'000'000));
    auto working = check_printed_size(L::Rows, 5000, 5000, 75'000'000);
    ASSERT_FALSE(working);
    EXPECT_EQ(working.error(), memory_over(5000, 5000));
    for (const auto& c : cases) {
        const auto ok = check_printed_size(c.layout, c.w, c.h);
        const std::string what =
            fmt::format("{}x{} layout {}", c.w, c.h, static_cast<int>(c.layout));
        if (c.error.empty()) {
            EXPECT_TRUE(ok) << what << ": " << ok.error();
            continue;
        }
        ASSERT_FALSE(ok) << what;
        EXPECT_EQ(ok.error(), c.error) << what;
    }
}

// 77,824 bytes that once became 360 MB of printer output as a job's image and 480 MB as a
// receipt's logo: refused from the header on every path, before a pixel is decoded.
TEST(PrintedSize, ATallOnePixelWidePngIsRefusedBeforeAnyRowIsBuilt) {
    test::StdoutCapture capture;
    const std::string png = test::fixture("images/tall_1x40000000.png");
    ASSERT_EQ(png.size(), 77824u);
    const std::string text = base64_encode(png);
    const std::string refused = "Failed to load image: " + rows_over(1, 40000000);
    test::RecordingTransport sent;
    const std::vector<std::pair<std::string, std::function<Status()>>> paths = {
        {"receipt image", [&] { return status_of(render_receipt_image(text)); }},
        {"base64 body", [&] { return print_base64_image_body("P", text, sent.transport()); }},
        // Fitted to 8 dots or more a 1-pixel-wide image has no rows, but its pixels alone pass
        // the memory limit.
        {"80 mm fast", [&] {
             return print_image_to_80mm_fast_printer_body("POS80", text, sent.transport(),
                                                          [](auto) {});
         }}};
    for (const auto& [path, run] : paths) {
        AllocationProbe probe;
        const Status result = run();
        ASSERT_FALSE(result) << path;
        EXPECT_EQ(result.error(), path == "80 mm fast"
                                      ? "Failed to load image: " + memory_over(1, 40000000)
                                      : refused)
            << path;
        EXPECT_LT(probe.peak_bytes(), kSmall) << path;
    }
    EXPECT_TRUE(sent.prints().empty());

    test::LocalServer server{[&](httplib::Server& s) {
        s.Get("/tall.png", [&](const httplib::Request&, httplib::Response& res) {
            res.set_content(png, "image/png");
        });
    }};
    auto url = print_image_from_url_body("P", server.url("/tall.png"), sent.transport());
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error(), "Failed to load image from URL: " + rows_over(1, 40000000));
    EXPECT_TRUE(sent.prints().empty());

    // As a receipt's logo the receipt prints without it, after its message.
    AllocationProbe probe;
    const std::string doc =
        build_receipt_document("P", receipt_with_images(png, ""), "thermal80mm");
    EXPECT_LT(doc.size(), std::size_t{4096});
    EXPECT_LT(probe.peak_bytes(), kSmall);
    EXPECT_TRUE(capture.contains("⚠️ Failed to process logo: " + refused +
                                 ", continuing without logo"));
}

TEST(PrintedSize, TheLastRowThatFitsStillPrints) {
    test::StdoutCapture capture;
    const std::string fits = uniform_png(1, 20000, 0x00);
    const std::string over = uniform_png(1, 20001, 0x00);
    ASSERT_LT(over.size(), std::size_t{1024});
    test::RecordingTransport sent;
    ASSERT_TRUE(print_base64_image_body("P", base64_encode(fits), sent.transport()));
    ASSERT_EQ(sent.prints().size(), 1u);
    EXPECT_EQ(sent.prints()[0].bytes.size(), 2u + 9 + 3 + 20000 * 9 + 3 + 3);
    auto refused = print_base64_image_body("P", base64_encode(over), sent.transport());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Failed to load image: " + rows_over(1, 20001));
    EXPECT_EQ(sent.prints().size(), 1u);

    auto logo = render_receipt_image(base64_encode(fits));
    ASSERT_TRUE(logo) << logo.error();
    EXPECT_EQ(logo->size(), 3u + 20000 * 12);
    // The tall QR code is left out; the logo that fits is printed.
    const std::string doc =
        build_receipt_document("P", receipt_with_images(fits, over), "thermal80mm");
    EXPECT_NE(doc.find(*logo), std::string::npos);
    EXPECT_TRUE(capture.contains("⚠️ Failed to process QR code: Failed to load image: " +
                                 rows_over(1, 20001) + ", continuing without QR code"));
}

// Under 1 MiB of input the largest image every path accepts stays well below 150 MB, and the
// next larger one is refused before its pixels are decoded.
TEST(PeakMemory, TheLargestImagesUnderOneMiBStayBelow150MB) {
    test::StdoutCapture capture;
    constexpr std::size_t kPeakLimit = 150'000'000;
    const std::string largest = uniform_png(5000, 5000, 0x5A);
    const std::string larger = uniform_png(6000, 5000, 0x5A);
    ASSERT_LT(largest.size(), std::size_t{1} << 20);
    const std::string text = base64_encode(largest);
    test::RecordingTransport sent;
    const std::vector<std::pair<std::string, std::function<Status()>>> paths = {
        {"receipt image", [&] { return status_of(render_receipt_image(text)); }},
        {"base64 body", [&] { return print_base64_image_body("P", text, sent.transport()); }},
        {"80 mm fast",
         [&] {
             return print_image_to_80mm_fast_printer_body("POS80", text, sent.transport(),
                                                          [](auto) {});
         }},
        {"80 mm banded", [&] {
             return print_image_to_80mm_fast_printer_body("Kitchen", text, sent.transport(),
                                                          [](auto) {});
         }}};
    for (const auto& [path, run] : paths) {
        AllocationProbe probe;
        const Status result = run();
        ASSERT_TRUE(result) << path << ": " << result.error();
        EXPECT_LT(probe.peak_bytes(), kPeakLimit) << path << ": " << probe.peak_bytes();
    }
    {
        // A receipt with both images at that size: the logo's raster is in the document while
        // the QR code is decoded.
        AllocationProbe probe;
        const std::string doc =
            build_receipt_document("P", receipt_with_images(largest, largest), "thermal80mm");
        EXPECT_GT(doc.size(), std::size_t{2} * 5000 * 625);
        EXPECT_LT(probe.peak_bytes(), kPeakLimit) << probe.peak_bytes();
    }
    AllocationProbe probe;
    auto refused = print_base64_image_body("P", base64_encode(larger), sent.transport());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Failed to load image: " + memory_over(6000, 5000));
    EXPECT_LT(probe.peak_bytes(), std::size_t{4} << 20);

    // The same size as a progressive JPEG also needs the coefficients of the whole image
    // (libjpeg's own memory, which the probe does not see): refused from its header, while
    // the baseline file of the same size prints.
    const std::string baseline = jpeg_of(5000, 5000, false);
    const std::string progressive = jpeg_of(5000, 5000, true);
    ASSERT_LT(progressive.size(), std::size_t{1} << 20);
    EXPECT_TRUE(print_base64_image_body("P", base64_encode(baseline), sent.transport()));
    auto coefficients = print_base64_image_body("P", base64_encode(progressive), sent.transport());
    ASSERT_FALSE(coefficients);
    EXPECT_EQ(coefficients.error(), "Failed to load image: " + memory_over(5000, 5000));
    EXPECT_TRUE(
        print_base64_image_body("P", base64_encode(jpeg_of(3000, 3000, true)), sent.transport()));
}

}  // namespace
}  // namespace kp
