/*
 * Starts a program with posix_spawn, giving each of its three standard streams the parent's
 * descriptor, /dev/null or a chosen descriptor, then reaps it with waitpid and turns the wait
 * status into text. FileDescriptor and ChildProcess are move-only owners: a move hands over the
 * descriptor or pid and leaves -1 behind. A ChildProcess that still holds a pid waits for it when
 * reassigned or destroyed. open_pipe makes close-on-exec pipes, and read_to_end drains one
 * descriptor into a string while reading and dropping a second one, so a child writing to both is
 * never stuck on a full unread pipe.
 */
#include "notification/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

// Passed to posix_spawn so that the child gets the parent's current environment.
extern char** environ;

namespace quorel::notification {

// Gives the system description followed by the number, such as "<description> (os error 2)".
std::string system_error_text(int error_number) {
    std::array<char, 256> buffer{};
    // GNU strerror_r: thread-safe, may return a static text instead of filling the buffer.
    const char* description = ::strerror_r(error_number, buffer.data(), buffer.size());
    return std::string(description) + " (os error " + std::to_string(error_number) + ")";
}

namespace {

// Numbers with no listed name, such as real-time signals, return nullptr, and status_text then
// prints only the number.
const char* signal_name(int signal_number) {
    switch (signal_number) {
        case SIGHUP: return "SIGHUP";
        case SIGINT: return "SIGINT";
        case SIGQUIT: return "SIGQUIT";
        case SIGILL: return "SIGILL";
        case SIGTRAP: return "SIGTRAP";
        case SIGABRT: return "SIGABRT";
        case SIGBUS: return "SIGBUS";
        case SIGFPE: return "SIGFPE";
        case SIGKILL: return "SIGKILL";
        case SIGUSR1: return "SIGUSR1";
        case SIGSEGV: return "SIGSEGV";
        case SIGUSR2: return "SIGUSR2";
        case SIGPIPE: return "SIGPIPE";
        case SIGALRM: return "SIGALRM";
        case SIGTERM: return "SIGTERM";
        case SIGSTKFLT: return "SIGSTKFLT";
        case SIGCHLD: return "SIGCHLD";
        case SIGCONT: return "SIGCONT";
        case SIGSTOP: return "SIGSTOP";
        case SIGTSTP: return "SIGTSTP";
        case SIGTTIN: return "SIGTTIN";
        case SIGTTOU: return "SIGTTOU";
        case SIGURG: return "SIGURG";
        case SIGXCPU: return "SIGXCPU";
        case SIGXFSZ: return "SIGXFSZ";
        case SIGVTALRM: return "SIGVTALRM";
        case SIGPROF: return "SIGPROF";
        case SIGWINCH: return "SIGWINCH";
        case SIGIO: return "SIGIO";
        case SIGPWR: return "SIGPWR";
        case SIGSYS: return "SIGSYS";
        default: return nullptr;
    }
}

}  // namespace

// A child killed by a signal counts as failed, as does one that exits with a nonzero code.
bool exited_successfully(int wait_status) { return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0; }

// Exit code 3 gives "exit status: 3", and SIGKILL gives "signal: 9 (SIGKILL)". Any other status,
// such as a stopped child, reaches the last line.
std::string status_text(int wait_status) {
    if (WIFEXITED(wait_status)) return "exit status: " + std::to_string(WEXITSTATUS(wait_status));
    if (WIFSIGNALED(wait_status)) {
        const int number = WTERMSIG(wait_status);
        std::string text = "signal: " + std::to_string(number);
        if (const char* name = signal_name(number)) text.append(" (").append(name).append(")");
        if (WCOREDUMP(wait_status)) text.append(" (core dumped)");
        return text;
    }
    return "unknown wait status " + std::to_string(wait_status);
}

FileDescriptor::FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

// std::exchange sets fd_ to -1 before the close, so a later close() or the destructor does not
// close the same number again after it may have been reused.
void FileDescriptor::close() {
    // Not retried on EINTR: on Linux the descriptor is released either way.
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

// O_CLOEXEC keeps both ends out of any program that is exec'd. A child gets an end only through
// the dup2 file action, which places it on 0, 1 or 2.
std::expected<Pipe, std::string> open_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(system_error_text(errno));
    return Pipe{FileDescriptor(fds[0]), FileDescriptor(fds[1])};
}

namespace {

class SpawnFileActions {
public:
    // If initialisation fails, ok_ stays false, so the destructor never destroys an uninitialised
    // object and spawn reports ENOMEM through init_error.
    SpawnFileActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
    ~SpawnFileActions() {
        if (ok_) ::posix_spawn_file_actions_destroy(&actions_);
    }
    SpawnFileActions(const SpawnFileActions&) = delete;
    SpawnFileActions& operator=(const SpawnFileActions&) = delete;

