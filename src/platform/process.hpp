#pragma once
// Child processes started from an argument vector (never through a shell) and waited for.
#include <string>
#include <vector>

#include "base/result.hpp"

namespace kp::platform {

enum class ChildOutput {
    Capture,  // standard output and error are collected
    Discard,  // they go nowhere, so a process the child leaves running cannot hold the caller
};

struct ProcessResult {
    int exit_code = -1;  // -1 when the child ended by a signal
    std::string out;
    std::string err;
};

// Runs `program` (looked up on PATH) with `args` as its arguments, each passed as one
// argument, and waits for it to exit. Fails with the system's text when it cannot be started.
Result<ProcessResult> run_process(const std::string& program, const std::vector<std::string>& args,
                                  ChildOutput output = ChildOutput::Capture);

}  // namespace kp::platform
