// The child-process seam for tests: a child that never runs. Journal: "start <program> <args>",
// "write <byte count>" (when the write ends), "close input", "kill", "wait". It gives the output
// it was scripted to give and then the end; its start and its writes can be scripted to fail,
// and its writes to hang until the test lets them through, as they do when a child has stopped
// reading. Its exit status (0 unless scripted) shows once wait() has been called, and its
// standard error is what the test scripted, cut to the last errorTailBytes as a real child's
// is: together, an encoder that dies saying why.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "journal.h"
#include "process.h"

// Threads: those of the seam, and the test's for the scripting; mu_ guards the script,
// writing_ and waited_.
class FakeChild final : public PipedChild {
public:
    explicit FakeChild(Journal& journal) : journal_(journal) {}

    Result<void> start(const Command& command) override {
        std::string line = "start " + command.program;
        for (const std::string& arg : command.args) {
            line += " " + arg;
        }
        journal_.add(std::move(line));
        std::lock_guard lock(mu_);
        if (startError_) {
            return fail(*startError_);
        }
        return {};
    }

    bool writeInput(std::span<const std::uint8_t> bytes) override {
        std::unique_lock lock(mu_);
        ++writing_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return !holdWrites_; });
        --writing_;
        journal_.add("write " + std::to_string(bytes.size()));
        return !failWrites_;
    }
    void closeInput() override { journal_.add("close input"); }

    ReadResult readOutput(std::span<std::uint8_t> into) override {
        std::lock_guard lock(mu_);
        if (output_.empty()) {
            return {.ended = true};
        }
        std::string& next = output_.front();
        const std::size_t n = std::min(next.size(), into.size());
        std::memcpy(into.data(), next.data(), n);
        next.erase(0, n);
        if (next.empty()) {
            output_.pop_front();
        }
        return {.bytes = n};
    }

    void kill() override { journal_.add("kill"); }
    bool wait(std::chrono::nanoseconds) override {
        journal_.add("wait");
        std::lock_guard lock(mu_);
        waited_ = true;
        return true;
    }

    std::optional<int> exitStatus() override {
        std::lock_guard lock(mu_);
        return waited_ ? std::optional(status_) : std::nullopt;
    }
    std::string errorTail() override {
        std::lock_guard lock(mu_);
        return errors_;
    }

    // The script.
    void failStart(std::string error) {
        std::lock_guard lock(mu_);
        startError_ = std::move(error);
    }
    void failWrites() {
        std::lock_guard lock(mu_);
        failWrites_ = true;
    }
    void addOutput(std::string bytes) {
        std::lock_guard lock(mu_);
        output_.push_back(std::move(bytes));
    }
    void exitWith(int status) {
        std::lock_guard lock(mu_);
        status_ = status;
    }
    // More of what the child says on its standard error.
    void addErrors(std::string_view bytes) {
        std::lock_guard lock(mu_);
        keepTail(errors_, bytes);
    }
    void holdWrites() {
        std::lock_guard lock(mu_);
        holdWrites_ = true;
    }
    void releaseWrites() {
        std::lock_guard lock(mu_);
        holdWrites_ = false;
        changed_.notify_all();
    }
    // Whether a write is under way (held, or about to end) within `timeout`.
    bool waitForWrite(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(mu_);
        return changed_.wait_for(lock, timeout, [&] { return writing_ > 0; });
    }

private:
    Journal& journal_;
    std::mutex mu_;
    std::condition_variable changed_;
    std::optional<std::string> startError_;
    bool failWrites_ = false;
    bool holdWrites_ = false;
    int writing_ = 0;
    bool waited_ = false;
    int status_ = 0;
    std::string errors_;
    std::deque<std::string> output_;
};
