/*
 * Runs a program as a child in its own process group, with its standard error sent through a pipe
 * to a reader thread. The thread splits the output into lines, echoes each with an "  app| "
 * prefix and stores it under `mutex_`, waking waiters on `changed_`. A second pipe lets the
 * destructor stop the reader even while the child's output is still open. `reap` saves the exit
 * status once it has been collected; from then on `signal` and `running` no longer act on the pid.
 */
#include "support/app_process.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <cstring>
#include <iostream>
#include <system_error>
#include <utility>

extern char** environ;

namespace quorel::test {
namespace {

// Both ends are closed with the object unless taken.
struct Pipe {
    int read = -1;
    int write = -1;
    Pipe() {
        int fds[2];
        // Close-on-exec keeps the pipe ends out of the child; only the stderr copy that dup2 makes
        // survives the spawn.
        if (pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
        read = fds[0];
        write = fds[1];
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    ~Pipe() {
        if (read >= 0) close(read);
        if (write >= 0) close(write);
    }
    // Passes ownership out by leaving -1 behind, so the destructor no longer closes that end.
    static int take(int& fd) { return std::exchange(fd, -1); }
};

// Drops each inherited variable whose name matches an added entry, then appends the additions.
// With TMPDIR=/tmp inherited and TMPDIR=/x given, only TMPDIR=/x remains, at the end.
std::vector<std::string> merged_environment(const std::vector<std::string>& extra) {
    std::vector<std::string> result;
    auto name_of = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
    for (char** entry = environ; *entry; ++entry) {
        std::string text = *entry;
        bool replaced = false;
        for (auto& added : extra) replaced = replaced || name_of(added) == name_of(text);
        if (!replaced) result.push_back(std::move(text));
    }
    result.insert(result.end(), extra.begin(), extra.end());
    return result;
}

// The pointers point into `texts`, so that vector must outlive the result and must not be resized.
// The closing null is the terminator that exec-style calls expect.
std::vector<char*> c_strings(std::vector<std::string>& texts) {
    std::vector<char*> result;
    for (auto& text : texts) result.push_back(text.data());
    result.push_back(nullptr);
    return result;
}

}  // namespace

AppProcess::AppProcess(std::filesystem::path program, std::vector<std::string> arguments,
                       std::vector<std::string> environment)
    : temporary_dir_(make_temporary_directory("quorel-app")) {
    // Matching "NAME=" with the equals sign keeps TMPDIR from matching a longer name such as
    // TMPDIRS.
    const auto given = [&](std::string_view name) {
        return std::ranges::any_of(environment, [&](auto& entry) { return entry.starts_with(name); });
    };
    if (!given("TMPDIR=")) environment.push_back("TMPDIR=" + temporary_dir_.string());
    // A GLib critical ends the app, so a test cannot pass over one.
    if (!given("G_DEBUG=")) environment.push_back("G_DEBUG=fatal-criticals");
    try {
        start(program, arguments, environment);
    } catch (...) {
        // The destructor does not run when the constructor throws, so the fresh folder is removed
        // here.
        std::error_code ignored;
        std::filesystem::remove_all(temporary_dir_, ignored);
        throw;
    }
}

void AppProcess::start(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                       const std::vector<std::string>& environment) {
    Pipe output;
    Pipe stop;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // In the child, standard error becomes the write end of the output pipe.
    posix_spawn_file_actions_adddup2(&actions, output.write, STDERR_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A group of its own, so the web processes it starts can be ended with it.
    posix_spawnattr_setpgroup(&attributes, 0);
    // The child starts with no blocked signals and with SIGPIPE at its default action, whatever
    // this test process blocks or ignores.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> argv_texts{program.string()};
    argv_texts.insert(argv_texts.end(), arguments.begin(), arguments.end());
    auto env_texts = merged_environment(environment);
    auto argv = c_strings(argv_texts);
    auto envp = c_strings(env_texts);
    int error = posix_spawn(&pid_, argv_texts[0].c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // The parent's copy of the write end must close, or the reader would never see end of file
    // after the child exits.
    close(Pipe::take(output.write));
    if (error != 0) throw std::system_error(error, std::generic_category(), "posix_spawn " + program.string());
    // The stop pipe leaves its `Pipe` only after a successful spawn. On a throw, the `Pipe`
    // destructors close every end.
    stop_read_fd_ = Pipe::take(stop.read);
    stop_write_fd_ = Pipe::take(stop.write);
    // `stop_read_fd_` is set before the thread starts, and the output's read end moves into the
    // thread, which closes it.
    reader_ = std::thread([this, fd = Pipe::take(output.read)] { read_stderr(fd, stop_read_fd_); });
}

AppProcess::~AppProcess() {
    if (!exit_status_) {
        // The negative pid signals the whole group, not just the app.
        kill(-pid_, SIGKILL);
        reap(true);
    }
    // Web processes left behind in the group go too; the group is empty once the app is gone
    // unless some of them outlived it.
    kill(-pid_, SIGKILL);
    // Both ends stay open until the reader is gone, so this write cannot raise SIGPIPE.
    if (write(stop_write_fd_, "x", 1) < 0) {
        // The reader also stops at end of file.
    }
    reader_.join();
    // These ends are closed only after the join, because the reader polls the stop pipe until it
    // exits.
    close(stop_write_fd_);
    close(stop_read_fd_);
    std::error_code ignored;
    std::filesystem::remove_all(temporary_dir_, ignored);
}

void AppProcess::read_stderr(int fd, int stop_fd) {
    std::string pending;
    char buffer[4096];
    for (;;) {
        pollfd fds[2]{{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // Stop takes priority: the loop ends even if output is still waiting to be read.
        if (fds[1].revents) break;
        // A read of 0 bytes means end of file: every writer, the app and anything it started, has
        // closed standard error.
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(n));
        std::vector<std::string> complete;
        // An unfinished tail stays in `pending`: reading "ab\ncd" stores "ab" and keeps "cd" for
        // the next read or for the final flush.
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
            complete.push_back(pending.substr(0, end));
            pending.erase(0, end + 1);
        }
        if (complete.empty()) continue;
        // Echoed outside the lock so that waiting threads are not held up by terminal output.
        for (auto& line : complete) std::cerr << "  app| " << line << '\n';
        {
            std::lock_guard lock(mutex_);
            lines_.insert(lines_.end(), complete.begin(), complete.end());
        }
        changed_.notify_all();
    }
    {
        std::lock_guard lock(mutex_);
        if (!pending.empty()) lines_.push_back(pending);
        stderr_closed_ = true;
    }
    changed_.notify_all();
    close(fd);
}

std::vector<std::string> AppProcess::stderr_lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

// Returns every line so far, which may be fewer than `count` on timeout or when standard error has
// closed.
std::vector<std::string> AppProcess::wait_for_lines(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return lines_.size() >= count || stderr_closed_; });
    return lines_;
}

// Returns the first stored line containing `text`, or nothing on timeout or when standard error
// closes without a match.
std::optional<std::string> AppProcess::wait_for_line(const std::string& text,
                                                     std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    std::optional<std::string> found;
    changed_.wait_for(lock, timeout, [&] {
        for (auto& line : lines_) {
            if (line.find(text) != std::string::npos) {
                found = line;
                return true;
            }
        }
        return stderr_closed_;
    });
    return found;
}

// Signals only the app itself, not its group. Returns false once the exit status has been
// collected.
bool AppProcess::signal(int signal_number) const { return !exit_status_ && kill(pid_, signal_number) == 0; }

std::optional<ExitStatus> AppProcess::reap(bool block) {
    if (exit_status_) return exit_status_;
    int status = 0;
    pid_t result;
    do {
        result = waitpid(pid_, &status, block ? 0 : WNOHANG);
    } while (result < 0 && errno == EINTR);
    // A non-blocking wait on a live child returns 0, which also ends up here.
    if (result != pid_) return std::nullopt;
    exit_status_ = WIFEXITED(status) ? ExitStatus{true, WEXITSTATUS(status)} : ExitStatus{false, WTERMSIG(status)};
    return exit_status_;
}

bool AppProcess::running() { return !reap(false); }

// Polls every 10 ms, making one last check before it gives up at the deadline.
std::optional<ExitStatus> AppProcess::wait_for_exit(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (auto status = reap(false)) return status;
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace quorel::test
