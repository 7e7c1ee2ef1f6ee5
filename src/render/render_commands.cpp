/*
 * Builds the four image print commands. Each takes a printer name and one text argument, runs its
 * print body on a blocking print task, and turns the outcome into log lines and a reply. All four
 * share run_image_command and differ only in name, argument key, message texts and body; two of
 * them use the same base64 body. The transport handed to render_commands is captured into every
 * command and passed to the body on each run.
 */
#include <fmt/format.h>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "render/image_print.hpp"
#include "render/render_commands.hpp"

namespace kp {

namespace {
using Body = Status (*)(const std::string&, const std::string&, const RawTransport&);

// Each text takes the printer or the error.
using OneText = fmt::format_string<std::string_view>;
// The start, success and error lines go to log_both. reply_message becomes the success reply.
// task_failure_line is logged when the task itself fails rather than the print.
struct ImageCommandTexts {
    OneText start;
    OneText success_line;
    OneText reply_message;
    OneText error_line;
    OneText task_failure_line;
};

CommandResult run_image_command(const CallArgs& args, const ImageCommandTexts& texts, Body body,
                                const RawTransport& send) {
    // Index 0 is the printer and index 1 the image text (base64 or URL), in the argument order
    // image_command declares.
    const std::string printer = args.text(0);
    const std::string input = args.text(1);
    log_both(fmt::format(texts.start, std::string_view(printer)));
    auto task =
        blocking_print_task([printer, input, body, send] { return body(printer, input, send); });
    auto outcome = task.wait();
    // The outcome has two levels: an outer error means the task failed to run; the inner Status is
    // the body's own result.
    if (!outcome) {
        log_both(fmt::format(texts.task_failure_line, std::string_view(outcome.error())));
        // The reply for a task failure has fixed wording and does not come from `texts`.
        return reply_failure(fmt::format("Image processing task failed: {}", outcome.error()));
    }
    // The print itself failed: its error text is both logged and returned as the reply.
    if (!*outcome) {
        log_both(fmt::format(texts.error_line, std::string_view(outcome->error())));
        return reply_failure(outcome->error());
    }
    log_both(fmt::format(texts.success_line, std::string_view(printer)));
    return reply_success(fmt::format(texts.reply_message, std::string_view(printer)));
}

CommandSpec image_command(std::string_view name, std::string_view image_key,
                          ImageCommandTexts texts, Body body, RawTransport send) {
    // This argument order sets the indices that run_image_command reads with args.text.
    return {name,
            {{"printerName", ArgKind::Text}, {image_key, ArgKind::Text}},
            RunMode::Task,
            [texts, body, send](const CallArgs& args, CommandContext&) {
                return run_image_command(args, texts, body, send);
            }};
}

// These wrappers adapt each print function to the plain function pointer type Body.
Status base64_body(const std::string& printer, const std::string& text, const RawTransport& send) {
    return print_base64_image_body(printer, text, send);
}
Status url_body(const std::string& printer, const std::string& url, const RawTransport& send) {
    return print_image_from_url_body(printer, url, send);
}
Status fast_body(const std::string& printer, const std::string& text, const RawTransport& send) {
    return print_image_to_80mm_fast_printer_body(printer, text, send);
}
}  // namespace

std::vector<CommandSpec> render_commands(const RawTransport& send) {
    std::vector<CommandSpec> rows;
    // print_image_to_thermal and print_image_to_thermal_printer run the same base64 body and
    // differ only in argument key and messages.
    rows.push_back(image_command("print_image_to_thermal", "pngBase64",
                                 {"Printing image to thermal printer: {}",
                                  "✅ Image printed successfully", "Image printed successfully",
                                  "❌ Image print failed: {}", "❌ Image processing task failed: {}"},
                                 base64_body, send));
    rows.push_back(image_command("print_image_to_thermal_printer", "base64Image",
                                 {"Printing base64 image to thermal printer: {}",
                                  "✅ Base64 image printed successfully to thermal printer: {}",
                                  "Image printed successfully to {}",
                                  "❌ Failed to print base64 image to thermal printer: {}",
                                  "❌ Base64 image processing task failed: {}"},
                                 base64_body, send));
    // The URL command's second argument is a URL, not image data; url_body fetches and prints it.
    rows.push_back(image_command("print_image_from_url", "imageUrl",
                                 {"Printing image from URL to thermal printer: {}",
                                  "✅ Image from URL printed successfully to thermal printer: {}",
                                  "Image from URL printed successfully to {}",
                                  "❌ Failed to print image from URL to thermal printer: {}",
                                  "❌ Image from URL processing task failed: {}"},
                                 url_body, send));
    // The 80mm command reads the same argument key as the base64 commands but prints through the
    // fast-printer body.
    rows.push_back(image_command("print_image_to_80mm_fast_printer", "base64Image",
                                 {"Printing base64 image to 80mm fast printer: {}",
                                  "✅ Base64 image printed successfully to 80mm fast printer: {}",
                                  "Image printed successfully to 80mm fast printer {}",
                                  "❌ Failed to print base64 image to 80mm fast printer: {}",
                                  "❌ Base64 image processing task failed: {}"},
                                 fast_body, send));
    // Rows come out in the order they were pushed.
    return rows;
}

}  // namespace kp
