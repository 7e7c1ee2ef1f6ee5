/*
 * Implements the elastic thread pools, the route to the main thread and task numbering. Each pool
 * shares its State through a shared_ptr with detached workers, so workers keep it alive after the
 * pool object is gone. Threads start lazily on submit, never before, and the ones above
 * min_threads leave after 30 seconds without work. post_to_main forwards work to the installed
 * poster, or runs it on the calling thread when none is installed.
 */
#include "core/runtime.hpp"

#include <atomic>
#include <deque>
#include <thread>

namespace kp {

struct ElasticPool::State {
    std::mutex mutex;
    std::condition_variable work_cv;
    std::deque<std::function<void()>> queue;
    std::size_t threads = 0;
    std::size_t idle = 0;
    std::size_t min_threads = 0;
    std::size_t max_threads = 0;
    bool stopping = false;
};

namespace {
constexpr auto kIdleExit = std::chrono::seconds(30);

void worker_loop(std::shared_ptr<ElasticPool::State> s) {
    std::unique_lock lock(s->mutex);
    for (;;) {
        if (s->queue.empty()) {
            if (s->stopping) break;
            // Idle counts the waiting workers, which lets submit decide whether a wakeup is enough
            // or a new thread is needed.
            ++s->idle;
            bool woke = s->work_cv.wait_for(lock, kIdleExit,
                                            [&] { return !s->queue.empty() || s->stopping; });
            --s->idle;
            // A false result means the 30-second wait ran out with an empty queue; only threads
            // above the minimum leave, so a pool keeps its lazily created base threads.
            if (!woke && s->threads > s->min_threads) break;
            continue;
        }
        auto work = std::move(s->queue.front());
        s->queue.pop_front();
        // The lock is released while work runs, so submit and other workers are never blocked by a
        // task.
        lock.unlock();
        work();
        lock.lock();
    }
    --s->threads;
}
}  // namespace

ElasticPool::ElasticPool(std::size_t min_threads, std::size_t max_threads)
    : state_(std::make_shared<State>()) {
    state_->min_threads = min_threads;
    // A maximum of 0 becomes 1, so submitted work always gets a thread.
    state_->max_threads = max_threads < 1 ? 1 : max_threads;
}

ElasticPool::~ElasticPool() {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    // Nothing is joined: workers finish the queued work and then leave.
    state_->work_cv.notify_all();
    // Workers hold the state themselves and leave once the queue is empty.
}

void ElasticPool::submit(std::function<void()> work) {
    std::lock_guard lock(state_->mutex);
    state_->queue.push_back(std::move(work));
    // A new thread starts only when the queue holds more items than there are idle workers and the
    // pool is below max_threads. For example, with 1 idle worker and a queue of 1, a notify
    // suffices.
    if (state_->idle >= state_->queue.size() || state_->threads >= state_->max_threads) {
        state_->work_cv.notify_one();
        return;
    }
    ++state_->threads;
    std::thread(worker_loop, state_).detach();
}

std::size_t ElasticPool::thread_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->threads;
}

ElasticPool& task_pool() {
    // Never destroyed: tasks may still reply while the process exits.
    static auto* pool = new ElasticPool(4, 256);
    return *pool;
}

ElasticPool& blocking_pool() {
    static auto* pool = new ElasticPool(0, 64);
    return *pool;
}

namespace {
std::mutex poster_mutex;
std::function<void(std::function<void()>)> main_poster;
std::atomic<std::uint64_t> task_ids{1};
}  // namespace

void post_to_main(std::function<void()> work) {
    std::function<void(std::function<void()>)> poster;
    {
        std::lock_guard lock(poster_mutex);
        // The poster is copied under the lock and called outside it, so the lock is not held while
        // work is posted or run.
        poster = main_poster;
    }
    if (poster) {
        poster(std::move(work));
    } else {
        work();
    }
}

void set_main_thread_poster(std::function<void(std::function<void()>)> poster) {
    std::lock_guard lock(poster_mutex);
    main_poster = std::move(poster);
}

std::uint64_t next_task_id() {
    // The counter starts at 1 and fetch_add returns the old value, so the first id is 1.
    return task_ids.fetch_add(1);
}

std::string task_panic_text(std::uint64_t id, std::string_view what) {
    std::string quoted = "\"";
    for (char c : what) {
        // Only double quotes and backslashes are escaped; control characters pass through
        // unchanged.
        if (c == '"' || c == '\\') quoted.push_back('\\');
        quoted.push_back(c);
    }
    quoted.push_back('"');
    return fmt::format("task {} panicked with message {}", id, quoted);
}

}  // namespace kp