    // 0 or an error number.
    int init_error() const { return ok_ ? 0 : ENOMEM; }
    // Returns 0 for inherit, since the child then keeps the parent's descriptor at target. Returns
    // EINVAL for a Kind value outside the enum.
    int direct(const ChildStream& stream, int target) {
        switch (stream.kind) {
            case ChildStream::Kind::inherit: return 0;
            case ChildStream::Kind::null_device:
                return ::posix_spawn_file_actions_addopen(&actions_, target, "/dev/null",
                                                          target == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
            case ChildStream::Kind::descriptor:
                return ::posix_spawn_file_actions_adddup2(&actions_, stream.fd, target);
        }
        return EINVAL;
    }
    const posix_spawn_file_actions_t* get() const { return &actions_; }

private:
    posix_spawn_file_actions_t actions_{};
    bool ok_ = false;
};

}  // namespace

std::expected<ChildProcess, std::string> ChildProcess::spawn(const std::filesystem::path& program,
                                                             const std::vector<std::string>& arguments,
                                                             const ChildStreams& streams) {
    // Arguments reach the child as C strings, so an embedded NUL would silently cut one short.
    // Such argument lists are rejected before anything is set up.
    const bool holds_nul = std::ranges::any_of(
        arguments, [](const std::string& argument) { return argument.find('\0') != std::string::npos; });
    if (holds_nul) return std::unexpected(std::string(nul_in_argument_text));

    SpawnFileActions actions;
    // Each step runs only while error is still 0, so the first failure is the one reported.
    int error = actions.init_error();
    if (error == 0) error = actions.direct(streams.in, STDIN_FILENO);
    if (error == 0) error = actions.direct(streams.out, STDOUT_FILENO);
    if (error == 0) error = actions.direct(streams.err, STDERR_FILENO);
    if (error != 0) return std::unexpected(system_error_text(error));

    // The argv pointers point into the strings held by arguments. The program path is passed
    // separately, so argv[0] is whatever the caller put first.
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 1);
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    // posix_spawn does not search PATH, so program must name the file itself.
    error = ::posix_spawn(&pid, program.c_str(), actions.get(), nullptr, argv.data(), environ);
    if (error != 0) return std::unexpected(system_error_text(error));
    return ChildProcess(pid);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}

// The current child is reaped before the other pid is taken, so it is not left as a zombie. This
// blocks until that child exits.
ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        if (pid_ > 0) (void)wait();
        pid_ = std::exchange(other.pid_, -1);
    }
    return *this;
}

ChildProcess::~ChildProcess() {
    if (pid_ > 0) (void)wait();
}

// Returns the raw wait status for exited_successfully and status_text. EINTR is retried, and any
// other failure clears pid_ so that the destructor does not wait a second time.
std::expected<int, std::string> ChildProcess::wait() {
    if (pid_ <= 0) return std::unexpected(system_error_text(ECHILD));
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0) {
        if (errno == EINTR) continue;
        const int error = errno;
        pid_ = -1;
        return std::unexpected(system_error_text(error));
    }
    pid_ = -1;
    return status;
}

// Returns only after both streams reach end of file, that is, after every writer has closed them.
// The parent's own write ends must be closed first, or this never returns. A poll failure other
// than EINTR ends the loop and returns the text read so far.
std::string read_to_end(FileDescriptor& kept, FileDescriptor* discarded) {
    std::string text;
    std::array<char, 8192> buffer{};
    bool kept_open = static_cast<bool>(kept);
    bool discarded_open = discarded != nullptr && static_cast<bool>(*discarded);
    while (kept_open || discarded_open) {
        std::array<pollfd, 2> watched{};
        nfds_t count = 0;
        if (kept_open) watched[count++] = {kept.get(), POLLIN, 0};
        if (discarded_open) watched[count++] = {discarded->get(), POLLIN, 0};
        if (::poll(watched.data(), count, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (nfds_t i = 0; i < count; ++i) {
            // revents also reports hang-up or error. The read then returns 0 or fails, and the
            // stream is marked finished.
            if (watched[i].revents == 0) continue;
            const bool is_kept = kept_open && watched[i].fd == kept.get();
            const ssize_t n = ::read(watched[i].fd, buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR) continue;
            if (n > 0) {
                if (is_kept) text.append(buffer.data(), static_cast<std::size_t>(n));
                continue;
            }
            // End of the stream, or a read error that ends it.
            if (is_kept) {
                kept_open = false;
            } else {
                discarded_open = false;
            }
        }
    }
    return text;
}

}  // namespace quorel::notification
