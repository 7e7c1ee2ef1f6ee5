// Decoding by content: one fixture per format, and damaged data failing cleanly.
#include <gtest/gtest.h>

#include <ImfArray.h>
#include <ImfRgbaFile.h>

#include "render/image_decode.hpp"
#include "render/raster.hpp"
#include "render_test_support.hpp"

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

// Every "half" fixture is 8x8 with the left four columns black and the rest white.
void expect_left_half_black(const DecodedImage& img, const std::string& name) {
    // ASSERT_* inside a void helper returns only from the helper. The calling test still fails,
    // but it keeps running.
    ASSERT_EQ(img.width, 8u) << name;
    ASSERT_EQ(img.height, 8u) << name;
    // Converts to RGB and then to rows of 0/1 values, where 1 is expected for the black left
    // columns.
    const auto rows = image_to_bit_rows(to_rgb8(img));
    for (std::size_t y = 0; y < 8; ++y)
        for (std::size_t x = 0; x < 8; ++x)
            ASSERT_EQ(rows[y][x], x < 4 ? 1 : 0) << name << " at " << x << "," << y;
}

class FixtureFormats : public ::testing::TestWithParam<const char*> {};

TEST_P(FixtureFormats, DecodesTheLeftHalfBlack) {
    const std::string name = GetParam();
    // decode_image gets only the bytes, never the file name, so the format has to be found from
    // the content.
    auto img = decode_image(test::fixture("images/" + name));
    ASSERT_TRUE(img) << name << ": " << img.error();
    expect_left_half_black(*img, name);
}

INSTANTIATE_TEST_SUITE_P(Images, FixtureFormats,
                         ::testing::Values("half.png", "half16.png", "half_rgba.png",
                                           "half_interlaced.png", "half16_interlaced.png",
                                           "half_palette.png", "half_gray1.png", "half.jpg",
                                           "half_progressive.jpg", "half_cmyk.jpg", "half.gif",
                                           "half_interlaced.gif", "half.webp", "half.bmp",
                                           "half_32.bmp", "half.tif", "half.ico", "half.hdr"),
                         [](const auto& info) {
                             // Test names may hold only letters, digits and underscores, so dots
                             // become underscores: "half.png" gives half_png.
                             std::string n = info.param;
                             for (auto& c : n)
                                 if (c == '.') c = '_';
                             return n;
                         });

// Big-endian four bytes: be32(8) gives 00 00 00 08.
std::string be32(std::uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
            static_cast<char>(v)};
}
// The low `bytes` bytes of v, least significant first: le(256, 2) gives 00 01.
std::string le(std::uint32_t v, int bytes) {
    std::string s;
    for (int k = 0; k < bytes; ++k) s += static_cast<char>((v >> (8 * k)) & 0xFF);
    return s;
}

// A gray TIFF header with the given size and one strip of 64 bytes after the directory.
std::string tiff_header(std::uint32_t width, std::uint32_t height) {
    // One 12-byte directory entry: tag, type, a count of 1, then the value stored inline.
    auto entry = [](std::uint32_t tag, std::uint32_t type, std::uint32_t value) {
        return le(tag, 2) + le(type, 2) + le(1, 4) + le(value, 4);
    };
    // 8-byte file header + 2-byte entry count + 8 entries of 12 bytes + 4-byte next-directory
    // offset = 110, so the strip starts right after the directory.
    const std::uint32_t data_at = 8 + 2 + 8 * 12 + 4;
    // Little-endian byte-order mark and magic, the first directory at offset 8, then an entry
    // count of 8.
    std::string t = "II*" + std::string(1, '\0') + le(8, 4) + le(8, 2);
    // Standard TIFF tags: width, length, 8 bits per sample, no compression, photometric 1, strip
    // offset, rows per strip, strip byte count. The strip stays 64 bytes whatever size is claimed.
    t += entry(256, 4, width) + entry(257, 4, height) + entry(258, 3, 8) + entry(259, 3, 1) +
         entry(262, 3, 1) + entry(273, 4, data_at) + entry(278, 4, height) + entry(279, 4, 64);
    // A next-directory offset of 0 ends the chain. Then come the 64 strip bytes.
    return t + le(0, 4) + std::string(64, '\x80');
}

