// Draws an ESC/POS stream as a PNG, the way a receipt printer would put it on paper, so a
// person can look at a rendered ticket.
//
//   escpos_preview STREAM.bin OUT.png          (80 mm paper)
//   escpos_preview --kot PAYLOAD.json FORMAT OUT.png
//   escpos_preview --receipt PAYLOAD.json FORMAT OUT.png
#include <stb_image_write.h>
#include <stb_truetype.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/log.hpp"
#include "render/escpos.hpp"
#include "render/kitchen_ticket.hpp"
#include "render/order_receipt.hpp"

namespace {

// Font A of a thermal printer: 12 dots a column, 24 dots a line.
constexpr float kFontPixels = 20.0f;

// Dots across the paper: 56 mm 384, 80 mm 576, 112 mm 832.
int paper_dots(const std::string& format) {
    // Any other format, including none when a raw stream is given, falls back to 80 mm paper with
    // 576 dots.
    if (format == "thermal56mm") return 384;
    if (format == "thermal112mm") return 832;
    return 576;
}

// Reads the whole file as bytes and throws std::runtime_error if it cannot be opened, so every
// caller's failure ends in the catch in main.
std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Font {
    std::string data;
    stbtt_fontinfo info{};
    float scale = 0;
    int ascent = 0;
    int advance = 0;  // of one monospaced column, in pixels

    // The bytes are kept in the member because stb_truetype's info keeps pointing into them for
    // every later glyph lookup.
    explicit Font(const std::string& path) : data(read_all(path)) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
        if (!stbtt_InitFont(&info, bytes, stbtt_GetFontOffsetForIndex(bytes, 0)))
            throw std::runtime_error("bad font " + path);
        // The scale makes the font 20 pixels tall. Tall glyphs later double only this vertical
        // scale.
        scale = stbtt_ScaleForPixelHeight(&info, kFontPixels);
        int asc = 0, desc = 0, gap = 0, adv = 0, lsb = 0;
        stbtt_GetFontVMetrics(&info, &asc, &desc, &gap);
        ascent = static_cast<int>(asc * scale);
        // The font is monospaced, so the advance of 'M', rounded to the nearest pixel, is used as
        // the width of every column.
        stbtt_GetCodepointHMetrics(&info, 'M', &adv, &lsb);
        advance = static_cast<int>(adv * scale + 0.5f);
    }
};

// One queued character, with the bold and tall state it had when it was queued.
struct Glyph {
    char32_t code;
    bool bold;
    bool tall;
};

// Greyscale canvas, 255 white and 0 black, kPaperDots wide, that grows downward as content is
// added. y_ is the top of the next row. Text waits in line_ until a line feed, a dot feed, a cut
// or the PNG write prints it.
class Paper {
  public:
    Paper(const Font& regular, const Font& bold, int dots)
        : regular_(regular), bold_(bold), kPaperDots(dots) {}

    // Bold and tall are taken now, but centring is applied only when the line is printed.
    void text(char32_t c) { line_.push_back({c, bold_on_, tall_}); }
    void line_feed() {
        print_line();
        // An empty queue prints nothing, so a bare feed still moves down one normal height of 26
        // dots, giving a blank line.
        y_ += line_height(false);
    }
    void feed_dots(int dots) {
        print_line();
        y_ += dots;
    }
    // Clears the style only. Queued text and the position on the paper are kept.
    void reset() { centre_ = false, bold_on_ = false, tall_ = false; }
    void centre(bool on) { centre_ = on; }
    void bold(bool on) { bold_on_ = on; }
    void tall(bool on) { tall_ = on; }

    // Each row holds bytes_per_row bytes, with the high bit leftmost. Dots past the right edge are
    // dropped. Queued text is not flushed first, so it prints below the image.
    void raster(int bytes_per_row, int rows, const unsigned char* data) {
        const int width = bytes_per_row * 8;
        // For example, 48 bytes a row is 384 dots. Centred on 576-dot paper, that gives x0 = 96.
        const int x0 = centre_ ? std::max(0, (kPaperDots - width) / 2) : 0;
        grow(y_ + rows);
        for (int y = 0; y < rows; ++y)
            for (int x = 0; x < width && x0 + x < kPaperDots; ++x)
                if (data[y * bytes_per_row + x / 8] & (0x80 >> (x % 8))) dot(x0 + x, y_ + y, 0);
        y_ += rows;
    }

    void cut(bool partial) {
        print_line();
        y_ += 6;
        grow(y_ + 2);
        for (int x = 0; x < kPaperDots; ++x)
            if (!partial || (x / 12) % 2 == 0) dot(x, y_, 0), dot(x, y_ + 1, 0);
        y_ += 8;
    }

