// OpenEXR through its own library, read from memory.
#include <ImathBox.h>
#include <ImfArray.h>
#include <ImfIO.h>
#include <ImfRgbaFile.h>

#include <fmt/format.h>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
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

std::uint8_t to_byte(float v) {
    if (!(v > 0.0f)) return 0;
    if (v >= 1.0f) return 255;
    return static_cast<std::uint8_t>(std::lround(v * 255.0f));
}
}  // namespace

Result<DecodedImage> decode_exr(std::string_view bytes) {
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
            // The frame buffer is addressed by file coordinates: shift it to this band.
            file.setFrameBuffer(band.data() - window.min.x - std::ptrdiff_t{first} * w, 1,
                                static_cast<std::size_t>(w));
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