// Magic, big-endian width and height, then four 16-bit big-endian channels per pixel.
std::string farbfeld_half() {
    std::string ff = "farbfeld" + be32(8) + be32(8);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x)
            for (int c = 0; c < 4; ++c) {
                // Alpha (c == 3) is always 0xFFFF, and the colour channels are full only in
                // columns 4 to 7.
                const bool white = c == 3 || x >= 4;
                ff += white ? std::string("\xFF\xFF") : std::string(2, '\0');
            }
    return ff;
}

// Builds an 8x8 Netpbm image of the given kind. P2 and P3 use a maxval of 15, so 15 is white. P5
// and P6 use 255.
std::string pnm_half(char kind) {
    std::string rows;
    for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 8; ++x) {
            const bool black = x < 4;
            switch (kind) {
                case '1':
                    // In P1, 1 means black, which is the reverse of the gray and colour kinds.
                    rows += black ? "1 " : "0 ";
                    break;
                case '2':
                    rows += black ? "0 " : "15 ";
                    break;
                case '3':
                    rows += black ? "0 0 0 " : "15 15 15 ";
                    break;
                case '5':
                    // One raw byte per pixel for P5.
                    rows += black ? '\0' : '\xFF';
                    break;
                case '6':
                    rows += black ? std::string(3, '\0') : std::string(3, '\xFF');
                    break;
            }
        }
        // P4 packs eight pixels into one byte, most significant bit first, with set bits black.
        // 0xF0 makes the left four black.
        if (kind == '4') rows += '\xF0';
        // The text kinds end each row with a newline. The binary kinds add nothing, so the rows
        // run on.
        rows += kind <= '3' ? "\n" : "";
    }
    switch (kind) {
        case '1':
            // The comment line checks that comments inside the header are skipped.
            return "P1\n# a comment\n8 8\n" + rows;
        case '2':
            return "P2\n8 8\n15\n" + rows;
        case '3':
            // The whole P3 header sits on one line, so plain spaces must serve as separators.
            return "P3 8 8 15\n" + rows;
        case '4':
            return "P4\n8 8\n" + rows;
        case '5':
            return "P5\n8 8\n255\n" + rows;
        case '6':
            return "P6\n8 8\n255\n" + rows;
    }
    // Any other kind gives an empty string.
    return {};
}

std::string pam_half() {
    std::string px;
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x)
            px += x < 4 ? std::string("\0\0\0\xFF", 4) : std::string("\xFF\xFF\xFF\x00", 4);
    return "P7\nWIDTH 8\nHEIGHT 8\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n" + px;
}

// An icon with one 1-bit bitmap: palette black and white, all pixels black, the mask making
// the right half transparent (so it prints white).
std::string ico_one_bit_masked() {
    // A 40-byte info header: width 8, height 16 (the colour rows plus the mask rows), 1 plane, 1
    // bit per pixel, no compression, zero sizes and resolutions, 2 colours used.
    std::string dib = le(40, 4) + le(8, 4) + le(16, 4) + le(1, 2) + le(1, 2) + le(0, 4) + le(0, 4) +
                      le(0, 4) + le(0, 4) + le(2, 4) + le(0, 4);
    dib += std::string("\0\0\0\0\xFF\xFF\xFF\0", 8);                  // palette
    // Each row of eight 1-bit pixels is padded to four bytes.
    for (int y = 0; y < 8; ++y) dib += std::string(4, '\0');          // colour rows: index 0
    // 0x0F sets the mask bits of pixels 4 to 7 in each row.
    for (int y = 0; y < 8; ++y) dib += std::string("\x0F\0\0\0", 4);  // mask rows
    // Directory: reserved 0, type 1, one image.
    std::string ico = le(0, 2) + le(1, 2) + le(1, 2);
    // Entry: 8x8, 2 colours, reserved 0, 1 plane, 1 bit per pixel, the data size, and offset 22 (6
    // bytes of directory + 16 bytes of entry).
    ico += std::string("\x08\x08\x02\x00", 4) + le(1, 2) + le(1, 2) +
           le(static_cast<std::uint32_t>(dib.size()), 4) + le(22, 4);
    return ico + dib;
}

