#pragma once
// The async runtime: worker threads run short tasks; a growing pool of blocking threads runs jobs
// that may wait without limit (deliveries), so a worker is never held up by one.
#include "base/page_bounds.hpp"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace quorel::shell {

struct JoinError {
    std::uint64_t task_id = 0;
    // Set when the job was refused at once because this many jobs were already waiting for a
    // thread; unset when it was cancelled before it started.
    std::optional<std::size_t> refused_with_waiting;
    // "task <id> was cancelled", or "task <id> was refused: <n> jobs are waiting"
    std::string to_string() const;
};

class AsyncRuntime;

namespace detail {

// Shared between a blocking job, its handle and its continuation.
template <class T>
struct JobState {
    using Outcome = std::expected<T, JoinError>;
    using Continuation = std::move_only_function<void(Outcome)>;

    std::uint64_t id = 0;
    std::mutex lock;
    std::condition_variable done;
    std::optional<Outcome> outcome;
    Continuation continuation;  // run once, as a task, when the outcome is known
    AsyncRuntime* runtime = nullptr;

    void finish(Outcome result);
};

}  // namespace detail

// The handle of one blocking job. join() waits without limit; then() hands the outcome to a
// task on a worker instead, so nothing waits. Dropping the handle detaches the job.
template <class T>
class JoinHandle {
public:
    using Outcome = std::expected<T, JoinError>;

    std::uint64_t id() const { return state_->id; }

    // Waits for the job; a job cancelled before it started, or refused, gives JoinError.
    Outcome join() {
        std::unique_lock guard(state_->lock);
        state_->done.wait(guard, [&] { return state_->outcome.has_value(); });
        return std::move(*state_->outcome);
    }

    // Runs `next` with the outcome as a task on the runtime's workers (inline when the runtime
    // has shut down). Use either join() or then(), once.
    void then(std::move_only_function<void(Outcome)> next);

private:
    friend class AsyncRuntime;
    explicit JoinHandle(std::shared_ptr<detail::JobState<T>> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::JobState<T>> state_;
};

class AsyncRuntime {
public:
    // Workers default to the machine's hardware threads; the blocking pool grows on demand up
    // to `max_blocking` threads and lets idle threads go after a while. Pages start blocking
    // jobs, so at most `max_waiting` of them wait for a thread; a job past that is refused.
    explicit AsyncRuntime(std::size_t workers = 0, std::size_t max_blocking = 512,
                          std::size_t max_waiting = bounds::max_waiting_blocking_jobs);
    ~AsyncRuntime();  // shuts down and joins every thread
    AsyncRuntime(const AsyncRuntime&) = delete;
    AsyncRuntime& operator=(const AsyncRuntime&) = delete;

    // The process-wide runtime, created on first use and never torn down: a delivery still
    // running at exit must not hold the process open.
    static AsyncRuntime& shared();

    // Runs the task on a worker; nobody waits. After shutdown the task is dropped unrun
    // (its captures are destroyed, so a captured Reply rejects).
    void spawn(std::move_only_function<void()> task);

    template <class T>
    JoinHandle<T> spawn_blocking(std::move_only_function<T()> job);

    // Cancels blocking jobs that have not started, drops queued tasks, and stops the workers
    // once their current task is done. Jobs already running finish on their own threads.
    void shutdown();

    std::size_t worker_count() const { return worker_count_; }

    // A job number of this runtime's series, for a job refused before it reached the runtime.
    std::uint64_t new_job_id() { return next_id(); }

private:
    template <class T>
    friend struct detail::JobState;
    template <class T>
    friend class JoinHandle;

    struct BlockingJob {
        std::move_only_function<void()> run;           // runs the job and finishes its state
        std::move_only_function<void(JoinError)> fail;  // finishes its state with the error
    };

    std::uint64_t next_id();
    // Queues the task for a worker; false (task left as is) once shutting down.
    bool enqueue(std::move_only_function<void()>& task);
    void submit_blocking(BlockingJob job);
    // Spawns the continuation, or runs it here when the workers are gone.
    void spawn_or_run(std::move_only_function<void()> task);
    void worker_loop();
    void blocking_loop();
    // Queued jobs that no started thread will take (lock held).
    std::size_t jobs_without_thread() const;

    std::size_t worker_count_;
    std::size_t max_blocking_;
    std::size_t max_waiting_;

    std::mutex lock_;
    std::condition_variable task_ready_;
    std::condition_variable job_ready_;
    std::condition_variable blocking_gone_;
    std::deque<std::move_only_function<void()>> tasks_;
    std::deque<BlockingJob> jobs_;
    std::vector<std::thread> workers_;
    std::size_t blocking_threads_ = 0;
    std::size_t idle_blocking_ = 0;
    std::size_t running_blocking_ = 0;  // blocking threads inside a job
    bool stopping_ = false;
    std::uint64_t last_id_ = 0;
};

namespace detail {

template <class T>
void JobState<T>::finish(Outcome result) {
    Continuation next;
    {
        std::lock_guard guard(lock);
        if (outcome) return;
        if (continuation) {
            next = std::move(continuation);
            continuation = nullptr;
        } else {
            outcome = std::move(result);
        }
    }
    if (next) {
        runtime->spawn_or_run([next = std::move(next), r = std::move(result)]() mutable { next(std::move(r)); });
    } else {
        done.notify_all();
    }
}

}  // namespace detail

template <class T>
void JoinHandle<T>::then(std::move_only_function<void(Outcome)> next) {
    std::optional<Outcome> ready;
    {
        std::lock_guard guard(state_->lock);
        if (state_->outcome) {
            ready = std::move(state_->outcome);
        } else {
            state_->continuation = std::move(next);
            return;
        }
    }
    state_->runtime->spawn_or_run([next = std::move(next), r = std::move(*ready)]() mutable { next(std::move(r)); });
}

template <class T>
JoinHandle<T> AsyncRuntime::spawn_blocking(std::move_only_function<T()> job) {
    auto state = std::make_shared<detail::JobState<T>>();
    state->id = next_id();
    state->runtime = this;
    BlockingJob entry{
        [state, job = std::move(job)]() mutable {
            if constexpr (std::is_void_v<T>) {
                job();
                state->finish(std::expected<void, JoinError>{});
            } else {
                state->finish(job());
            }
        },
        [state](JoinError error) {
            error.task_id = state->id;
            state->finish(std::unexpected(std::move(error)));
        },
    };
    submit_blocking(std::move(entry));
    return JoinHandle<T>(std::move(state));
}

}  // namespace quorel::shell
