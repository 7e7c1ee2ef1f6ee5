// The renderers run once per job on a blocking-pool thread: whole documents, a large logo and
// the base64 step of image jobs.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "core/log.hpp"
#include "render/image_decode.hpp"
#include "render/image_print.hpp"
#include "render/kitchen_ticket.hpp"
#include "render/order_receipt.hpp"
#include "render/raster.hpp"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wunused-but-set-variable"
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb_image_write.h>
#pragma GCC diagnostic pop

namespace {

// Silences log output so printing does not enter the timings.
void quiet() {
    kp::set_stdout_sink_for_tests([](std::string_view) {});
}

// A 512x160 RGBA logo: a ring, bars and a transparent background.
std::string encode_png(int w, int h, int channels, const std::vector<unsigned char>& px) {
    // stb hands the PNG over in chunks through the callback; each chunk is appended to out.
    std::string out;
    stbi_write_png_to_func(
        [](void* ctx, void* data, int size) {
            static_cast<std::string*>(ctx)->append(static_cast<const char*>(data), size);
        },
        &out, w, h, channels, px.data(), w * channels);
    return out;
}

std::string logo_png() {
    const int w = 512, h = 160;
    // 512*160*4 = 327,680 bytes, all zero, so every pixel starts transparent black.
    std::vector<unsigned char> px(w * h * 4, 0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // Opaque ring around (80, 80): squared distance between 1600 and 4900, so radii 40 to
            // 70.
            const int dx = x - 80, dy = y - 80;
            const bool ring = dx * dx + dy * dy < 70 * 70 && dx * dx + dy * dy > 40 * 40;
            // 12-pixel stripes right of x=180 where x/12 is even, in rows 31–129: x=192–203 gives
            // 16, a bar; x=204–215 gives 17, a gap.
            const bool bars = x > 180 && (x / 12) % 2 == 0 && y > 30 && y < 130;
            unsigned char* p = &px[(y * w + x) * 4];
            // Grey value repeats every 64 steps along x+y; only alpha decides what shows.
            p[0] = p[1] = p[2] = static_cast<unsigned char>((x + y) % 64);
            // Alpha is 255 on the ring and bars and 0 elsewhere.
            p[3] = ring || bars ? 255 : 0;
        }
    return encode_png(w, h, 4, px);
}

// A 576x2000 opaque receipt scan: lines of dark glyph-like blocks on near-white paper.
std::string receipt_png() {
    const int w = 576, h = 2000;
    // RGB with no alpha: 576*2000*3 = 3,456,000 bytes.
    std::vector<unsigned char> px(w * h * 3, 0);
    // Fixed seed, so every run encodes the same image.
    std::mt19937 rng(11);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // Rows come in 24-pixel groups. Every third group (index % 3 == 2) is blank, and rows
            // 0–4 of each group are blank, with 16-pixel side margins. Example: y=50 is in group
            // 2, so it is blank.
            const bool text_line = (y / 24) % 3 != 2 && y % 24 > 4 && x > 16 && x < w - 16;
            const bool glyph =
                text_line && ((x / 7 + y / 24) % 5 != 0) && (x * 31 + y * 17) % 11 > 3;
            // Glyph pixels fall in 30–69 and paper in 230–254.
            const unsigned char v = glyph ? 30 + rng() % 40 : 230 + rng() % 25;
            unsigned char* p = &px[(y * w + x) * 3];
            p[0] = p[1] = p[2] = v;
        }
    return encode_png(w, h, 3, px);
}