TEST(BuiltFormats, DecodeTheLeftHalfBlack) {
    std::vector<std::pair<std::string, std::string>> cases = {
        {"farbfeld", farbfeld_half()},
        {"PAM", pam_half()},
        {"ICO 1-bit with mask", ico_one_bit_masked()}};
    // Adds P1 to P6, named after their magic.
    for (char k : {'1', '2', '3', '4', '5', '6'})
        cases.push_back({std::string("P") + k, pnm_half(k)});
    for (const auto& [name, bytes] : cases) {
        auto img = decode_image(bytes);
        ASSERT_TRUE(img) << name << ": " << img.error();
        expect_left_half_black(*img, name);
    }
}

// An 8x8 bitmap, left half black, in the given layout. Palette images use index 0 for black
// and the last index for white; direct images carry their masks where the layout keeps them.
struct BmpLayout {
    std::string name;
    // header is the info header size (40, 108 or 124), bpp the bits per pixel, compression the
    // value written into the header.
    std::uint32_t header, bpp, compression;
    bool top_down;
    std::vector<std::uint32_t> masks;  // red, green, blue[, alpha]
};

std::string bmp_half(const BmpLayout& l) {
    // Only formats of 8 bits or fewer carry a palette, of 2^bpp entries.
    const std::uint32_t colours = l.bpp <= 8 ? (1u << l.bpp) : 0;
    // A 40-byte header with compression 3 is followed by three 4-byte masks. The larger headers
    // hold their masks inside themselves.
    const std::uint32_t mask_bytes = l.header == 40 && l.compression == 3 ? 12 : 0;
    // The pixel offset. For 8 bits: 14 + 40 + 0 + 256 * 4 = 1078.
    const std::uint32_t offset = 14 + l.header + mask_bytes + colours * 4;
    // Rounds each row up to whole 4-byte words. For 1 bit: (8 + 31) / 32 * 4 = 4. For 24 bits: 223
    // / 32 * 4 = 24.
    const std::uint32_t stride = (8 * l.bpp + 31) / 32 * 4;
    std::string info = le(l.header, 4) + le(8, 4) +
                       le(l.top_down ? static_cast<std::uint32_t>(-8) : 8, 4) + le(1, 2) +
                       le(l.bpp, 2) + le(l.compression, 4) + le(stride * 8, 4) + le(0, 4) +
                       le(0, 4) + le(0, 4) + le(0, 4);
    std::string masks;
    for (auto m : l.masks) masks += le(m, 4);
    if (l.header == 40) {
        info += masks.substr(0, mask_bytes);
    } else {
        // In the 108- and 124-byte headers the masks take 16 bytes after the first 40, padded with
        // zeros when there is no alpha. The rest of the header is zero.
        masks.resize(16, '\0');
        info += masks;
        info.resize(l.header + mask_bytes, '\0');
    }
    std::string palette;
    for (std::uint32_t i = 0; i < colours; ++i)
        palette += i + 1 == colours ? std::string("\xFF\xFF\xFF\0", 4) : std::string(4, '\0');
    // Setting every bit of a channel's mask gives that channel its full value.
    auto white = [&](std::uint32_t mask) { return mask; };
    std::string rows;
    for (int y = 0; y < 8; ++y) {
        std::string row(stride, '\0');
        for (std::uint32_t x = 4; x < 8; ++x) {
            if (l.bpp <= 8) {
                // Sets all bpp bits of pixel x, most significant first. For 4 bits at x = 4: bit
                // 16, so byte 2 gets 0xF << 4 = 0xF0.
                const std::uint32_t bit = x * l.bpp;
                row[bit / 8] = static_cast<char>(row[bit / 8] |
                                                 (((1u << l.bpp) - 1) << (8 - l.bpp - bit % 8)));
            } else if (l.bpp == 24) {
                row.replace(x * 3, 3, "\xFF\xFF\xFF");
            } else {
                // For 5-5-5: 0x7C00 | 0x03E0 | 0x001F = 0x7FFF. When an alpha mask is listed, it
                // is ORed in as well so the white is opaque.
                const std::uint32_t v = white(l.masks[0]) | white(l.masks[1]) | white(l.masks[2]) |
                                        (l.masks.size() > 3 ? l.masks[3] : 0);
                row.replace(x * (l.bpp / 8), l.bpp / 8, le(v, static_cast<int>(l.bpp / 8)));
            }
        }
        // Opaque black where there is an alpha mask.
        if (l.bpp == 32 && l.masks.size() > 3)
            for (std::uint32_t x = 0; x < 4; ++x) row.replace(x * 4, 4, le(l.masks[3], 4));
        rows += row;
    }
    // The file header: the total size (offset plus pixel rows), 4 reserved bytes, then the pixel
    // offset.
    return "BM" + le(offset + static_cast<std::uint32_t>(rows.size()), 4) + le(0, 4) +
           le(offset, 4) + info + palette + rows;
}

