/*
 * Writes a fatal message to standard error with write(2), retrying after partial writes and EINTR,
 * then aborts; any other write error stops the writing but not the abort.
 */
#include "shell/fatal.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace quorel::shell {

void fatal(std::string_view message) {
    std::string text(message);
    text += '\n';
    const char* data = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        ssize_t written = ::write(STDERR_FILENO, data, left);
        if (written < 0) {
            if (errno == EINTR) continue;
            break;
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    std::abort();
}

}  // namespace quorel::shell
