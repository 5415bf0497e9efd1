#pragma once
// A program run as a child process in a process group of its own, with its standard error
// collected line by line. The group is killed when the object goes.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <ostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/paths.hpp"

namespace quorel::test {

struct ExitStatus {
    bool exited = false;  // false: ended by a signal
    int code = 0;         // exit code, or the signal number
    bool operator==(const ExitStatus&) const = default;
    friend std::ostream& operator<<(std::ostream& out, const ExitStatus& status) {
        return out << (status.exited ? "exit code " : "signal ") << status.code;
    }
};

class AppProcess {
public:
    // Starts `program` with `arguments`; `environment` entries ("NAME=value") are added to this
    // process's environment, replacing a variable of the same name. TMPDIR is a fresh folder
    // unless given, removed with the object, so what the program leaves there goes too. Throws
    // std::system_error when the program cannot be started.
    explicit AppProcess(std::filesystem::path program = app_path, std::vector<std::string> arguments = {},
                        std::vector<std::string> environment = {});
    ~AppProcess();
    AppProcess(const AppProcess&) = delete;
    AppProcess& operator=(const AppProcess&) = delete;

    pid_t pid() const { return pid_; }
    const std::filesystem::path& temporary_dir() const { return temporary_dir_; }

    // Lines written to standard error so far, without their line feeds.
    std::vector<std::string> stderr_lines() const;
    // Waits until `count` lines have been written (or standard error is closed).
    std::vector<std::string> wait_for_lines(std::size_t count, std::chrono::milliseconds timeout) const;
    // Waits for a line containing `text`.
    std::optional<std::string> wait_for_line(const std::string& text, std::chrono::milliseconds timeout) const;

    bool signal(int signal_number) const;
    bool running();
    std::optional<ExitStatus> wait_for_exit(std::chrono::milliseconds timeout);

private:
    void start(const std::filesystem::path& program, const std::vector<std::string>& arguments,
               const std::vector<std::string>& environment);
    void read_stderr(int fd, int stop_fd);
    std::optional<ExitStatus> reap(bool block);

    std::filesystem::path temporary_dir_;
    pid_t pid_ = -1;
    std::optional<ExitStatus> exit_status_;
    int stop_read_fd_ = -1;
    int stop_write_fd_ = -1;
    std::thread reader_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> lines_;
    bool stderr_closed_ = false;
};

}  // namespace quorel::test
