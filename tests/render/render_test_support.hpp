#pragma once
// Helpers of the render suites: a transport that records what it is given, fixture files, and
// a comparison of ESC/POS streams that prints both disassemblies on a mismatch.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "escpos_notation.hpp"
#include "render/raw_transport_seam.hpp"
#include "test_support.hpp"

namespace kp::test {

struct RecordedPrint {
    std::string printer;
    std::string bytes;
};

// Answers each send with the next scripted outcome (success once the script is used up).
class RecordingTransport {
  public:
    explicit RecordingTransport(std::vector<Status> script = {}) : script_(std::move(script)) {}

    RawTransport transport() {
        return [this](const std::string& printer, std::string_view bytes) -> Status {
            std::lock_guard lock(mutex_);
            prints_.push_back({printer, std::string(bytes)});
            if (next_ < script_.size()) return script_[next_++];
            return {};
        };
    }
    std::vector<RecordedPrint> prints() const {
        std::lock_guard lock(mutex_);
        return prints_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<Status> script_;
    std::size_t next_ = 0;
    std::vector<RecordedPrint> prints_;
};

inline std::string fixture(const std::string& relative) {
    return read_file(std::string(KP_TEST_FIXTURES) + "/" + relative);
}

inline ::testing::AssertionResult same_escpos(const std::string& expected,
                                              const std::string& actual) {
    std::string diff = escpos_difference(expected, actual);
    if (diff.empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "ESC/POS streams differ\n" << diff;
}

}  // namespace kp::test
