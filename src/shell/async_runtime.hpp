#pragma once
// The async runtime: worker threads run tasks; a growing blocking pool runs blocking jobs.
#include <cstdint>
#include <expected>
#include <functional>
#include <string>

namespace quorel::shell {

struct JoinError {
    std::uint64_t task_id;
    std::string to_string() const;  // "task <id> was cancelled"
};

template <class T>
class JoinHandle;  // join() -> std::expected<T, JoinError>; waits without limit

class AsyncRuntime {
public:
    static AsyncRuntime& shared();  // created on first use
    void spawn(std::function<void()> task);                 // detached; nobody waits
    template <class T> JoinHandle<T> spawn_blocking(std::function<T()> job);
    void shutdown();  // cancels blocking jobs that have not started
};

}  // namespace quorel::shell
