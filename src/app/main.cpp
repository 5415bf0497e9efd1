#include "app/run.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

int main() {
    // Standard streams that were closed are reopened on /dev/null, so no later open takes their place.
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        if (open("/dev/null", O_RDWR) != fd) std::abort();
    }
    std::signal(SIGPIPE, SIG_IGN);
    // The main thread is not renamed: on Linux its name is the process's name, which must stay quorel-erp.
    quorel::run_desktop_app();
}
