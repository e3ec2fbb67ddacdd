// Linux test fixtures beyond the shared ones: file modes, free ports and child processes.
#pragma once

#include <sys/types.h>

#include "fixtures.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

unsigned fileMode(const std::string& path);  // permission bits

// A port that was free a moment ago.
std::uint16_t freePort();

// Makes `dataDir`'s install directory hold a symbolic link to `agent`: started from anywhere,
// that agent then counts as installed and runs where it is, as on a user's second start.
void linkInstalledAgent(const std::string& dataDir, const std::string& agent);

// A started child. Its standard output and error go to the given files ("" = /dev/null);
// stdoutClosedPipe gives it a pipe whose reading end is already closed instead.
struct ChildOptions {
    std::vector<std::string> env;  // full environment, "NAME=value"
    std::string stdoutPath;
    std::string stderrPath;
    bool stdoutClosedPipe = false;
    std::vector<std::string> args;  // after the program's name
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