TEST(BmpLayouts, DecodeTheLeftHalfBlack) {
    const std::vector<BmpLayout> layouts = {
        {"1 bit", 40, 1, 0, false, {}},
        {"4 bits", 40, 4, 0, false, {}},
        {"8 bits", 40, 8, 0, false, {}},
        {"8 bits top-down", 40, 8, 0, true, {}},
        {"16 bits 5-5-5", 40, 16, 0, false, {0x7C00, 0x03E0, 0x001F}},
        {"16 bits 5-6-5 fields", 40, 16, 3, false, {0xF800, 0x07E0, 0x001F}},
        {"24 bits", 40, 24, 0, false, {}},
        {"24 bits top-down", 40, 24, 0, true, {}},
        // The fourth byte is zero everywhere: no alpha, so every pixel is opaque.
        {"32 bits", 40, 32, 0, false, {0xFF0000, 0xFF00, 0xFF}},
        {"32 bits fields with alpha (v4)",
         108,
         32,
         3,
         false,
         {0xFF000000u, 0xFF0000, 0xFF00, 0xFF}},
        {"32 bits fields with alpha (v5)", 124, 32, 3, true, {0xFF0000, 0xFF00, 0xFF, 0xFF000000u}},
    };
    for (const auto& l : layouts) {
        auto img = decode_image(bmp_half(l));
        ASSERT_TRUE(img) << l.name << ": " << img.error();
        expect_left_half_black(*img, l.name);
        // The first pixel is black in every layout, so this checks that its alpha came out opaque.
        EXPECT_EQ(img->rgba[3], 255) << l.name;
    }
}

// A baseline JPEG cut to the parts these cases need: SOI, a Huffman table segment, EOI.
std::string jpeg_with_huffman_counts(const std::vector<std::uint8_t>& counts) {
    // counts gives the number of codes of each length, 1 to 16. Their sum is the number of symbol
    // bytes that follow.
    std::size_t symbols = 0;
    for (auto c : counts) symbols += c;
    // The segment length counts its own two bytes, the class/id byte, the 16 counts and the
    // symbols.
    const std::size_t length = 2 + 1 + 16 + symbols;
    // Start of image, then the Huffman table marker.
    std::string j = "\xFF\xD8\xFF\xC4";
    j += static_cast<char>(length >> 8), j += static_cast<char>(length & 0xFF);
    j += '\0';  // DC table 0
    for (auto c : counts) j += static_cast<char>(c);
    // The symbol values themselves do not matter here.
    j += std::string(symbols, '\x01');
    return j + "\xFF\xD9";
}

TEST(JpegTables, BadHuffmanTablesAreRefused) {
    // 16 lengths of 17 codes each: 272 codes, more than a table can hold.
    auto too_many = decode_image(jpeg_with_huffman_counts(std::vector<std::uint8_t>(16, 17)));
    ASSERT_FALSE(too_many);
    EXPECT_EQ(too_many.error(), "JPEG image could not be decoded: Bogus Huffman table definition");

    // A frame whose scan uses AC table 3, which the file never defines.
    std::string j = test::fixture("images/half.jpg");
    // Start-of-scan marker (2 bytes), length (2), component count (1), first component id (1). So
    // sos + 6 is that component's table byte: DC in the high nibble, AC in the low.
    const std::size_t sos = j.find("\xFF\xDA");
    ASSERT_NE(sos, std::string::npos);
    j[sos + 6] = 0x03;  // first component: DC table 0, AC table 3
    auto undefined = decode_image(j);
    ASSERT_FALSE(undefined);
    EXPECT_EQ(undefined.error(),
              "JPEG image could not be decoded: Huffman table 0x03 was not defined");
}