// A receipt payload with 12 items and the generated logo embedded as a base64 data URL.
nlohmann::json full_receipt() {
    using nlohmann::json;
    json items = json::array();
    for (int i = 0; i < 12; ++i)
        items.push_back({{"quantity", i + 1},
                         {"item_name", "Dish number " + std::to_string(i) + " with a long name"},
                         {"price", {{"formatted", "$12.50"}}},
                         {"amount", {{"formatted", "$" + std::to_string(12 * (i + 1)) + ".50"}}}});
    return {
        {"restaurant",
         {{"name", "Korvana Bistro"},
          {"phone_number", "+1 555 0100"},
          {"logo_base64", "data:image/png;base64," + kp::base64_encode(logo_png())}}},
        {"branch", {{"address", "12 Harbour Road\nPort Town"}}},
        {"receipt_settings",
         {{"show_restaurant_logo", 1},
          {"show_table_number", 1},
          {"show_waiter", 1},
          {"show_customer_name", 1},
          {"show_payment_details", 1}}},
        {"order_info",
         {{"order_number", "#1042"},
          {"date_time", "2026-12-16 12:30"},
          {"table", {{"code", "T5"}}},
          {"waiter", {{"name", "Mara"}}},
          {"customer", {{"name", "Ada"}}}}},
        {"items", items},
        {"summary",
         {{"sub_total", {{"formatted", "$99.00"}}},
          {"taxes", json::array({{{"name", "VAT"}, {"percent", "5"}, {"amount", {{"value", 4.95}}}},
                                 {{"name", "City"}, {"amount", {{"value", 2.675}}}}})},
          {"total", {{"formatted", "$106.62"}}}}},
        {"footer", {{"thank_you_message", "Thank you!"}, {"show_qr_code", false}}},
        {"payments",
         json::array({{{"amount", {{"formatted", "$106.62"}}}, {"payment_method", "card"}}})}};
}

void BM_FullReceiptWithLogo(benchmark::State& state) {
    quiet();
    // Built once outside the loop, so only build_receipt_document is timed.
    const auto payload = full_receipt();
    for (auto _ : state)
        benchmark::DoNotOptimize(kp::build_receipt_document("P", payload, "thermal80mm"));
}
BENCHMARK(BM_FullReceiptWithLogo)->Unit(benchmark::kMicrosecond);

void BM_KitchenTicket40Items(benchmark::State& state) {
    quiet();
    nlohmann::json items = nlohmann::json::array();
    // Quantities cycle 1 to 5.
    for (int i = 0; i < 40; ++i)
        items.push_back({{"item_name", "Item " + std::to_string(i) + " medium rare, no onions"},
                         {"quantity", i % 5 + 1}});
    const nlohmann::json payload = {{"header", {{"kot_place_name", "Grill"}}},
                                    {"kot_number", "KOT-77"},
                                    {"order_info", {{"order_number", {{"value", "#77"}}}}},
                                    {"items", items}};
    for (auto _ : state)
        benchmark::DoNotOptimize(kp::build_kot_document("P", payload, "thermal80mm"));
}
BENCHMARK(BM_KitchenTicket40Items)->Unit(benchmark::kMicrosecond);

void BM_DecodePngLogo512(benchmark::State& state) {
    const std::string png = logo_png();
    for (auto _ : state) benchmark::DoNotOptimize(kp::decode_image(png));
    // Reports throughput as compressed PNG bytes per second.
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(png.size()));
}
BENCHMARK(BM_DecodePngLogo512)->Unit(benchmark::kMicrosecond);

// Decode and banded document; the 8 ms pauses per band are left out (a fixed 56 ms here).
void BM_DecodePngLogo512AndBandedRaster(benchmark::State& state) {
    const std::string png = logo_png();
    for (auto _ : state) {
        auto image = kp::decode_image(png);
        std::string doc;
        // An empty pause callback, so the per-band pauses add no time.
        kp::build_banded_raster(*image, doc, [](std::chrono::milliseconds) {});
        benchmark::DoNotOptimize(doc);
    }
}
BENCHMARK(BM_DecodePngLogo512AndBandedRaster)->Unit(benchmark::kMicrosecond);

void BM_ReceiptImageLogo512(benchmark::State& state) {
    const std::string text = kp::base64_encode(logo_png());
    for (auto _ : state) benchmark::DoNotOptimize(kp::render_receipt_image(text));
}
BENCHMARK(BM_ReceiptImageLogo512)->Unit(benchmark::kMicrosecond);

