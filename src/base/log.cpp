/*
 * Writes prefixed log lines to standard error with raw write calls under a single process-wide
 * mutex. Short writes resume after the bytes already written, and calls interrupted by signals are
 * retried.
 */
#include "base/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace quorel::log {

namespace {
std::mutex& stderr_lock() {
    static std::mutex lock;
    return lock;
}
}  // namespace

// Builds the whole line first, so that the lock covers only the write loop.
void line(std::string_view text) {
    constexpr std::string_view prefix = "[Quorel ERP] ";
    std::string whole;
    whole.reserve(prefix.size() + text.size() + 1);
    whole.append(prefix).append(text).push_back('\n');

    std::lock_guard guard(stderr_lock());
    const char* data = whole.data();
    std::size_t left = whole.size();
    while (left > 0) {
        const ssize_t written = ::write(STDERR_FILENO, data, left);
        if (written < 0) {
            if (errno == EINTR) continue;
            return;  // standard error is gone; nothing better to do with a log line
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
}

}  // namespace quorel::log
