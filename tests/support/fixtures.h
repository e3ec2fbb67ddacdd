// Test fixtures shared by the tests of both OSes: temporary directories, environment overrides,
// files, waiting, and a log destination that records what it gets. OS siblings implement them.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "log.h"

// A fresh directory, removed with everything in it at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    // `name` inside the directory; '/' in `name` separates elements on either OS.
    std::string operator/(std::string_view name) const;

private:
    std::string path_;
};

// Sets (or, with nullopt, unsets) a variable of this process, and so of its children.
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
// `mode` as Unix permission bits; on Windows only the owner-write bit has a meaning.
void writeFile(const std::string& path, const std::string& content, unsigned mode = 0644);
bool isDirectory(const std::string& path);

// True when something accepts TCP connections on 127.0.0.1:`port`.
bool portAccepts(std::uint16_t port);

// Polls `condition` every 20 ms until it holds or `timeout` passes.
template <class F>
bool eventually(F condition, std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Whether `text` is exactly one log line (time stamp, space) carrying `message`, a regular
// expression; hasLogLine: whether `text` holds such a line among others.
bool isLogLine(const std::string& text, const std::string& message);
bool hasLogLine(const std::string& text, const std::string& message);
// The message of the first log line in `text` whose message starts with `prefix`, or "".
std::string messageStarting(const std::string& text, const std::string& prefix);

// Lines a test logger wrote, in order.
struct RecordedLog {
    std::vector<std::string> lines;
    std::string text() const;
};

class RecordingSink final : public LogSink {
public:
    explicit RecordingSink(RecordedLog& into) : into_(into) {}
    void write(std::string_view line) override { into_.lines.emplace_back(line); }

private:
    RecordedLog& into_;
};