    // Flushes the queued text, then adds 16 white rows as a bottom margin. Returns false if
    // stb_image_write fails.
    bool write_png(const std::string& path) {
        print_line();
        grow(y_ + 16);
        return stbi_write_png(path.c_str(), kPaperDots, height_, 1, pixels_.data(), kPaperDots) !=
               0;
    }

  private:
    int line_height(bool any_tall) const {
        // A normal row is 20 + 6 = 26 dots and a tall row is 40 + 6 = 46.
        return static_cast<int>(kFontPixels * (any_tall ? 2 : 1)) + 6;
    }

    // Prints the collected text, wrapping at the paper's edge as a printer does.
    void print_line() {
        if (line_.empty()) return;
        // The text wraps after a whole number of columns. For example, an advance of 12 gives 576
        // / 12 = 48 glyphs a row.
        const int columns = kPaperDots / regular_.advance;
        for (std::size_t start = 0; start < line_.size(); start += columns) {
            const std::size_t end = std::min(line_.size(), start + columns);
            // Each wrapped row is made tall only if one of its own glyphs is tall.
            const bool any_tall = std::any_of(line_.begin() + start, line_.begin() + end,
                                              [](const Glyph& g) { return g.tall; });
            const int h = line_height(any_tall);
            grow(y_ + h);
            const int used = static_cast<int>(end - start) * regular_.advance;
            // Centring uses the width of this row alone, so a full row starts at 0.
            int x = centre_ ? (kPaperDots - used) / 2 : 0;
            for (std::size_t i = start; i < end; ++i, x += regular_.advance)
                draw(line_[i], x, y_ + h - 5);
            // Rows before the last move down their full height. The last row moves only by its
            // extra over a normal row, and the caller's feed adds the rest. A tall last row then
            // totals 46 dots after a line feed.
            if (end < line_.size())
                y_ += h;
            else
                y_ += h - line_height(false);
        }
        line_.clear();
    }

    void draw(const Glyph& g, int x, int baseline) {
        const Font& f = g.bold ? bold_ : regular_;
        // Bold switches to the other font file, while tall stretches only the vertical scale.
        const float sy = f.scale * (g.tall ? 2.0f : 1.0f);
        int w = 0, h = 0, xo = 0, yo = 0;
        unsigned char* bmp = stbtt_GetCodepointBitmap(&f.info, f.scale, sy,
                                                      static_cast<int>(g.code), &w, &h, &xo, &yo);
        for (int j = 0; j < h; ++j)
            for (int i = 0; i < w; ++i)
                if (bmp[j * w + i] > 0) {
                    const int px = x + xo + i, py = baseline + yo + j;
                    // Glyph pixels outside the canvas are clipped here, because dot() does no
                    // bounds checks.
                    if (px >= 0 && px < kPaperDots && py >= 0 && py < height_)
                        pixels_[py * kPaperDots + px] = static_cast<unsigned char>(
                            std::min<int>(pixels_[py * kPaperDots + px], 255 - bmp[j * w + i]));
                }
        stbtt_FreeBitmap(bmp, nullptr);
    }

    void dot(int x, int y, unsigned char v) { pixels_[y * kPaperDots + x] = v; }
    // The canvas only ever grows, and new rows are white. Callers grow it before drawing with
    // dot().
    void grow(int rows) {
        if (rows <= height_) return;
        pixels_.resize(static_cast<std::size_t>(rows) * kPaperDots, 255);
        height_ = rows;
    }

    const Font& regular_;
    const Font& bold_;
    const int kPaperDots;
    std::vector<unsigned char> pixels_;
    int height_ = 0;
    // The paper starts with an 8-dot top margin.
    int y_ = 8;
    std::vector<Glyph> line_;
    bool centre_ = false, bold_on_ = false, tall_ = false;
};

