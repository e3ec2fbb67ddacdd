// Test fixtures for the Linux backends: temporary directories, environment overrides, files
// and child processes.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Sets (or, with nullopt, unsets) a variable for the fixture's life.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content, unsigned mode = 0644);
unsigned fileMode(const std::string& path);  // permission bits

// Polls `condition` every 20 ms until it holds or `timeout` passes.
template <class F>
bool eventually(F condition, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        struct timespec pause {
            0, 20'000'000
        };
        nanosleep(&pause, nullptr);
    }
    return true;
}

// True when something accepts TCP connections on 127.0.0.1:`port`.
bool portAccepts(std::uint16_t port);

// A port that was free a moment ago.
std::uint16_t freePort();

// A started child. Its standard output and error go to the given files ("" = /dev/null);
// stdoutClosedPipe gives it a pipe whose reading end is already closed instead.
struct ChildOptions {
    std::vector<std::string> env;  // full environment, "NAME=value"
    std::string stdoutPath;
    std::string stderrPath;
    bool stdoutClosedPipe = false;
};

class Child {
public:
    Child(const std::string& program, const ChildOptions& options);
    ~Child();  // kills a child that is still running
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    bool running();
    // The exit status, or nullopt on time-out or when it ended by a signal (see endSignal).
    std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    int endSignal() const { return signal_; }

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = 0;
    int signal_ = 0;
};