TEST(DamagedImages, FailWithAnErrorText) {
    std::vector<std::pair<std::string, std::string>> cases;
    for (const char* name :
         {"half.png", "half16.png", "half_interlaced.png", "half16_interlaced.png", "half.jpg",
          "half_progressive.jpg", "half.gif", "half_interlaced.gif", "half.webp", "half.bmp",
          "half_32.bmp", "half.tif", "half.ico", "half.hdr"}) {
        const std::string bytes = test::fixture(std::string("images/") + name);
        // Each fixture is tried cut to half its size and cut to its first 12 bytes.
        cases.push_back({std::string(name) + " truncated", bytes.substr(0, bytes.size() / 2)});
        cases.push_back({std::string(name) + " header only", bytes.substr(0, 12)});
    }
    cases.push_back({"farbfeld truncated", farbfeld_half().substr(0, 100)});
    cases.push_back({"P6 truncated", pnm_half('6').substr(0, 60)});
    // The sample 99 exceeds the maxval of 15.
    cases.push_back({"P2 sample too large", "P2 2 1 15 3 99"});
    cases.push_back({"P1 bad header", "P1 x"});
    cases.push_back({"PAM missing end", "P7\nWIDTH 2\n"});
    // Reserved 0, type 1 and an image count of 0.
    cases.push_back({"ICO empty directory", std::string("\0\0\1\0\0\0", 6)});
    for (const auto& [name, bytes] : cases) {
        auto img = decode_image(bytes);
        EXPECT_FALSE(img) << name;
        // error() is read only after a failure. A case that wrongly decodes is already reported by
        // the EXPECT above.
        if (!img) {
            EXPECT_FALSE(img.error().empty()) << name;
        }
    }
}

TEST(DamagedImages, CorruptPngDataIsReported) {
    std::string png = test::fixture("images/half.png");
    // Damage the compressed pixel data (after the 8-byte signature and the IHDR chunk).
    for (std::size_t i = 41; i < png.size() - 16; ++i) png[i] = static_cast<char>(png[i] ^ 0x5A);
    auto img = decode_image(png);
    ASSERT_FALSE(img);
    EXPECT_TRUE(img.error().starts_with("PNG image could not be decoded: ")) << img.error();
}

