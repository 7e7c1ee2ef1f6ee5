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

void add_log(std::string_view message) {
    std::string line = "[" + rfc3339_utc(now_utc()) + "] ";
    line.append(message);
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
    std::lock_guard lock(sink_mutex);
    if (stdout_sink) {
        stdout_sink(text);
        return;
    }
    std::string line(text);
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
