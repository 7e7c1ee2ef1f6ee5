// Threads with an explicit stack size (std::thread cannot set one).
#include <pthread.h>

#include <fmt/format.h>
#include <cstring>
#include <exception>

#include "platform/thread.hpp"

namespace kp::platform {

namespace {
// arg points at the caller's std::function. It stays valid because run_on_thread_with_stack joins
// before returning.
void* thread_entry(void* arg) {
    auto* body = static_cast<const std::function<void()>*>(arg);
    (*body)();
    return nullptr;
}
}  // namespace

Status run_on_thread_with_stack(std::size_t stack_bytes, std::string_view size_text,
                                const std::function<void()>& body) {
    pthread_attr_t attr;
    // Each step runs only if the one before succeeded, so rc holds the first pthread error.
    int rc = pthread_attr_init(&attr);
    if (rc == 0) rc = pthread_attr_setstacksize(&attr, stack_bytes);
    pthread_t thread{};
    if (rc == 0)
        rc = pthread_create(&thread, &attr, thread_entry,
                            const_cast<void*>(static_cast<const void*>(&body)));
    // The attributes are destroyed whatever happened; a thread already created is not affected.
    pthread_attr_destroy(&attr);
    // rc is a pthread error number, not errno, so it is what strerror gets.
    if (rc != 0)
        return fail(
            fmt::format("unable to create thread with {} stack: {}", size_text, std::strerror(rc)));
    // Blocking here keeps body alive for the whole run of the thread.
    pthread_join(thread, nullptr);
    return {};
}

}  // namespace kp::platform
