// A clock for one sleeping thread whose sleeps end only when the test says so, so that a test
// decides exactly when each period has passed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <vector>

#include "clock.h"

// Threads: the sleeper and the test. mu_ guards everything.
class ManualClock final : public Clock {
public:
    void sleep(std::chrono::nanoseconds duration) override { sleepUnlessStopped(duration, {}); }

    bool sleepUnlessStopped(std::chrono::nanoseconds duration, std::stop_token stop) override {
        std::unique_lock lock(mu_);
        durations_.push_back(duration);
        const std::uint64_t ticket = begun_++;
        cv_.notify_all();
        return cv_.wait(lock, stop, [&] { return ended_ > ticket; });
    }

    // Waits until a sleep is under way and ends it; returns once the sleeper has begun its next
    // sleep, that is once it has done whatever follows the sleep. False when it does not come
    // back within `timeout`.
    bool step(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(mu_);
        if (!cv_.wait_for(lock, timeout, [&] { return begun_ > ended_; })) {
            return false;
        }
        ++ended_;
        cv_.notify_all();
        return cv_.wait_for(lock, timeout, [&] { return begun_ > ended_; });
    }

    // Every sleep asked for so far, in order.
    std::vector<std::chrono::nanoseconds> durations() const {
        std::lock_guard lock(mu_);
        return durations_;
    }

private:
    mutable std::mutex mu_;
    std::condition_variable_any cv_;
    std::uint64_t begun_ = 0;
    std::uint64_t ended_ = 0;
    std::vector<std::chrono::nanoseconds> durations_;
};
