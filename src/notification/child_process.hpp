#pragma once
// Outside programs started as child processes: spawning with chosen standard streams, waiting,
// reading pipes, and the texts for system errors and exit statuses.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace quorel::notification {

// "<description> (os error N)".
std::string system_error_text(int error_number);

// An argument holding NUL cannot be passed to a program.
inline constexpr std::string_view nul_in_argument_text = "nul byte found in provided data";

// The program exited with code 0.
bool exited_successfully(int wait_status);

// "exit status: N", or "signal: N (SIGNAME)" with " (core dumped)" when a core was written.
std::string status_text(int wait_status);

class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(FileDescriptor&& other) noexcept;
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() { close(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void close();

private:
    int fd_ = -1;
};

// Both ends close-on-exec, so children started by other threads meanwhile do not hold them open.
struct Pipe {
    FileDescriptor read;
    FileDescriptor write;
};
std::expected<Pipe, std::string> open_pipe();

// Where a child's standard stream goes: inherited, the null device, or a descriptor of ours.
struct ChildStream {
    enum class Kind { inherit, null_device, descriptor } kind = Kind::inherit;
    int fd = -1;

    static ChildStream inherit() { return {}; }
    static ChildStream null_device() { return {Kind::null_device, -1}; }
    static ChildStream to(const FileDescriptor& descriptor) { return {Kind::descriptor, descriptor.get()}; }
};

struct ChildStreams {
    ChildStream in;
    ChildStream out;
    ChildStream err;
};

// A started program; the destructor waits for it if nobody did, so no zombie is left behind.
class ChildProcess {
public:
    // Starts `program` with `arguments` (argv[0] is the program path) in the caller's environment
    // and working directory. Errors: nul_in_argument_text, or the system error text.
    static std::expected<ChildProcess, std::string> spawn(const std::filesystem::path& program,
                                                          const std::vector<std::string>& arguments,
                                                          const ChildStreams& streams = {});

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    pid_t pid() const { return pid_; }

    // Waits without time-out (resumed after signals); the raw wait status, or the system error text.
    std::expected<int, std::string> wait();

private:
    explicit ChildProcess(pid_t pid) : pid_(pid) {}
    pid_t pid_ = -1;
};

// Reads `kept` to its end while emptying `discarded` (may be null) as it fills, so a child writing
// much to the discarded stream cannot stall on it. A read error ends the reading; what came before
// it is kept.
std::string read_to_end(FileDescriptor& kept, FileDescriptor* discarded = nullptr);

}  // namespace quorel::notification
