// GIF through giflib: the first frame drawn on the logical screen, which starts transparent.
#include <gif_lib.h>

#include <fmt/format.h>
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "render/image_decode_internal.hpp"

namespace kp::image_detail {

namespace {
// Cursor over the input that giflib reads through UserData; read_source never moves pos past the
// end of bytes.
struct Source {
    std::string_view bytes;
    std::size_t pos = 0;
};

// Copies at most n bytes from the cursor and returns how many it copied, so a short count tells
// giflib the data has ended; with 10 bytes left and n = 256 it copies and returns 10.
int read_source(GifFileType* gif, GifByteType* out, int n) {
    auto* s = static_cast<Source*>(gif->UserData);
    const std::size_t count =
        std::min<std::size_t>(static_cast<std::size_t>(n), s->bytes.size() - s->pos);
    std::memcpy(out, s->bytes.data() + s->pos, count);
    s->pos += count;
    return static_cast<int>(count);
}

// Deleter for the unique_ptr, so every early return below closes the giflib handle; the close
// status is dropped.
struct GifClose {
    void operator()(GifFileType* gif) const {
        int ignored = 0;
        DGifCloseFile(gif, &ignored);
    }
};

Result<DecodedImage> corrupt(std::string_view why) {
    return fail(fmt::format("GIF image could not be decoded: {}", why));
}
// Turns a giflib error code into its text, with a fallback when giflib has no text for the code.
Result<DecodedImage> corrupt(int code) {
    const char* text = GifErrorString(code);
    return corrupt(text != nullptr ? text : "unknown error");
}
}  // namespace

Result<DecodedImage> decode_gif(std::string_view bytes) {
    Source src{bytes};
    int error = 0;
    std::unique_ptr<GifFileType, GifClose> gif(DGifOpen(&src, read_source, &error));
    if (!gif) return corrupt(error);
    const auto screen_w = static_cast<std::uint32_t>(std::max(gif->SWidth, 0));
    const auto screen_h = static_cast<std::uint32_t>(std::max(gif->SHeight, 0));
    // The output is the whole logical screen at 4 bytes a pixel, so the limit is checked on the
    // screen size before any buffer exists.
    if (auto ok = check_limit(screen_w, screen_h, 4); !ok) return fail(ok.error());
    // -1 means no transparent index, since palette indices run from 0 to 255.
    int transparent = -1;
    for (;;) {
        GifRecordType type = UNDEFINED_RECORD_TYPE;
        if (DGifGetRecordType(gif.get(), &type) == GIF_ERROR) return corrupt(gif->Error);
        // Reaching the trailer before any image descriptor fails the decode.
        if (type == TERMINATE_RECORD_TYPE) return corrupt("no image");
        if (type == EXTENSION_RECORD_TYPE) {
            int code = 0;
            GifByteType* block = nullptr;
            if (DGifGetExtension(gif.get(), &code, &block) == GIF_ERROR) return corrupt(gif->Error);
            // Every sub-block is read so the stream moves past the extension; a later graphics
            // control block overrides an earlier one. block[0] is the block length, so at least 4
            // means bytes 1 to 4 exist.
            while (block != nullptr) {
                // Graphics control: flags, delay (2 bytes), transparent index.
                if (code == GRAPHICS_EXT_FUNC_CODE && block[0] >= 4)
                    transparent = (block[1] & 1) ? block[4] : -1;
                if (DGifGetExtensionNext(gif.get(), &block) == GIF_ERROR)
                    return corrupt(gif->Error);
            }
            continue;
        }
        if (type != IMAGE_DESC_RECORD_TYPE) continue;
        if (DGifGetImageDesc(gif.get()) == GIF_ERROR) return corrupt(gif->Error);
        const GifImageDesc& frame = gif->Image;
        // The frame must lie wholly on the screen, summed in 64 bits so it cannot wrap; this keeps
        // the row writes below inside img.rgba.
        if (frame.Left < 0 || frame.Top < 0 || frame.Width <= 0 || frame.Height <= 0 ||
            std::uint64_t(frame.Left) + std::uint64_t(frame.Width) > screen_w ||
            std::uint64_t(frame.Top) + std::uint64_t(frame.Height) > screen_h)
            return corrupt("frame outside the screen");
        // A local colour table takes precedence over the global one.
        const ColorMapObject* map = frame.ColorMap != nullptr ? frame.ColorMap : gif->SColorMap;
        if (map == nullptr) return corrupt("no colour table");
        const auto w = static_cast<std::size_t>(frame.Width);
        const auto h = static_cast<std::size_t>(frame.Height);
        // The one full-size buffer: the screen, transparent where the frame does not draw.
        DecodedImage img{screen_w, screen_h, {}};
        // resize zero-fills, so pixels the frame does not draw stay transparent black.
        img.rgba.resize(std::size_t{screen_w} * screen_h * 4);
        std::vector<GifPixelType> line(w);
        // Interlaced frames send rows in four passes.
        constexpr std::size_t kStart[4] = {0, 4, 2, 1}, kStep[4] = {8, 8, 4, 2};
        const int passes = frame.Interlace ? 4 : 1;
        for (int pass = 0; pass < passes; ++pass) {
            const std::size_t first = frame.Interlace ? kStart[pass] : 0;
            const std::size_t step = frame.Interlace ? kStep[pass] : 1;
            // For h = 5 an interlaced frame reads row 0, then 4, then 2, then 1 and 3: each row
            // exactly once.
            for (std::size_t y = first; y < h; y += step) {
                if (DGifGetLine(gif.get(), line.data(), static_cast<int>(w)) == GIF_ERROR)
                    return corrupt(gif->Error);
                std::uint8_t* out =
                    &img.rgba[((frame.Top + y) * std::size_t{screen_w} + frame.Left) * 4];
                for (std::size_t x = 0; x < w; ++x, out += 4) {
                    const int index = line[x];
                    // The transparent index and indices beyond the table leave the pixel
                    // transparent.
                    if (index == transparent || index >= map->ColorCount) continue;
                    const GifColorType& c = map->Colors[index];
                    out[0] = c.Red, out[1] = c.Green, out[2] = c.Blue, out[3] = 255;
                }
            }
        }
        // Returns at the first image descriptor; later frames are never read.
        return img;
    }
}

}  // namespace kp::image_detail
