/*
 * Builds the printer command table and the handlers behind it; each handler logs its start, runs a
 * printing or query function and wraps the outcome as a success or failure JSON reply. The drawer
 * and cut commands share run_pin_command, which takes a set of format strings and a body, runs the
 * body on a blocking print task, and tells a task that failed apart from a body that returned an
 * error. printer_commands binds argument positions to these handlers, with printerName as argument
 * 0 and pinValue as argument 1. Each row also states whether it runs inline or as a task.
 */
#include "printer/printer_commands.hpp"

#include <fmt/format.h>

#include "base/clock.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "platform/printers.hpp"
#include "printer/print_transport.hpp"
#include "printer/printer_queries.hpp"
#include "printer/test_documents.hpp"
#include "render/escpos.hpp"

namespace kp {

namespace {

// Each text takes the printer or the error; `start` takes the printer and the pin.
using OneText = fmt::format_string<std::string_view>;
// Log and reply wording of one pin command; the two instances below differ only in text, so cut
// and drawer share the same flow.
struct PinCommandTexts {
    fmt::format_string<std::string_view, std::string_view> start;
    OneText success_line;
    OneText success_message;
    // failure_line is for the body's own error; the task_failure pair is for the task itself
    // failing to produce a result.
    OneText failure_line;
    OneText task_failure_line;
    OneText task_failure_error;
};

constexpr PinCommandTexts kCutTexts = {
    "Cutting paper on printer: {} (pin: {})",
    "✅ Paper cut successfully on printer: {}",
    "Paper cut successfully on printer {}",
    "❌ Failed to cut paper on printer: {}",
    "❌ Paper cut task failed: {}",
    "Paper cut task failed: {}",
};

constexpr PinCommandTexts kDrawerTexts = {
    "Opening cash drawer on printer: {} (pin: {})",
    "✅ Cash drawer opened successfully on printer: {}",
    "Cash drawer opened successfully on printer {}",
    "❌ Failed to open cash drawer on printer: {}",
    "❌ Cash drawer task failed: {}",
    "Cash drawer task failed: {}",
};

// The outcome has two layers: outcome fails when the task delivered no result, and *outcome is the
// body's Status. A task error is reworded by the templates, while a body error goes to the reply
// unchanged. body, printer and pin are captured by value, so the task holds its own copies.
nlohmann::json run_pin_command(const PinCommandTexts& t, const std::string& printer, bool pin,
                               const PrinterPinBody& body) {
    log_both(fmt::format(t.start, std::string_view(printer), pin_label(pin)));
    auto task = blocking_print_task([body, printer, pin]() { return body(printer, pin); });
    auto outcome = task.wait();
    if (!outcome) {
        log_both(fmt::format(t.task_failure_line, std::string_view(outcome.error())));
        return reply_failure(fmt::format(t.task_failure_error, std::string_view(outcome.error())));
    }
    if (!*outcome) {
        log_both(fmt::format(t.failure_line, std::string_view(outcome->error())));
        return reply_failure(outcome->error());
    }
    log_both(fmt::format(t.success_line, std::string_view(printer)));
    return reply_success(fmt::format(t.success_message, std::string_view(printer)));
}

// Adapters from the transport's string_view parameters to the const std::string& signature of
// PrinterPinBody.
Status real_cut(const std::string& printer, bool pin) {
    return cut_paper_body(printer, pin);
}
Status real_drawer(const std::string& printer, bool pin) {
    return open_cash_drawer(printer, pin);
}

// An error becomes a rejection through fail rather than a success:false reply object; a value is
// moved out as the reply.
CommandResult json_or_reject(Result<nlohmann::json> r) {
    if (!r) return fail(r.error());
    return std::move(*r);
}

}  // namespace

nlohmann::json cut_paper_command(const std::string& printer, bool pin, const PrinterPinBody& body) {
    return run_pin_command(kCutTexts, printer, pin, body);
}

nlohmann::json open_drawer_command(const std::string& printer, bool pin,
                                   const PrinterPinBody& body) {
    return run_pin_command(kDrawerTexts, printer, pin, body);
}

// Uses the framed text transport, so failures bring the tagged advice texts into the reply.
nlohmann::json test_print_command(const std::string& printer) {
    log_both(fmt::format("Running test print on printer: {}", printer));
    std::string text = test_print_text(now_utc());
    auto printed = print_to_windows_printer(printer, text);
    if (!printed) {
        log_both(fmt::format("❌ Test print failed: {}", printed.error()));
        return reply_failure(printed.error());
    }
    log_both("✅ Test print completed successfully");
    return reply_success("Test print completed successfully");
}

// Sends the sample ticket through print_raw unchanged, unlike test_print, which frames its text.
nlohmann::json test_print_kot_command(const std::string& printer) {
    log_both(fmt::format("Running KOT test print on printer: {}", printer));
    auto printed = print_raw(printer, sample_kot_ticket());
    if (!printed) {
        log_both(fmt::format("❌ KOT test print failed: {}", printed.error()));
        return reply_failure(printed.error());
    }
    log_both("✅ KOT test print completed successfully");
    return reply_success("KOT test print completed successfully");
}

// Both a failed availability query and an unavailable printer reject the command instead of
// returning a failure reply; only a failed print becomes a failure reply.
CommandResult test_batched_print_command(const std::string& printer, const nlohmann::json& jobs) {
    log_both(fmt::format("🧪 Testing batched print on printer: {}", printer));
    auto available = check_printer_availability(printer);
    if (!available) return fail(available.error());
    if (!*available) return fail(fmt::format("Printer '{}' is not available", printer));

    std::vector<BatchTestJob> batch;
    batch.reserve(jobs.size());
    std::size_t number = 0;
    // Each array element becomes a job with a label numbered from 1 and the element serialised
    // compactly, e.g. [{"a":1},"x"] gives "Test job 1 content" with {"a":1} and "Test job 2
    // content" with "x" in quotes. Invalid UTF-8 in strings is replaced instead of throwing.
    for (const auto& element : jobs)
        batch.push_back(BatchTestJob{
            fmt::format("Test job {} content", ++number),
            element.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), "text"});
    auto printed = print_raw(printer, build_batch_text(batch));
    if (!printed) {
        log_both(fmt::format("❌ Batched print test failed: {}", printed.error()));
        return reply_failure(printed.error());
    }
    log_both("✅ Batched print test completed successfully!");
    // jobs_processed is the number of elements in jobs, e.g. 3 for a three-element array.
    return nlohmann::json{
        {"jobs_processed", batch.size()},
        {"message", fmt::format("Batched print test completed on printer {}", printer)},
        {"success", true}};
}