// Bitwise CRC-32 with the reflected polynomial 0xEDB88320, as PNG uses for chunks. 0u - (crc & 1)
// is all ones only when the low bit is set, so the polynomial is XORed in just then.
std::uint32_t png_crc(std::string_view bytes) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char b : bytes) {
        crc ^= b;
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// 8-bit RGB pixels that step through every sample value, some of them the colour (10,20,30).
TEST(PngPixels, RgbRowsOfEveryLengthDecodeExactly) {
    // An RGB tRNS chunk: length 6, then three 16-bit samples 10, 20, 30 that name the colour to
    // make transparent.
    const std::string trns_chunk = be32(6) + "tRNS" + std::string("\0\x0A\0\x14\0\x1E", 6);
    // The CRC covers the chunk type and data but not the length, hence substr(4).
    const std::string trns = trns_chunk + be32(png_crc(std::string_view(trns_chunk).substr(4)));
    // Row lengths the widening to RGBA meets: whole groups of four, single pixels, the last.
    for (int w : {1, 2, 3, 4, 5, 7, 8, 13}) {
        const int h = 3;
        std::vector<unsigned char> px(static_cast<std::size_t>(w) * h * 3);
        // Multiplying by 37 and adding 11, modulo 256, spreads the samples over the whole byte
        // range.
        for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<unsigned char>(i * 37 + 11);
        for (int y = 0; y < h; ++y) {
            // One keyed pixel per row, at column y % w. When w is 1, every pixel is keyed.
            unsigned char* keyed = &px[(static_cast<std::size_t>(y) * w + (y % w)) * 3];
            keyed[0] = 10, keyed[1] = 20, keyed[2] = 30;
        }
        std::string opaque;
        // stb_image_write passes the encoded PNG in pieces to the callback, which appends each
        // piece to the string.
        stbi_write_png_to_func(
            [](void* ctx, void* data, int size) {
                static_cast<std::string*>(ctx)->append(static_cast<const char*>(data), size);
            },
            &opaque, w, h, 3, px.data(), w * 3);
        // The tRNS chunk goes right after the signature and the header.
        const std::string keyed = opaque.substr(0, 33) + trns + opaque.substr(33);
        for (const bool with_trns : {false, true}) {
            const std::string name = std::to_string(w) + (with_trns ? " wide with tRNS" : " wide");
            auto img = decode_image(with_trns ? keyed : opaque);
            ASSERT_TRUE(img) << name << ": " << img.error();
            ASSERT_EQ(img->rgba.size(), std::size_t{4} * w * h) << name;
            for (std::size_t i = 0; i < std::size_t{img->width} * img->height; ++i) {
                const unsigned char* rgb = &px[i * 3];
                // With tRNS, exactly the pixels of colour (10,20,30) must get alpha 0, whether
                // keyed on purpose or by chance. All other pixels keep 255.
                const bool clear = with_trns && rgb[0] == 10 && rgb[1] == 20 && rgb[2] == 30;
                const std::uint8_t want[4] = {rgb[0], rgb[1], rgb[2],
                                              static_cast<std::uint8_t>(clear ? 0 : 255)};
                for (int c = 0; c < 4; ++c)
                    ASSERT_EQ(img->rgba[i * 4 + c], want[c]) << name << " pixel " << i << " " << c;
            }
        }
    }
}

TEST(UnknownData, FormatCouldNotBeDetermined) {
    // Empty input, plain text, a PNG-like signature with its last letter changed, an unknown GIF
    // version, and a RIFF container of type WAVE.
    for (const std::string& bytes : {std::string(), std::string("hello"), std::string("\x89PNX", 4),
                                     std::string("GIF88a"), std::string("RIFF\0\0\0\0WAVE", 12)}) {
        auto img = decode_image(bytes);
        ASSERT_FALSE(img);
        EXPECT_EQ(img.error(), "The image format could not be determined") << bytes;
    }
}

// Written by the OpenEXR library itself: 8x8, left half black, in half floats, its data window
// starting at (origin, origin).
std::string exr_half(Imf::Compression compression, int origin = 0) {
    // The library writes to a path, so the image goes into a temporary directory and is read back.
    test::TempDir dir;
    const std::string path = dir.str() + "/half.exr";
    {
        Imf::Array2D<Imf::Rgba> px(8, 8);
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 8; ++x)
                px[y][x] = x < 4 ? Imf::Rgba(0, 0, 0, 1) : Imf::Rgba(1, 1, 1, 1);
        // The data and display windows are both the 8x8 box whose corner is at origin.
        const Imath::Box2i window(Imath::V2i(origin, origin), Imath::V2i(origin + 7, origin + 7));
        Imf::RgbaOutputFile file(path.c_str(), window, window, Imf::WRITE_RGBA, 1, Imath::V2f(0, 0),
                                 1, Imf::INCREASING_Y, compression);
        // OpenEXR finds pixel (x,y) at base + x*xStride + y*yStride, with strides 1 and 8 here.
        // Offsetting the base by origin + origin*8 puts pixel (origin,origin) at px[0][0].
        file.setFrameBuffer(&px[0][0] - origin - std::ptrdiff_t{origin} * 8, 1, 8);
        file.writePixels(8);
    }
    return test::read_file(path);
}

TEST(OpenExr, DecodesAndRefusesDamage) {
    for (auto compression : {Imf::NO_COMPRESSION, Imf::ZIP_COMPRESSION, Imf::PIZ_COMPRESSION}) {
        const std::string exr = exr_half(compression);
        auto img = decode_image(exr);
        ASSERT_TRUE(img) << img.error();
        expect_left_half_black(*img, "exr");
        // Half of each file must fail, and the error must carry the OpenEXR prefix.
        auto cut = decode_image(exr.substr(0, exr.size() / 2));
        ASSERT_FALSE(cut);
        EXPECT_TRUE(cut.error().starts_with("OpenEXR image could not be decoded: ")) << cut.error();
    }
    // A window far from the origin decodes the same (its frame buffer once overflowed as a
    // pointer, found by fuzzing).
    for (int origin : {-1'000'000'000, 1'000'000'000}) {
        auto far = decode_image(exr_half(Imf::ZIP_COMPRESSION, origin));
        ASSERT_TRUE(far) << origin << ": " << far.error();
        expect_left_half_black(*far, "exr far from the origin");
    }
    // The same four magic bytes that ExrHeader::file writes, then version 2, with no attributes at
    // all.
    auto header = decode_image(std::string("\x76\x2F\x31\x01\x02\0\0\0", 8));
    ASSERT_FALSE(header);
    EXPECT_TRUE(header.error().starts_with("OpenEXR image could not be decoded: "))
        << header.error();
}

