// OpenEXR through its own library, read from memory.
#include <ImathBox.h>
#include <ImfArray.h>
#include <ImfIO.h>
#include <ImfRgbaFile.h>

#include <fmt/format.h>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <optional>
#include <vector>

#include "render/image_decode_internal.hpp"

namespace kp::image_detail {

namespace {
// Rows read from the file at a time: the half-float copy stays small beside the image.
constexpr std::int64_t kBandRows = 16;

class MemoryStream : public Imf::IStream {
  public:
    explicit MemoryStream(std::string_view bytes) : Imf::IStream("memory"), bytes_(bytes) {}

    bool read(char c[], int n) override {
        if (n < 0 || pos_ > bytes_.size() || bytes_.size() - pos_ < static_cast<std::size_t>(n))
            throw std::runtime_error("unexpected end of data");
        std::memcpy(c, bytes_.data() + pos_, static_cast<std::size_t>(n));
        pos_ += static_cast<std::size_t>(n);
        return pos_ < bytes_.size();
    }
    std::uint64_t tellg() override { return pos_; }
    void seekg(std::uint64_t pos) override { pos_ = pos; }
    void clear() override {}

  private:
    std::string_view bytes_;
    std::uint64_t pos_ = 0;
};

// The header as the file format lays it out, read without the library: the library spends
// seconds on some malformed headers, so a header that cannot be sound never reaches it.
class HeaderCheck {
  public:
    explicit HeaderCheck(std::string_view b) : b_(b) {}

    Status run() {
        if (b_.size() < 8) return bad("truncated header");
        const std::uint32_t version = u32(4);
        constexpr std::uint32_t kTiled = 0x200, kLongNames = 0x400, kDeep = 0x800,
                                kMultiPart = 0x1000;
        if ((version & 0xFF) != 2) return bad("unsupported file version");
        if (version & ~std::uint32_t{0xFF | kTiled | kLongNames | kDeep | kMultiPart})
            return bad("unknown version flags");
        if (version & kDeep) return bad("deep data is not an image");
        name_limit_ = (version & kLongNames) ? 255 : 31;
        multi_part_ = (version & kMultiPart) != 0;
        tiled_ = (version & kTiled) != 0;
        pos_ = 8;
        // One header, or (multi-part) a list of headers ended by an empty one.
        std::uint64_t chunks = 0;
        do {
            auto part = read_part();
            if (!part) return std::unexpected(part.error());
            chunks += *part;
            if (chunks > b_.size()) return bad("chunk table past the end of the file");
        } while (multi_part_ && !at_end_of_list());
        // Each chunk has an offset-table entry and at least its 8-byte chunk header.
        if (chunks * 16 > b_.size() - pos_) return bad("chunk table past the end of the file");
        // The pixels need their bytes too: exactly so uncompressed, and no compression but the
        // lossy DWA ones shrinks data more than deflate can (about 1032:1).
        const std::uint64_t data = b_.size() - pos_ - chunks * 16;
        if (least_data_ > data) return bad("pixel data past the end of the file");
        return {};
    }

  private:
    static std::unexpected<std::string> bad(std::string_view why) {
        return fail(fmt::format("OpenEXR image could not be decoded: {}", why));
    }

    std::uint32_t u32(std::size_t at) const {
        std::uint32_t v = 0;
        for (int k = 3; k >= 0; --k) v = (v << 8) | static_cast<unsigned char>(b_[at + k]);
        return v;
    }
    std::int32_t i32(std::size_t at) const { return static_cast<std::int32_t>(u32(at)); }

    bool at_end_of_list() {
        if (pos_ < b_.size() && b_[pos_] == '\0') {
            ++pos_;
            return true;
        }
        return false;
    }

    // A null-terminated name of at most `limit` bytes; empty when the list ends here.
    std::optional<std::string_view> name(std::size_t limit) {
        const std::size_t end = b_.find('\0', pos_);
        if (end == std::string_view::npos || end - pos_ > limit) return std::nullopt;
        std::string_view n = b_.substr(pos_, end - pos_);
        pos_ = end + 1;
        return n;
    }

