#pragma once
// What the agent tells a person about a printer, in the terms of this platform's own spooler:
// the advice of a refused print, the sharing check's steps, the troubleshooting report's steps
// and the framed text print's log lines. Each advice text has one shape on every platform: a
// title line, a blank line, what it means, a blank line, "TO FIX THIS:" with numbered steps, a
// blank line and the name it is about.
//
// The Windows layer prints through the printer's share "\\localhost\<printer>" with
// `copy /b "<file>" "\\localhost\<printer>"`: it logs "Running command: copy /b ..." and
// "✅ Windows print completed successfully", a copy that cannot run is "Failed to execute copy
// command: <why>", and its advice goes through 'Control Panel' > 'Devices and Printers' >
// 'Printer properties': the 'Sharing' tab for "PRINTER SHARING ERROR: The network name cannot be
// found." (share the printer under its own name), the 'Security' tab for "PRINTER ACCESS ERROR:
// Access is denied." ('Everyone' gets 'Print' permissions), and a share name without spaces for
// "PRINTER PATH ERROR: The specified path is invalid.".
#include <string>
#include <string_view>
#include <vector>

namespace kp::platform {

// The advice after SHARING_ERROR: the spooler has no printer of that name.
std::string sharing_advice(std::string_view printer);
// The advice after ACCESS_ERROR: the printer refuses jobs or this user.
std::string access_advice(std::string_view printer);
// The advice after PATH_ERROR: the name cannot name a printer here.
std::string path_advice(std::string_view printer);

// The sharing check's steps for a printer that is not shared.
std::vector<std::string> sharing_steps(std::string_view printer);
// The troubleshooting report's solution for a printer that is not shared, and its steps.
std::string sharing_solution(std::string_view printer);
std::vector<std::string> troubleshooting_steps(std::string_view printer);

// The framed text print's log lines: the file going to the printer, and its success.
std::string text_print_line(std::string_view file, std::string_view printer);
std::string text_print_done_line();
// Its line when the spooler has the whole document and the caller follows the job itself (the
// print is not done yet: the printer may be off).
std::string text_print_handed_line();
// The error of a print whose spooler cannot be reached at all.
std::string spooler_unreachable_error(std::string_view why);

}  // namespace kp::platform
