/*
 * Builds the Exec value of a login desktop entry from an argument vector, and chooses which
 * program path that entry should start. desktop_exec_value quotes and escapes in two layers: first
 * for the Exec field's own quoting rules, then for the string escapes of the entry file.
 * login_program tries the running path, then that path without its " (deleted)" ending, then the
 * installed path, using a test supplied by the caller, so it makes no system calls itself.
 */
#include "platform/linux/desktop_entry.hpp"

#include <fmt/format.h>
#include <string_view>

namespace kp::platform::xdg {

namespace {
// Any of these characters forces the argument into double quotes.
constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
}

Result<std::string> desktop_exec_value(const std::vector<std::string>& argv) {
    if (argv.empty() || argv.front().empty()) return fail("no executable for the login entry");
    std::string out;
    for (std::size_t i = 0; i < argv.size(); ++i) {
        const std::string& arg = argv[i];
        std::string quoted;
        // The program is always quoted. An empty argument is quoted too, so it survives as ""
        // instead of vanishing.
        bool needs_quotes = i == 0 || arg.empty();
        for (unsigned char c : arg) {
            if (c < 0x20 || c == 0x7f)
                return fail(fmt::format("the login entry cannot carry the argument {}", arg));
            if (kReserved.find(static_cast<char>(c)) != std::string_view::npos) needs_quotes = true;
        }
        for (char c : arg) {
            // Inside quotes these four take a backslash; '%' is doubled for the field codes.
            if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
            if (c == '%') quoted += '%';
            quoted += c;
        }
        if (needs_quotes) quoted = "\"" + quoted + "\"";
        if (i > 0) out += ' ';
        out += quoted;
    }
    // The value is itself a desktop-entry string, where a backslash is written twice.
    std::string escaped;
    // Example: the argument a\b becomes "a\\b" in the first pass and "a\\\\b" in the text of the
    // entry.
    for (char c : out) {
        if (c == '\\') escaped += '\\';
        escaped += c;
    }
    return escaped;
}

Result<std::string> login_program(std::string_view running, std::string_view installed,
                                  const std::function<bool(const std::string&)>& is_program) {
    constexpr std::string_view deleted = " (deleted)";
    // Example: running "/opt/x (deleted)" fails the first test, then "/opt/x" is used if a program
    // is there now, else the installed path.
    if (is_program(std::string(running))) return std::string(running);
    std::string_view was = running;
    if (was.ends_with(deleted)) was.remove_suffix(deleted.size());
    if (was != running && is_program(std::string(was))) return std::string(was);
    if (is_program(std::string(installed))) return std::string(installed);
    return fail(fmt::format(
        "the running program {} is gone and no program is installed at {}; start the agent "
        "from where it is now and press Enable Autostart again",
        was, installed));
}

}  // namespace kp::platform::xdg