// An OpenEXR header laid out by hand: magic, version word, attributes, the end of the header.
std::string exr_attribute(const std::string& name, const std::string& type,
                          const std::string& value) {
    // An attribute: name, NUL, type name, NUL, little-endian value size, then the value.
    return name + '\0' + type + '\0' + le(static_cast<std::uint32_t>(value.size()), 4) + value;
}
std::string exr_channel(const std::string& name, std::uint32_t type = 1, std::uint32_t xs = 1) {
    // A channel entry: name, NUL, pixel type, 4 zero bytes, then x and y sampling. y sampling is
    // always 1.
    return name + '\0' + le(type, 4) + std::string(4, '\0') + le(xs, 4) + le(1, 4);
}
// A box from (0,0) to (x1,y1) inclusive, so exr_box(7, 7) is 8x8 and exr_box(-1, 7) has width 0.
std::string exr_box(std::int32_t x1, std::int32_t y1) {
    return le(0, 4) + le(0, 4) + le(static_cast<std::uint32_t>(x1), 4) +
           le(static_cast<std::uint32_t>(y1), 4);
}
// Defaults to an 8x8 single-channel header with compression 0. Each case below changes one field
// by designated initialiser.
struct ExrHeader {
    std::uint32_t version = 2;
    std::string channels = exr_channel("Y");
    std::string window = exr_box(7, 7);
    char compression = 0;
    std::string extra = {};  // more attributes
    std::string file(const std::string& rest) const {
        // The channel list gets an extra NUL to end it. The single NUL after the last attribute
        // ends the header, and rest follows it.
        return "\x76\x2F\x31\x01" + le(version, 4) +
               exr_attribute("channels", "chlist", channels + '\0') +
               exr_attribute("compression", "compression", std::string(1, compression)) +
               exr_attribute("dataWindow", "box2i", window) +
               exr_attribute("displayWindow", "box2i", window) +
               exr_attribute("lineOrder", "lineOrder", std::string(1, '\0')) + extra + '\0' + rest;
    }
};

