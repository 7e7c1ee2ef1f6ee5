#pragma once
// Helpers shared by the suites: captured standard output, scratch folders, env overrides.
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kp::test {

// Collects every printed line while alive.
class StdoutCapture {
  public:
    StdoutCapture();
    ~StdoutCapture();
    std::vector<std::string> lines() const;
    bool contains(const std::string& line) const;

  private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

// A fresh folder under the system temp folder, removed with its content.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    const std::filesystem::path& path() const { return path_; }
    std::string str() const { return path_.string(); }

  private:
    std::filesystem::path path_;
};

// Sets (or unsets, with nullopt) an environment variable for the scope.
class ScopedEnv {
  public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();

  private:
    std::string name_;
    std::optional<std::string> old_;
};

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::string& bytes);

// scripts/test installs every tool the tests use and starts every service they need, and says
// so with KP_EVERY_TEST_RUNS=1: there a test that finds one missing fails instead of skipping.
bool every_test_must_run();

}  // namespace kp::test

// Skips the test for what it lacks (a tool set-up installs, a test service), or fails it where
// every test must run. Needs <gtest/gtest.h>.
#define KP_SKIP_OR_FAIL(why)                                  \
    do {                                                      \
        if (::kp::test::every_test_must_run()) FAIL() << why; \
        GTEST_SKIP() << why;                                  \
    } while (0)
