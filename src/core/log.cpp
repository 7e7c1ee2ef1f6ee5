/*
 * Keeps a bounded in-memory log and prints lines to standard output or to a test sink. add_log
 * stamps each message with UTC time, cuts it to kMaxLogLineBytes and appends it under the buffer's
 * mutex, dropping the oldest line once there are more than kLogCapacity. A broken buffer silently
 * ignores appends and reads as empty. print_line is guarded by its own mutex, and log_both calls
 * print_line and then add_log, taking the two locks one after the other.
 */
#include "core/log.hpp"

#include <deque>
#include <mutex>

#include "base/clock.hpp"
#include "platform/files.hpp"

namespace kp {

namespace {
struct LogBuffer {
    std::mutex mutex;
    std::deque<std::string> lines;
    bool broken = false;
};

LogBuffer& buffer() {
    static LogBuffer b;
    return b;
}

std::mutex sink_mutex;
std::function<void(std::string_view)> stdout_sink;
}  // namespace

std::string cut_for_log(std::string_view text) {
    if (text.size() <= kMaxLogLineBytes) return std::string(text);
    // The note's length depends on the count it shows; 20 digits hold any size.
    constexpr std::string_view kNoteHead = "… (";
    constexpr std::string_view kNoteTail = " bytes left out)";
    // The budget is 65536 − 5 (the ellipsis is 3 bytes, then " (") − 16 (the tail) − 20 digits =
    // 65495 bytes of text, so the note always fits.
    std::size_t keep = kMaxLogLineBytes - kNoteHead.size() - kNoteTail.size() - 20;
    // Never split a UTF-8 sequence: step back over continuation bytes.
    while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
    std::string out(text.substr(0, keep));
    out += kNoteHead;
    out += std::to_string(text.size() - keep);
    out += kNoteTail;
    return out;
}

void add_log(std::string_view message) {
    std::string line = "[" + rfc3339_utc(now_utc()) + "] ";
    line.append(message);
    // The cut applies to the whole line, timestamp included, so the stamp never pushes a line over
    // the limit.
    if (line.size() > kMaxLogLineBytes) line = cut_for_log(line);
    auto& b = buffer();
    std::lock_guard lock(b.mutex);
    if (b.broken) return;
    b.lines.push_back(std::move(line));
    if (b.lines.size() > kLogCapacity) b.lines.pop_front();
}

std::vector<std::string> latest_log_lines() {
    auto& b = buffer();
    std::lock_guard lock(b.mutex);
    if (b.broken) return {};
    return {b.lines.begin(), b.lines.end()};
}

void print_line(std::string_view text) {
    std::string line = cut_for_log(text);
    std::lock_guard lock(sink_mutex);
    if (stdout_sink) {
        stdout_sink(line);
        return;
    }
    // The newline is appended after the cut; a test sink gets the line without it.
    line.push_back('\n');
    platform::write_stdout(line);
}

void log_both(std::string_view text) {
    print_line(text);
    add_log(text);
}

void set_stdout_sink_for_tests(std::function<void(std::string_view)> sink) {
    std::lock_guard lock(sink_mutex);
    stdout_sink = std::move(sink);
}

void clear_log_for_tests() {
    auto& b = buffer();
    std::lock_guard lock(b.mutex);
    b.lines.clear();
}

void break_log_for_tests(bool broken) {
    auto& b = buffer();
    std::lock_guard lock(b.mutex);
    b.broken = broken;
}

}  // namespace kp
