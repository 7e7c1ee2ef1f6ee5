#pragma once
// A short-lived thread with a stack of a given size, joined before the call returns.
#include <cstddef>
#include <functional>

#include "base/result.hpp"

namespace kp::platform {

// Runs body on a new thread with the stack size and waits for it. Fails with
// "unable to create thread with {size}: {reason}" when the thread cannot be started.
Status run_on_thread_with_stack(std::size_t stack_bytes, std::string_view size_text,
                                const std::function<void()>& body);

}  // namespace kp::platform