// A header that cannot be sound never reaches the library, which spent seconds on some of
// them: sizes, channels and attribute lengths are checked against the file first.
TEST(OpenExr, HeadersThatCannotBeSoundAreRefusedFirst) {
    const std::string room(64, '\0');  // an offset table and chunks' worth of bytes
    std::string many;
    for (int i = 0; i < 1025; ++i) many += exr_channel("c" + std::to_string(i));
    // Each case pairs the bytes with the exact reason expected after the OpenEXR prefix.
    const struct {
        const char* name;
        std::string bytes;
        const char* why;
    } cases[] = {
        {"version 3", ExrHeader{.version = 3}.file(room), "unsupported file version"},
        {"deep data", ExrHeader{.version = 0x802}.file(room), "deep data is not an image"},
        {"unknown flag", ExrHeader{.version = 0x10002}.file(room), "unknown version flags"},
        {"attribute past the file",
         ExrHeader{.extra = "big" + std::string("\0int\0", 5) + le(0x7FFFFFF0, 4)}.file(room),
         "attribute past the end of the file"},
        {"name too long",
         ExrHeader{.extra = exr_attribute(std::string(32, 'n'), "int", "1234")}.file(room),
         "attribute name too long or unterminated"},
        {"4 million lines in 64 bytes", ExrHeader{.window = exr_box(7, 3'999'999)}.file(room),
         "chunk table past the end of the file"},
        {"too many channels", ExrHeader{.channels = many}.file(room), "too many channels"},
        {"no channels", ExrHeader{.channels = ""}.file(room), "no channels"},
        {"channel type 3", ExrHeader{.channels = exr_channel("Y", 3)}.file(room),
         "unknown channel type"},
        {"sampling 0", ExrHeader{.channels = exr_channel("Y", 1, 0)}.file(room),
         "invalid channel sampling"},
        {"compression 10", ExrHeader{.compression = 10}.file(room), "unknown compression"},
        {"empty window", ExrHeader{.window = exr_box(-1, 7)}.file(room), "empty data window"},
        {"uncompressed pixels missing", ExrHeader{}.file(std::string(8 * 16 + 127, '\0')),
         "pixel data past the end of the file"},
        {"25 million pixels in 6000 bytes of deflate",
         ExrHeader{.window = exr_box(4999, 4999), .compression = 3}.file(std::string(6000, '\0')),
         "pixel data past the end of the file"},
        {"no end of header", ExrHeader{}.file("").substr(0, 120),
         "attribute name too long or unterminated"},
    };
    for (const auto& c : cases) {
        auto img = decode_image(c.bytes);
        ASSERT_FALSE(img) << c.name;
        EXPECT_EQ(img.error(), std::string("OpenEXR image could not be decoded: ") + c.why)
            << c.name;
    }
    // Found by fuzzing: the library spent over 10 s on the header of a window 2^30 pixels wide.
    std::string wide = exr_half(Imf::NO_COMPRESSION);
    const std::size_t window =
        wide.find("dataWindow") + std::string("dataWindow\0box2i\0", 17).size() + 4;
    // A max x of 0x40000007 gives a width of 0x40000008 = 1073741832, the figure in the expected
    // message.
    wide.replace(window + 8, 4, le(0x40000007, 4));
    auto refused = decode_image(wide);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "The image (1073741832x8 pixels) needs more than the decoding limit of 512 MiB");
    // Above the pixel limit, the limit's own text.
    auto huge = decode_image(ExrHeader{.window = exr_box(6999, 6999)}.file(room));
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error(),
              "The image (7000x7000 pixels) has more than the limit of 40000000 pixels");
    // The same hand-made header with room for its eight chunks gets to the library (whose own
    // error it is that the chunk table is zeros).
    auto sound = decode_image(ExrHeader{}.file(std::string(8 * 16 + 128, '\0')));
    ASSERT_FALSE(sound);
    EXPECT_TRUE(sound.error().starts_with("OpenEXR image could not be decoded: ")) << sound.error();
}

TEST(DecodeLimit, HugeDimensionsAreRefusedBeforeDecoding) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"farbfeld", "farbfeld" + be32(20000) + be32(20000)},
        {"P5", "P5 20000 20000 255\n"},
    };
    for (const auto& [name, bytes] : cases) {
        auto img = decode_image(bytes);
        ASSERT_FALSE(img) << name;
        EXPECT_EQ(img.error(),
                  "The image (20000x20000 pixels) needs more than the decoding limit of 512 MiB")
            << name;
    }
    // Sizes whose product overflows 64 bits, or that no image can have, are refused too.
    const std::string hdr = "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n";
    for (const std::string& bytes :
         {std::string("P5 4294967296 4294967296 255\n") + std::string(64, '\xFF'),
          std::string("P6 2147483648 2147483648 255\n") + std::string(64, '\xFF'),
          hdr + "-Y 4611686018427387904 +X 4\n" + std::string(64, '\x80'),
          hdr + "-Y 0 +X 99999999999\n", tiff_header(0x80000000u, 0x40000000u)}) {
        auto huge = decode_image(bytes);
        ASSERT_FALSE(huge) << bytes;
        EXPECT_TRUE(huge.error().starts_with("The image (")) << huge.error();
    }
    // A tall image without width decodes at once and converts to no raster rows.
    for (const std::string& bytes :
         {std::string("P5 0 4294967295 255\n"), hdr + "-Y 4294967295 +X 0\n"}) {
        auto empty = decode_image(bytes);
        ASSERT_TRUE(empty) << empty.error();
        EXPECT_EQ(empty->width, 0u);
        EXPECT_TRUE(image_to_bit_rows(to_rgb8(*empty)).empty());
    }
    // A PNG whose header claims 20000x20000 pixels.
    std::string png = test::fixture("images/half.png");
    // Offset 16 is the IHDR width and height: 8 signature bytes, then 4 length and 4 type.
    png.replace(16, 8, be32(20000) + be32(20000));
    auto img = decode_image(png);
    ASSERT_FALSE(img);
    EXPECT_EQ(img.error(),
              "The image (20000x20000 pixels) needs more than the decoding limit of 512 MiB");
}

}  // namespace
}  // namespace kp
