/*
 * Helpers that change process-wide state in a constructor and put it back in the destructor, so a
 * test's change ends with its scope. StdoutCapture sends printed lines to a mutex-guarded list,
 * TempDir makes and removes a uniquely named folder, and ScopedEnv overrides one environment
 * variable and then restores it.
 */
#include "test_support.hpp"

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string_view>

#include "core/log.hpp"

namespace kp::test {

struct StdoutCapture::Shared {
    std::mutex mutex;
    std::vector<std::string> lines;
};

StdoutCapture::StdoutCapture() : shared_(std::make_shared<Shared>()) {
    // The lambda keeps its own copy of the shared pointer, so the list stays alive as long as the
    // sink holds the lambda.
    auto s = shared_;
    set_stdout_sink_for_tests([s](std::string_view line) {
        std::lock_guard lock(s->mutex);
        s->lines.emplace_back(line);
    });
}

StdoutCapture::~StdoutCapture() {
    set_stdout_sink_for_tests(nullptr);
}

std::vector<std::string> StdoutCapture::lines() const {
    std::lock_guard lock(shared_->mutex);
    // Returns a copy made under the lock, so callers can loop over it while other threads keep
    // adding lines.
    return shared_->lines;
}

bool StdoutCapture::contains(const std::string& line) const {
    for (const auto& l : lines())
        if (l == line) return true;
    return false;
}

TempDir::TempDir() {
    std::random_device rd;
    auto base = std::filesystem::temp_directory_path();
    for (;;) {
        path_ = base / ("kp-test-" + std::to_string(rd()));
        // create_directory returns false when the name already exists, so a clash draws another
        // random name.
        if (std::filesystem::create_directory(path_)) break;
    }
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload stops a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    // Records whether the variable existed at all, so the destructor can unset it instead of
    // setting it to an empty value.
    if (const char* v = std::getenv(name_.c_str())) old_ = v;
    if (value)
        ::setenv(name_.c_str(), value->c_str(), 1);
    else
        ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
    if (old_)
        ::setenv(name_.c_str(), old_->c_str(), 1);
    else
        ::unsetenv(name_.c_str());
}

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::filesystem::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
}

bool every_test_must_run() {
    const char* v = std::getenv("KP_EVERY_TEST_RUNS");
    return v && std::string_view(v) == "1";
}

}  // namespace kp::test