nlohmann::json test_printer_unicode_support_command(const std::string& printer) {
    log_both(fmt::format("Testing Unicode/UTF-8 support for printer: {}", printer));
    // Only the print can fail; the sample rows in the reply come from unicode_samples, whatever
    // the printer did with them.
    auto printed = print_raw(printer, unicode_test_document());
    if (!printed) return reply_failure(printed.error());
    nlohmann::json samples = nlohmann::json::array();
    for (const auto& row : unicode_samples()) samples.push_back(unicode_sample_to_json(row));
    return {{"message",
             "Unicode test printed. Please check the output to verify if characters printed "
             "correctly."},
            {"note",
             "Most thermal printers have limited Unicode support. They may only support specific "
             "code pages. If characters don't print correctly, the printer may need code page "
             "switching or may not support Unicode."},
            {"success", true},
            {"test_characters", samples}};
}

nlohmann::json get_printer_encoding_info_command(const std::string& printer) {
    log_both(fmt::format("Getting encoding info for printer: {}", printer));
    return encoding_info_reply(printer);
}

// Wraps the platform's error text in a message naming the printer; the command wrapper below logs
// its own start line before calling this.
Status clear_printer_jobs_body(std::string_view printer) {
    log_both(fmt::format("🧹 Clearing stuck print jobs for printer: {}", printer));
    auto cleared = platform::cancel_queue_jobs(printer);
    if (!cleared)
        return fail(fmt::format("Failed to clear print jobs for printer {}: {}", printer,
                                cleared.error().text));
    return {};
}

nlohmann::json clear_printer_jobs_command(const std::string& printer) {
    log_both(fmt::format("🧹 Clearing print jobs for printer: {}", printer));
    auto cleared = clear_printer_jobs_body(printer);
    if (!cleared) return reply_failure(cleared.error());
    return reply_success(fmt::format("Successfully cleared print jobs for printer {}", printer));
}

// by_name adapts a handler that needs only the printer name, reading argument 0 as text; rows
// needing more arguments spell out their own lambdas. The ArgSpec order in each row is the order
// that a.text, a.boolean and a.json index into.
std::vector<CommandSpec> printer_commands() {
    const ArgSpec printer{"printerName", ArgKind::Text};
    const ArgSpec pin{"pinValue", ArgKind::Boolean};
    auto by_name = [](nlohmann::json (*fn)(const std::string&)) {
        return [fn](const CallArgs& a, CommandContext&) -> CommandResult { return fn(a.text(0)); };
    };
    return {
        {"cut_paper",
         {printer, pin},
         RunMode::Task,
         [](const CallArgs& a, CommandContext&) -> CommandResult {
             return cut_paper_command(a.text(0), a.boolean(1), real_cut);
         }},
        {"test_print", {printer}, RunMode::Task, by_name(test_print_command)},
        {"open_drawer",
         {printer, pin},
         RunMode::Task,
         [](const CallArgs& a, CommandContext&) -> CommandResult {
             return open_drawer_command(a.text(0), a.boolean(1), real_drawer);
         }},
        {"list_printers",
         {},
         RunMode::Inline,
         [](const CallArgs&, CommandContext&) -> CommandResult {
             // A failed listing rejects the call; a success returns the names as a JSON array.
             auto names = list_printers();
             if (!names) return fail(names.error());
             return nlohmann::json(*names);
         }},
        {"test_print_kot", {printer}, RunMode::Task, by_name(test_print_kot_command)},
        {"test_batched_print",
         {printer, {"jobs", ArgKind::JsonArray}},
         RunMode::Task,
         [](const CallArgs& a, CommandContext&) {
             return test_batched_print_command(a.text(0), a.json(1));
         }},
        {"clear_printer_jobs", {printer}, RunMode::Task, by_name(clear_printer_jobs_command)},
        {"check_printer_sharing",
         {printer},
         RunMode::Inline,
         [](const CallArgs& a, CommandContext&) {
             return json_or_reject(check_printer_sharing(a.text(0)));
         }},
        {"get_printer_encoding_info",
         {printer},
         RunMode::Task,
         by_name(get_printer_encoding_info_command)},
        {"check_printer_availability",
         {printer},
         RunMode::Inline,
         [](const CallArgs& a, CommandContext&) -> CommandResult {
             // Returns a bare JSON boolean rather than a reply object; only a failed query
             // rejects.
             auto available = check_printer_availability(a.text(0));
             if (!available) return fail(available.error());
             return nlohmann::json(*available);
         }},
        {"test_printer_unicode_support",
         {printer},
         RunMode::Task,
         by_name(test_printer_unicode_support_command)},
        {"get_printer_troubleshooting_info",
         {printer},
         RunMode::Inline,
         [](const CallArgs& a, CommandContext&) {
             return json_or_reject(get_printer_troubleshooting_info(a.text(0)));
         }},
    };
}

}  // namespace kp
