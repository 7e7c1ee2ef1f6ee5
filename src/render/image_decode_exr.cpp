// OpenEXR through its own library, read from memory.
#include <ImathBox.h>
#include <ImfArray.h>
#include <ImfIO.h>
#include <ImfRgbaFile.h>

#include <cmath>
#include <cstring>
#include <exception>

#include "base/text_format.hpp"
#include "render/image_decode.hpp"

namespace kp {

namespace {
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

// Declared for image_decode.cpp.
Result<DecodedImage> decode_exr(std::string_view bytes);

Result<DecodedImage> decode_exr(std::string_view bytes) {
    try {
        MemoryStream stream(bytes);
        Imf::RgbaInputFile file(stream);
        const Imath::Box2i window = file.dataWindow();
        const std::int64_t w = std::int64_t{window.max.x} - window.min.x + 1;
        const std::int64_t h = std::int64_t{window.max.y} - window.min.y + 1;
        if (w <= 0 || h <= 0) return fail("OpenEXR image could not be decoded: empty data window");
        // Half-float RGBA (8 bytes a pixel) is what the library holds for us.
        if (static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(h) * 8 > kImageDecodeLimit)
            return fail(fmt(
                "The image ({}x{} pixels) needs more than the decoding limit of 512 MiB", w, h));
        Imf::Array2D<Imf::Rgba> pixels(h, w);
        file.setFrameBuffer(&pixels[0][0] - window.min.x - window.min.y * w, 1,
                            static_cast<std::size_t>(w));
        file.readPixels(window.min.y, window.max.y);
        DecodedImage img{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), {}};
        img.rgba.resize(static_cast<std::size_t>(w * h) * 4);
        for (std::int64_t y = 0; y < h; ++y)
            for (std::int64_t x = 0; x < w; ++x) {
                const Imf::Rgba& p = pixels[y][x];
                std::uint8_t* out = &img.rgba[static_cast<std::size_t>(y * w + x) * 4];
                out[0] = to_byte(p.r), out[1] = to_byte(p.g), out[2] = to_byte(p.b),
                out[3] = to_byte(p.a);
            }
        return img;
    } catch (const std::exception& e) {
        return fail(fmt("OpenEXR image could not be decoded: {}", e.what()));
    }
}

}  // namespace kp
