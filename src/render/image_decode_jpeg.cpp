// JPEG through libjpeg-turbo, rows decoded straight into the output image.
#include <csetjmp>
#include <cstdio>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <jerror.h>
#include <jpeglib.h>

#include "render/image_decode_internal.hpp"

namespace kp::image_detail {

namespace {
// Progressive files can ask for any number of scans; real ones need a few dozen.
constexpr int kMaxScans = 500;

struct JpegSession {
    jpeg_decompress_struct cinfo{};
    jpeg_error_mgr errors{};
    jpeg_progress_mgr progress{};
    std::jmp_buf jump{};
    char message[JMSG_LENGTH_MAX] = {};
};

JpegSession& session_of(j_common_ptr cinfo) {
    return *reinterpret_cast<JpegSession*>(cinfo->client_data);
}

[[noreturn]] void stop(j_common_ptr cinfo) {
    JpegSession& s = session_of(cinfo);
    (*cinfo->err->format_message)(cinfo, s.message);
    std::longjmp(s.jump, 1);
}

// Damaged data is only a warning to the library, which then makes up the missing pixels;
// here it is a failure.
void on_message(j_common_ptr cinfo, int level) {
    if (level != -1) return;
    switch (cinfo->err->msg_code) {
        case JWRN_JPEG_EOF:
        case JWRN_HIT_MARKER:
        case JWRN_HUFF_BAD_CODE:
        case JWRN_MUST_RESYNC:
            stop(cinfo);
        default:
            break;
    }
}

void on_progress(j_common_ptr cinfo) {
    auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
    if (d->input_scan_number > kMaxScans) {
        JpegSession& s = session_of(cinfo);
        std::snprintf(s.message, sizeof s.message, "more than %d scans", kMaxScans);
        std::longjmp(s.jump, 1);
    }
}

// Adobe CMYK is stored inverted: the product of a colour and the black channel.
std::uint8_t ink(unsigned c, unsigned k) {
    const unsigned t = c * k + 128;
    return static_cast<std::uint8_t>((t + (t >> 8)) >> 8);
}

// Everything from setjmp to the last library call: only trivial locals live here, and the
// results go to the caller's objects through pointers.
bool run(JpegSession* s, std::string_view bytes, DecodedImage* img, std::string* error) {
    j_decompress_ptr cinfo = &s->cinfo;
    if (setjmp(s->jump)) {
        *error = s->message;
        return false;
    }
    jpeg_mem_src(cinfo, reinterpret_cast<const unsigned char*>(bytes.data()),
                 static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(cinfo, TRUE);
    // Progressive and other multi-scan files keep every coefficient of the image until the
    // last scan: 64 samples of 2 bytes per block of each component.
    std::uint64_t coefficients = 0;
    if (jpeg_has_multiple_scans(cinfo))
        for (int c = 0; c < cinfo->num_components; ++c)
            coefficients += std::uint64_t{cinfo->comp_info[c].width_in_blocks} *
                            cinfo->comp_info[c].height_in_blocks * sizeof(JBLOCK);
    if (auto ok = check_limit(cinfo->image_width, cinfo->image_height, 4, coefficients); !ok) {
        *error = ok.error();
        return false;
    }
    const bool cmyk = cinfo->jpeg_color_space == JCS_CMYK || cinfo->jpeg_color_space == JCS_YCCK;
    cinfo->out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
    jpeg_start_decompress(cinfo);
    *img = reserve_image(cinfo->output_width, cinfo->output_height);
    while (cinfo->output_scanline < cinfo->output_height) {
        JSAMPROW row = add_row(*img);
        jpeg_read_scanlines(cinfo, &row, 1);
        if (cmyk)
            for (std::size_t x = 0; x < cinfo->output_width; ++x) {
                unsigned char* px = row + x * 4;
                const unsigned k = px[3];
                px[0] = ink(px[0], k), px[1] = ink(px[1], k), px[2] = ink(px[2], k);
                px[3] = 255;
            }
    }
    jpeg_finish_decompress(cinfo);
    return true;
}
}  // namespace

Result<DecodedImage> decode_jpeg(std::string_view bytes) {
    auto session = std::make_unique<JpegSession>();
    session->cinfo.err = jpeg_std_error(&session->errors);
    session->errors.error_exit = stop;
    session->errors.emit_message = on_message;
    session->cinfo.client_data = session.get();
    jpeg_create_decompress(&session->cinfo);
    // Larger buffers (progressive coefficients) than one decode may use are refused.
    session->cinfo.mem->max_memory_to_use = static_cast<long>(kImageDecodeLimit);
    session->progress.progress_monitor = on_progress;
    session->cinfo.progress = &session->progress;
    DecodedImage img;
    std::string error;
    const bool ok = run(session.get(), bytes, &img, &error);
    jpeg_destroy_decompress(&session->cinfo);
    if (!ok) {
        if (error.starts_with("The image (")) return fail(error);
        return fail(fmt::format("JPEG image could not be decoded: {}", error));
    }
    return img;
}

}  // namespace kp::image_detail