    // One part's header; its chunk count.
    Result<std::uint64_t> read_part() {
        std::optional<std::string_view> window, channels, tiles, chunk_count;
        int compression = -1;
        for (;;) {
            auto attribute = name(name_limit_);
            if (!attribute) return bad("attribute name too long or unterminated");
            if (attribute->empty()) break;
            auto type = name(name_limit_);
            if (!type || type->empty()) return bad("attribute type missing");
            if (b_.size() - pos_ < 4) return bad("truncated header");
            const std::int32_t size = i32(pos_);
            pos_ += 4;
            if (size < 0 || static_cast<std::size_t>(size) > b_.size() - pos_)
                return bad("attribute past the end of the file");
            const std::string_view value = b_.substr(pos_, static_cast<std::size_t>(size));
            pos_ += static_cast<std::size_t>(size);
            if (*attribute == "dataWindow") window = value;
            if (*attribute == "channels") channels = value;
            if (*attribute == "tiles") tiles = value;
            if (*attribute == "chunkCount") chunk_count = value;
            if (*attribute == "compression" && value.size() == 1)
                compression = static_cast<unsigned char>(value[0]);
        }
        if (!window || window->size() != 16) return bad("no data window");
        if (!channels) return bad("no channel list");
        if (compression < 0 || compression > 9) return bad("unknown compression");
        HeaderCheck box(*window);
        const std::int64_t w = std::int64_t{box.i32(8)} - box.i32(0) + 1;
        const std::int64_t h = std::int64_t{box.i32(12)} - box.i32(4) + 1;
        if (w <= 0 || h <= 0) return bad("empty data window");
        if (auto ok = check_limit(static_cast<std::uint64_t>(w), static_cast<std::uint64_t>(h), 8);
            !ok)
            return std::unexpected(ok.error());
        auto sample_bytes = check_channels(*channels, w, h);
        if (!sample_bytes) return std::unexpected(sample_bytes.error());
        constexpr std::uint64_t kMostShrink[10] = {1, 64, 1100, 1100, 1100, 1100, 1100, 1100, 0, 0};
        if (kMostShrink[compression] != 0) least_data_ += *sample_bytes / kMostShrink[compression];

        if (multi_part_) {
            if (!chunk_count || chunk_count->size() != 4) return bad("part without a chunk count");
            const std::int32_t n = HeaderCheck(*chunk_count).i32(0);
            if (n < 0) return bad("negative chunk count");
            return static_cast<std::uint64_t>(n);
        }
        if (tiled_) {
            if (!tiles || tiles->size() != 9) return bad("tiled file without a tile size");
            HeaderCheck t(*tiles);
            const std::uint32_t tw = t.u32(0), th = t.u32(4);
            if (tw == 0 || th == 0 || tw > 0x7FFFFFFF || th > 0x7FFFFFFF)
                return bad("invalid tile size");
            // The base level alone; further levels only add chunks.
            return ((static_cast<std::uint64_t>(w) + tw - 1) / tw) *
                   ((static_cast<std::uint64_t>(h) + th - 1) / th);
        }
        // Scan lines per chunk of each compression (none, RLE, ZIPS, ZIP, PIZ, PXR24, B44,
        // B44A, DWAA, DWAB).
        constexpr std::uint64_t kLines[10] = {1, 1, 1, 16, 32, 16, 32, 32, 32, 256};
        const std::uint64_t lines = kLines[compression];
        return (static_cast<std::uint64_t>(h) + lines - 1) / lines;
    }