// Walks the stream; unknown bytes are skipped with a note on stderr.
void interpret(const std::string& s, Paper& paper) {
    std::size_t i = 0;
    // Reads past the end give 0, so a truncated command sees zero parameters instead of reading
    // beyond the string.
    auto at = [&](std::size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
    while (i < s.size()) {
        const unsigned c = at(i);
        if (c == 0x0A) {
            paper.line_feed();
            ++i;
        } else if (c == 0x1B) {
            // The parameter byte is read ahead even for two-byte commands, which simply ignore it.
            const unsigned cmd = at(i + 1), n = at(i + 2);
            switch (cmd) {
                case 0x40:
                    paper.reset();
                    i += 2;
                    break;
                case 0x21:
                    // ESC ! n: bit 0x10 sets tall and bit 0x08 sets bold. Other bits are ignored.
                    paper.tall(n & 0x10);
                    paper.bold(n & 0x08);
                    i += 3;
                    break;
                case 0x45:
                    paper.bold(n & 1);
                    i += 3;
                    break;
                case 0x4A:
                    paper.feed_dots(static_cast<int>(n));
                    i += 3;
                    break;
                case 0x61:
                    // Both the byte 1 and the digit '1' centre. Any other value, including 2,
                    // turns centring off.
                    paper.centre(n == 1 || n == '1');
                    i += 3;
                    break;
                case 0x64:
                    // ESC d n feeds n lines. With n = 0 nothing happens and queued text stays
                    // queued.
                    for (unsigned k = 0; k < n; ++k) paper.line_feed();
                    i += 3;
                    break;
                case 0x69:
                    paper.cut(true);
                    i += 2;
                    break;
                // Each of these takes one parameter byte and has no effect on the drawing.
                case 0x6C:
                case 0x51:
                case 0x74:
                    i += 3;
                    break;
                // ESC p is skipped along with its three parameter bytes.
                case 0x70:
                    i += 5;
                    break;
                default:
                    // Only ESC and the command byte are skipped, so the byte after them is read
                    // again as data.
                    std::cerr << "unknown ESC " << cmd << " at " << i << "\n";
                    i += 2;
            }
        } else if (c == 0x1D && at(i + 1) == 0x56) {
            // GS V is always drawn as a full cut, whatever its mode byte says.
            paper.cut(false);
            i += 3;
        } else if (c == 0x1D && at(i + 1) == 0x76 && at(i + 2) == 0x30) {
            // In GS v 0 m xL xH yL yH, the mode byte m is ignored. Width in bytes and height in
            // rows are little-endian, so xL = 0x30, xH = 0 gives 48 bytes.
            const int x = static_cast<int>(at(i + 4) | (at(i + 5) << 8));
            const int y = static_cast<int>(at(i + 6) | (at(i + 7) << 8));
            i += 8;
            // If the image data runs past the end of the stream, interpretation stops entirely.
            if (i + static_cast<std::size_t>(x) * y > s.size()) break;
            paper.raster(x, y, reinterpret_cast<const unsigned char*>(s.data() + i));
            i += static_cast<std::size_t>(x) * y;
        } else if (c >= 0x20) {
            // One UTF-8 scalar value.
            std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
            // The lead byte gives the length and high bits, and each continuation byte adds 6
            // bits. For example, 0xC3 0xA9 gives (0x03 << 6) | 0x29 = U+00E9. Malformed sequences
            // are not checked.
            char32_t v = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
            for (std::size_t k = 1; k < n; ++k) v = (v << 6) | (at(i + k) & 0x3F);
            paper.text(v);
            i += n;
        } else {
            // Other control bytes, such as carriage return, are dropped.
            ++i;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    try {
        std::string stream, out, format;
        const std::vector<std::string> args(argv + 1, argv + argc);
        // Replaces the log's stdout sink with one that discards every message.
        kp::set_stdout_sink_for_tests([](std::string_view) {});
        // A raw stream leaves the format empty, which gives 80 mm paper.
        if (args.size() == 2) {
            stream = read_all(args[0]);
            out = args[1];
        } else if (args.size() == 4 && (args[0] == "--kot" || args[0] == "--receipt")) {
            const auto payload = nlohmann::json::parse(read_all(args[1]));
            stream = args[0] == "--kot" ? kp::build_kot_document("preview", payload, args[2])
                                        : kp::build_receipt_document("preview", payload, args[2]);
            out = args[3];
            // The same format picks both the ticket layout and the paper width.
            format = args[2];
        } else {
            std::cerr << "usage: escpos_preview STREAM.bin OUT.png\n"
                         "       escpos_preview --kot|--receipt PAYLOAD.json FORMAT OUT.png\n";
            // Exit code 2 means bad usage, and 1 means any other failure.
            return 2;
        }
        // Paper keeps references to both fonts, so they must outlive it.
        const Font regular(KP_PREVIEW_FONT_DIR "/DejaVuSansMono.ttf");
        const Font bold(KP_PREVIEW_FONT_DIR "/DejaVuSansMono-Bold.ttf");
        Paper paper(regular, bold, paper_dots(format));
        interpret(stream, paper);
        if (!paper.write_png(out)) {
            std::cerr << "cannot write " << out << "\n";
            return 1;
        }
        return 0;
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
}
