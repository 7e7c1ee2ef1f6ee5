// The advice texts of the CUPS build. The agent submits each ticket to the queue itself, so
// what there is to fix is the queue: missing, stopped, not accepting, or a name CUPS cannot take.
#include <fmt/format.h>

#include "platform/print_advice.hpp"
#include "platform/printers.hpp"

namespace kp::platform {

namespace {

// CUPS's web interface on this machine, shown to the user in advice texts.
constexpr std::string_view kCupsPage = "http://localhost:631";

// Separates the lines with newlines and puts none after the last, so an empty entry becomes a
// blank line: {"a","","b"} gives "a\n\nb".
std::string join_lines(std::initializer_list<std::string> lines) {
    std::string out;
    bool first = true;
    for (const auto& l : lines) {
        if (!first) out.push_back('\n');
        out.append(l);
        first = false;
    }
    return out;
}

// The name with every byte a queue name cannot hold left out.
std::string usable_part(std::string_view name) {
    // Each byte is checked on its own, so bytes of 0x80 and above pass. For example, "Office
    // Printer #2" becomes "OfficePrinter2".
    std::string out;
    for (char c : name)
        if (is_usable_queue_name(std::string_view(&c, 1))) out.push_back(c);
    // Falls back to "Printer" when nothing is left, and cuts to 127 bytes, the longest name
    // is_usable_queue_name accepts.
    return out.empty() ? "Printer" : out.substr(0, 127);
}

}  // namespace

// For a queue CUPS does not know. The same name p goes into the lpadmin command, so the added
// queue matches the one looked for.
std::string sharing_advice(std::string_view p) {
    return join_lines({
        "PRINTER QUEUE ERROR: The print queue cannot be found.",
        "",
        fmt::format("This means CUPS has no print queue named '{}'.", p),
        "",
        "TO FIX THIS:",
        "1. List the print queues with 'lpstat -p'",
        "2. Find the printer's device URI with 'lpinfo -v' (as root), for example "
        "socket://192.0.2.10:9100",
        fmt::format("3. Add the queue as root: lpadmin -p '{}' -E -v <device URI>", p),
        fmt::format("4. Or add it on CUPS's own page, {} (Administration > Add Printer)",
                    kCupsPage),
        fmt::format("5. Make sure the queue name matches: '{}'", p),
        "6. Press Refresh Printers and pick the queue again",
        "",
        fmt::format("Queue looked for: {}", p),
    });
}

// One text covers a stopped queue, a queue not accepting jobs, and a user who may not print,
// because each steps it through in order.
std::string access_advice(std::string_view p) {
    return join_lines({
        "PRINTER ACCESS ERROR: The print queue refuses jobs.",
        "",
        fmt::format("This means the CUPS queue '{}' is stopped, does not accept jobs, or does not "
                    "let this user print.",
                    p),
        "",
        "TO FIX THIS:",
        fmt::format("1. Look at the queue: lpstat -p '{}' -a '{}' (it says 'disabled' or 'not "
                    "accepting requests')",
                    p, p),
        fmt::format("2. Start it, as root: cupsenable '{}'", p),
        fmt::format("3. Let it accept jobs, as root: cupsaccept '{}'", p),
        fmt::format("4. Or on CUPS's own page, {}: the printer's Resume Printer and Accept Jobs",
                    kCupsPage),
        fmt::format("5. If it still refuses, let every user print to it, as root: lpadmin -p "
                    "'{}' -u allow:all",
                    p),
        "",
        fmt::format("Queue: {}", p),
    });
}

// For a name is_usable_queue_name rejects; the lpadmin command uses the usable_part name, since p
// itself cannot be a queue.
std::string path_advice(std::string_view p) {
    const std::string recommended = usable_part(p);
    return join_lines({
        "PRINTER PATH ERROR: The printer name cannot name a print queue.",
        "",
        fmt::format("This means the printer name '{}' contains characters a CUPS queue name "
                    "cannot hold.",
                    p),
        "",
        "TO FIX THIS:",
        "1. A queue name is 1 to 127 bytes without spaces, control characters, quotes, /, \\, ? "
        "or #",
        fmt::format("2. Add the queue under a simple name, as root: lpadmin -p '{}' -E -v "
                    "<device URI>",
                    recommended),
        "3. Press Refresh Printers and pick that queue for the printer",
        "",
        fmt::format("Printer name: {}", p),
        fmt::format("Recommended queue name: {}", recommended),
    });
}

// Step 1 says the agent needs no sharing, and the rest applies only to sharing with other
// computers.
std::vector<std::string> sharing_steps(std::string_view p) {
    return {
        "1. The agent prints to the CUPS queue on this computer itself: it does not need the "
        "queue shared",
        fmt::format("2. To share it with other computers all the same, as root: lpadmin -p '{}' "
                    "-o printer-is-shared=true",
                    p),
        "3. And let CUPS share its queues, as root: cupsctl --share-printers",
    };
}

// The one-line form of sharing_steps.
std::string sharing_solution(std::string_view p) {
    return fmt::format(
        "Sharing is only for other computers (the agent prints to the queue itself): lpadmin -p "
        "'{}' -o printer-is-shared=true",
        p);
}

// A general checklist covering missing, stopped and rejecting queues, then the printer itself and
// CUPS's error log.
std::vector<std::string> troubleshooting_steps(std::string_view p) {
    return {
        fmt::format("1. Look at the queue: lpstat -p '{}' -a '{}'", p, p),
        fmt::format("2. Add a missing queue as root: lpadmin -p '{}' -E -v <device URI> (the "
                    "URIs: lpinfo -v)",
                    p),
        fmt::format("3. Start a stopped queue, as root: cupsenable '{}'", p),
        fmt::format("4. Let a queue that rejects jobs accept them, as root: cupsaccept '{}'", p),
        "5. Make sure the printer is connected and turned on",
        fmt::format("6. Look at CUPS's own page, {}, and its error log, /var/log/cups/error_log",
                    kCupsPage),
    };
}

// The file and queue are quoted as given, without escaping.
std::string text_print_line(std::string_view file, std::string_view printer) {
    return fmt::format("Submitting \"{}\" raw to the CUPS queue \"{}\"", file, printer);
}

std::string text_print_done_line() {
    // Reports completion, unlike text_print_handed_line.
    return "✅ CUPS print completed successfully";
}

std::string text_print_handed_line() {
    // The job was accepted by the spooler but is not yet known to have reached the printer.
    return "📨 CUPS has the ticket; it is done once the printer has taken it";
}

std::string spooler_unreachable_error(std::string_view why) {
    // The reason text from the caller is appended as is.
    return fmt::format("Failed to reach the print spooler: {}", why);
}

}  // namespace kp::platform
