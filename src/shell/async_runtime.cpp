/*
 * Runs work on two thread pools sharing one lock. A fixed set of workers, started by the
 * constructor, takes tasks from one queue; blocking threads start on demand up to max_blocking_,
 * take jobs from their own queue and end after ten idle seconds. shutdown marks the runtime
 * stopping, fails queued jobs as cancelled, drops queued tasks and joins the workers; the
 * destructor then waits until every blocking thread is gone.
 */
#include "shell/async_runtime.hpp"

#include <algorithm>
#include <chrono>
#include <system_error>

namespace quorel::shell {

namespace {
// An idle blocking thread waits this long for more work before it ends.
constexpr auto blocking_keep_alive = std::chrono::seconds(10);
}  // namespace

std::string JoinError::to_string() const {
    const std::string task = "task " + std::to_string(task_id);
    // An empty refused_with_waiting means cancellation, "task 7 was cancelled"; a value of 1 gives
    // "task 7 was refused: 1 job is waiting".
    if (!refused_with_waiting) return task + " was cancelled";
    const std::size_t waiting = *refused_with_waiting;
    return task + " was refused: " + std::to_string(waiting) + (waiting == 1 ? " job is" : " jobs are") + " waiting";
}

// Zero workers means the hardware thread count, at least 1 since that count may be 0; max_blocking
// is raised to at least 1, while max_waiting may stay 0.
AsyncRuntime::AsyncRuntime(std::size_t workers, std::size_t max_blocking, std::size_t max_waiting)
    : worker_count_(workers != 0 ? workers : std::max(1u, std::thread::hardware_concurrency())),
      max_blocking_(std::max<std::size_t>(1, max_blocking)),
      max_waiting_(max_waiting) {
    workers_.reserve(worker_count_);
    for (std::size_t i = 0; i < worker_count_; ++i) {
        workers_.emplace_back([this] { worker_loop(); });
    }
}

AsyncRuntime::~AsyncRuntime() {
    shutdown();
    std::unique_lock guard(lock_);
    // Detached blocking threads use this object's members, so it waits until the last one has
    // lowered the count.
    blocking_gone_.wait(guard, [&] { return blocking_threads_ == 0; });
}

AsyncRuntime& AsyncRuntime::shared() {
    // Created with new and never deleted, so the shared runtime is never destroyed at exit.
    static AsyncRuntime* const runtime = new AsyncRuntime();
    return *runtime;
}

std::uint64_t AsyncRuntime::next_id() {
    std::lock_guard guard(lock_);
    return ++last_id_;
}

// Takes the task by reference so that a refused task stays with the caller.
bool AsyncRuntime::enqueue(std::move_only_function<void()>& task) {
    std::lock_guard guard(lock_);
    if (stopping_) return false;
    tasks_.push_back(std::move(task));
    task_ready_.notify_one();
    return true;
}

void AsyncRuntime::spawn(std::move_only_function<void()> task) {
    // Dropped here, outside the lock: its captures may answer a call on destruction.
    if (!enqueue(task)) task = nullptr;
}

void AsyncRuntime::spawn_or_run(std::move_only_function<void()> task) {
    // After shutdown the task runs on the calling thread instead.
    if (!enqueue(task)) task();
}

std::size_t AsyncRuntime::jobs_without_thread() const {
    // Threads not inside a job are idle or just started: each takes one queued job.
    const std::size_t free_threads = blocking_threads_ - running_blocking_;
    return jobs_.size() > free_threads ? jobs_.size() - free_threads : 0;
}

void AsyncRuntime::submit_blocking(BlockingJob job) {
    std::move_only_function<void(JoinError)> refuse;
    JoinError error;
    {
        std::lock_guard guard(lock_);
        if (stopping_) {
            refuse = std::move(job.fail);
        } else {
            jobs_.push_back(std::move(job));
            if (idle_blocking_ >= jobs_.size()) {
                job_ready_.notify_one();
            } else if (blocking_threads_ < max_blocking_) {
                ++blocking_threads_;
                try {
                    std::thread(&AsyncRuntime::blocking_loop, this).detach();
                } catch (const std::system_error&) {
                    // The system refused a thread. Running threads will take the job; with none
                    // left it could never run, so it fails now instead of waiting forever.
                    --blocking_threads_;
                    if (blocking_threads_ == 0) {
                        refuse = std::move(jobs_.back().fail);
                        jobs_.pop_back();
                    }
                }
            }
            // Past the bound the job is refused now rather than waiting behind the others.
            if (!refuse && jobs_without_thread() > max_waiting_) {
                // With max_waiting_ 0 and all max_blocking_ threads busy, the new job is refused
                // at once with refused_with_waiting 0.
                refuse = std::move(jobs_.back().fail);
                jobs_.pop_back();
                error.refused_with_waiting = max_waiting_;
            }
        }
    }
    // Called outside the lock, so the fail callback may submit again without deadlocking on lock_.
    if (refuse) refuse(std::move(error));
}

void AsyncRuntime::shutdown() {
    std::deque<std::move_only_function<void()>> dropped_tasks;
    std::deque<BlockingJob> cancelled_jobs;
    std::vector<std::thread> workers;
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
        dropped_tasks.swap(tasks_);
        cancelled_jobs.swap(jobs_);
        workers.swap(workers_);
        task_ready_.notify_all();
        job_ready_.notify_all();
    }
    // Fail callbacks run and dropped tasks are destroyed outside the lock.
    for (auto& job : cancelled_jobs) job.fail(JoinError{});
    dropped_tasks.clear();
    for (auto& worker : workers) {
        // A thread cannot join itself, so when shutdown runs inside one of the workers' tasks that
        // worker is detached.
        if (worker.get_id() == std::this_thread::get_id()) {
            worker.detach();  // shut down from one of its own tasks
        } else {
            worker.join();
        }
    }
}

void AsyncRuntime::worker_loop() {
    std::unique_lock guard(lock_);
    for (;;) {
        task_ready_.wait(guard, [&] { return stopping_ || !tasks_.empty(); });
        if (stopping_) return;
        auto task = std::move(tasks_.front());
        tasks_.pop_front();
        guard.unlock();
        task();
        // The finished task is destroyed before the lock is taken again.
        task = nullptr;
        guard.lock();
    }
}

void AsyncRuntime::blocking_loop() {
    std::unique_lock guard(lock_);
    for (;;) {
        if (!jobs_.empty()) {
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            ++running_blocking_;
            guard.unlock();
            job.run();
            job = {};
            guard.lock();
            --running_blocking_;
            continue;
        }
        if (stopping_) break;
        ++idle_blocking_;
        const bool woken =
            job_ready_.wait_for(guard, blocking_keep_alive, [&] { return stopping_ || !jobs_.empty(); });
        --idle_blocking_;
        // A timeout with no job leaves woken false and the thread ends; a wake-up by shutdown
        // loops back, finds no job and breaks.
        if (!woken) break;
    }
    --blocking_threads_;
    // Wakes the destructor waiting for the count to reach zero.
    blocking_gone_.notify_all();
}

}  // namespace quorel::shell
