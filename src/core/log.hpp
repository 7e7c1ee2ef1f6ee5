#pragma once
// The in-memory log (the newest 200 lines) and the one standard-output sink.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kp {

inline constexpr std::size_t kLogCapacity = 200;
// No logged line or printed text is longer (outside input such as a job payload can be huge).
inline constexpr std::size_t kMaxLogLineBytes = 64 * 1024;

// The text when it fits; else its start, cut at a character boundary, and a note of how many
// bytes were left out, together at most kMaxLogLineBytes.
std::string cut_for_log(std::string_view text);

// Appends "[<UTC RFC 3339>] <message>"; never fails, never prints.
void add_log(std::string_view message);

// A copy of the lines, oldest first (empty when the buffer is broken).
std::vector<std::string> latest_log_lines();

// Writes the text and a newline to standard output (or the test sink). Never fails.
void print_line(std::string_view text);

// The usual pair: printed with a newline and logged without it.
void log_both(std::string_view text);

// Tests: route printed lines somewhere else (nullptr restores stdout), empty the log,
// and mark the buffer broken as a failed holder would.
void set_stdout_sink_for_tests(std::function<void(std::string_view)> sink);
void clear_log_for_tests();
void break_log_for_tests(bool broken);

}  // namespace kp