    // Entries: name, pixel type (4), linear flag and 3 reserved bytes, x and y sampling (4 + 4);
    // the list ends with an empty name. The bytes of all samples of a w x h window.
    Result<std::uint64_t> check_channels(std::string_view list, std::int64_t w,
                                         std::int64_t h) const {
        std::uint64_t bytes = 0;
        constexpr int kMaxChannels = 1024;
        HeaderCheck c(list);
        int count = 0;
        for (;;) {
            auto n = c.name(name_limit_);
            if (!n) return bad("invalid channel list");
            if (n->empty()) break;
            if (++count > kMaxChannels) return bad("too many channels");
            if (list.size() - c.pos_ < 16) return bad("invalid channel list");
            const std::uint32_t type = c.u32(c.pos_);
            const std::int32_t xs = c.i32(c.pos_ + 8), ys = c.i32(c.pos_ + 12);
            if (type > 2) return bad("unknown channel type");
            if (xs < 1 || ys < 1) return bad("invalid channel sampling");
            c.pos_ += 16;
            // Unsigned int and float samples take 4 bytes, half floats 2.
            bytes += static_cast<std::uint64_t>((w + xs - 1) / xs) *
                     static_cast<std::uint64_t>((h + ys - 1) / ys) * (type == 1 ? 2 : 4);
        }
        if (count == 0) return bad("no channels");
        return bytes;
    }

    std::string_view b_;
    std::size_t pos_ = 0;
    std::size_t name_limit_ = 31;
    bool multi_part_ = false;
    bool tiled_ = false;
    std::uint64_t least_data_ = 0;  // the fewest bytes the pixel data can take
};

std::uint8_t to_byte(float v) {
    if (!(v > 0.0f)) return 0;
    if (v >= 1.0f) return 255;
    return static_cast<std::uint8_t>(std::lround(v * 255.0f));
}
}  // namespace

Result<DecodedImage> decode_exr(std::string_view bytes) {
    if (auto sound = HeaderCheck(bytes).run(); !sound) return fail(sound.error());
    try {
        MemoryStream stream(bytes);
        Imf::RgbaInputFile file(stream);
        const Imath::Box2i window = file.dataWindow();
        const std::int64_t w = std::int64_t{window.max.x} - window.min.x + 1;
        const std::int64_t h = std::int64_t{window.max.y} - window.min.y + 1;
        if (w <= 0 || h <= 0) return fail("OpenEXR image could not be decoded: empty data window");
        // Half-float RGBA (8 bytes a pixel) is what the library holds for us.
        if (auto ok = check_limit(static_cast<std::uint64_t>(w), static_cast<std::uint64_t>(h), 8);
            !ok)
            return fail(ok.error());
        DecodedImage img =
            reserve_image(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h));
        std::vector<Imf::Rgba> band(static_cast<std::size_t>(w * std::min(h, kBandRows)));
        for (std::int64_t top = 0; top < h; top += kBandRows) {
            const std::int64_t rows = std::min(kBandRows, h - top);
            const int first = static_cast<int>(window.min.y + top);
            // The frame buffer is addressed by file coordinates: shift it to this band. The
            // shift is done on the address as a number; as a pointer it could leave the address
            // space for windows far from the origin (found by fuzzing).
            const std::uint64_t shift =
                (static_cast<std::uint64_t>(static_cast<std::int64_t>(window.min.x)) +
                 static_cast<std::uint64_t>(first) * static_cast<std::uint64_t>(w)) *
                sizeof(Imf::Rgba);
            file.setFrameBuffer(
                reinterpret_cast<Imf::Rgba*>(reinterpret_cast<std::uintptr_t>(band.data()) - shift),
                1, static_cast<std::size_t>(w));
            file.readPixels(first, first + static_cast<int>(rows) - 1);
            for (std::int64_t y = 0; y < rows; ++y) {
                std::uint8_t* out = add_row(img);
                for (std::int64_t x = 0; x < w; ++x, out += 4) {
                    const Imf::Rgba& p = band[static_cast<std::size_t>(y * w + x)];
                    out[0] = to_byte(p.r), out[1] = to_byte(p.g), out[2] = to_byte(p.b),
                    out[3] = to_byte(p.a);
                }
            }
        }
        return img;
    } catch (const std::exception& e) {
        return fail(fmt::format("OpenEXR image could not be decoded: {}", e.what()));
    }
}

}  // namespace kp::image_detail
