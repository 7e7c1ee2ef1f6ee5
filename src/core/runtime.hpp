#pragma once
// The async runtime: a task pool for task commands, a growing blocking pool for print
// bodies, and the route back to the main thread.
#include <fmt/format.h>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/result.hpp"

namespace kp {

// A pool that starts a new thread whenever work arrives and no thread is idle, up to
// max_threads; threads above min_threads leave after a while without work.
class ElasticPool {
  public:
    ElasticPool(std::size_t min_threads, std::size_t max_threads);
    ~ElasticPool();
    ElasticPool(const ElasticPool&) = delete;
    ElasticPool& operator=(const ElasticPool&) = delete;

    void submit(std::function<void()> work);
    std::size_t thread_count() const;

    struct State;

  private:
    std::shared_ptr<State> state_;
};

// Task commands and the poll run here (at least 4 threads).
ElasticPool& task_pool();
// Blocking print bodies run here (grows on demand, bounded).
ElasticPool& blocking_pool();

// Runs work on the main thread; replies to the page and shell calls go through it.
void post_to_main(std::function<void()> work);
// The shell installs its poster; without one, work runs on the calling thread.
void set_main_thread_poster(std::function<void(std::function<void()>)> poster);

// Runs fn on the task pool.
inline void spawn_task(std::function<void()> fn) {
    task_pool().submit(std::move(fn));
}

// The waiting side of a blocking body. The body runs once, to its end, whether or not
// anybody still waits; its result is then kept or dropped. The outer error is the runtime's
// own account of a body that ended abnormally.
template <class T>
class BlockingTask {
  public:
    using Outcome = Result<T>;

    // Waits without limit.
    Outcome wait() const {
        std::unique_lock lock(state_->mutex);
        state_->done_cv.wait(lock, [&] { return state_->outcome.has_value(); });
        return *state_->outcome;
    }

    std::uint64_t id() const { return state_->id; }

  private:
    struct State {
        std::mutex mutex;
        std::condition_variable done_cv;
        std::optional<Outcome> outcome;
        std::uint64_t id = 0;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();

    template <class F>
    friend auto blocking_print_task(F body) -> BlockingTask<decltype(body())>;
};

std::uint64_t next_task_id();

// "task 7 panicked with message \"...\"": how a body that threw is reported.
std::string task_panic_text(std::uint64_t id, std::string_view what);

// Hands a body (owning copies of its inputs) to the blocking pool.
template <class F>
auto blocking_print_task(F body) -> BlockingTask<decltype(body())> {
    using T = decltype(body());
    BlockingTask<T> handle;
    auto state = handle.state_;
    state->id = next_task_id();
    blocking_pool().submit([state, body = std::move(body)]() mutable {
        typename BlockingTask<T>::Outcome outcome = fail("");
        try {
            outcome = body();
        } catch (const std::exception& e) {
            outcome = fail(task_panic_text(state->id, e.what()));
        } catch (...) {
            outcome = fail(fmt::format("task {} panicked", state->id));
        }
        {
            std::lock_guard lock(state->mutex);
            state->outcome = std::move(outcome);
        }
        state->done_cv.notify_all();
    });
    return handle;
}

}  // namespace kp