void BM_DecodePngReceipt576x2000(benchmark::State& state) {
    const std::string png = receipt_png();
    for (auto _ : state) benchmark::DoNotOptimize(kp::decode_image(png));
}
BENCHMARK(BM_DecodePngReceipt576x2000)->Unit(benchmark::kMicrosecond);

// The base64 image body of a receipt scan, up to the finished document (the send discards it).
void BM_Base64ImageBodyReceipt576x2000(benchmark::State& state) {
    quiet();
    const std::string text = kp::base64_encode(receipt_png());
    // A transport that sends nothing and returns an empty Status; DoNotOptimize on the bytes keeps
    // the built document from being optimised away.
    const kp::RawTransport discard = [](const std::string&, std::string_view bytes) -> kp::Status {
        benchmark::DoNotOptimize(bytes.data());
        return {};
    };
    for (auto _ : state) benchmark::DoNotOptimize(kp::print_base64_image_body("P", text, discard));
}
BENCHMARK(BM_Base64ImageBodyReceipt576x2000)->Unit(benchmark::kMicrosecond);

// The 80 mm fast-printer document of a receipt scan (fitted to 512 dots), pauses left out.
void BM_FastRowRasterReceipt576x2000(benchmark::State& state) {
    const std::string png = receipt_png();
    for (auto _ : state) {
        // Decoding is inside the loop, so the time includes decode plus the row raster.
        auto image = kp::decode_image(png);
        benchmark::DoNotOptimize(
            kp::build_fast_row_raster(*image, [](std::chrono::milliseconds) {}));
    }
}
BENCHMARK(BM_FastRowRasterReceipt576x2000)->Unit(benchmark::kMicrosecond);

void BM_ReceiptImageReceipt576x2000(benchmark::State& state) {
    const std::string text = kp::base64_encode(receipt_png());
    for (auto _ : state) benchmark::DoNotOptimize(kp::render_receipt_image(text));
}
BENCHMARK(BM_ReceiptImageReceipt576x2000)->Unit(benchmark::kMicrosecond);

// A one-pixel GIF frame on a 2000x2000 screen as a receipt's QR code: the screen is the image.
void BM_ReceiptImageGifFrameOnLargeScreen(benchmark::State& state) {
    // Two bytes, low first: 2000 = 0x07D0 gives 0xD0 then 0x07.
    auto le16 = [](unsigned v) { return std::string{char(v & 0xFF), char(v >> 8)}; };
    // The logical screen is 2000x2000 while the one frame, at (0, 0), is 1x1.
    std::string gif = "GIF89a" + le16(2000) + le16(2000) + std::string("\x80\x00\x00", 3) +
                      std::string("\x00\x00\x00\xFF\xFF\xFF", 6) + "," + le16(0) + le16(0) +
                      le16(1) + le16(1) + '\0' + std::string("\x02\x02\x44\x01\x00", 5) + ";";
    const std::string text = kp::base64_encode(gif);
    for (auto _ : state) benchmark::DoNotOptimize(kp::render_receipt_image(text));
}
BENCHMARK(BM_ReceiptImageGifFrameOnLargeScreen)->Unit(benchmark::kMicrosecond);

void BM_Base64Decode1MiB(benchmark::State& state) {
    // 1,048,576 pseudo-random bytes from a fixed seed.
    std::string bytes(1 << 20, '\0');
    std::mt19937 rng(7);
    for (auto& b : bytes) b = static_cast<char>(rng());
    const std::string text = kp::base64_encode(bytes);
    for (auto _ : state) benchmark::DoNotOptimize(kp::base64_decode(text));
    // Throughput counts the encoded text, which is longer than the decoded bytes.
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_Base64Decode1MiB)->Unit(benchmark::kMicrosecond);

}  // namespace
