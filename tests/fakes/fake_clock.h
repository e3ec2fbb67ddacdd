// The clock seam for tests: it records every sleep and takes no real time. Sleeps either pass at
// once, so that a loop paced by the clock runs flat out, or last until the test ends each one
// with step(), so that the test decides exactly when a period has passed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "clock.h"
#include "sync.h"

// Threads: the sleepers and the test; mu_ guards everything.
class FakeClock final : public Clock {
public:
    enum class Sleeps { pass, untilStepped };
    explicit FakeClock(Sleeps sleeps = Sleeps::pass) : sleeps_(sleeps) {}

    void sleep(std::chrono::nanoseconds duration) override { sleepUnlessStopped(duration, {}); }

    bool sleepUnlessStopped(std::chrono::nanoseconds duration, std::stop_token stop) override {
        // Outside the lock: a stop callback may run on this thread.
        if (std::optional<std::stop_source> ending = record(duration)) {
            ending->request_stop();
        }
        if (sleeps_ == Sleeps::pass) {
            // A loop that sleeps while another thread works (the pairing spinner) would
            // otherwise starve it.
            std::this_thread::yield();
            return !stop.stop_requested();
        }
        std::unique_lock lock(mu_);
        const std::uint64_t ticket = begun_++;
        cv_.notify_all();
        return waitUnlessStopped(cv_, lock, stop, [&] { return ended_ > ticket; });
    }

    // Requests `stop` once `count` sleeps have begun: the end of a loop that retries for ever.
    void stopAfter(std::size_t count, std::stop_source stop) {
        std::lock_guard lock(mu_);
        stopAfterCount_ = count;
        stopAfter_ = std::move(stop);
    }

    // Sleeps::untilStepped: waits until a sleep is under way and ends it; returns once the
    // sleeper has begun its next sleep, that is once it has done whatever follows the sleep.
    // False when that does not happen within `timeout`.
    bool step(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(mu_);
        if (!cv_.wait_for(lock, timeout, [&] { return begun_ > ended_; })) {
            return false;
        }
        ++ended_;
        cv_.notify_all();
        return cv_.wait_for(lock, timeout, [&] { return begun_ > ended_; });
    }

    // Sleeps::untilStepped: waits until a sleep is under way and ends it, for a sleeper that
    // sleeps no more after it. False when none is under way within `timeout`.
    bool endSleep(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(mu_);
        if (!cv_.wait_for(lock, timeout, [&] { return begun_ > ended_; })) {
            return false;
        }
        ++ended_;
        cv_.notify_all();
        return true;
    }

    // Every sleep asked for so far, in order.
    std::vector<std::chrono::nanoseconds> durations() const {
        std::lock_guard lock(mu_);
        return durations_;
    }

private:
    // The stop source to request, when this sleep is the one it waited for.
    std::optional<std::stop_source> record(std::chrono::nanoseconds duration) {
        std::lock_guard lock(mu_);
        durations_.push_back(duration);
        if (stopAfter_ && durations_.size() >= stopAfterCount_) {
            return stopAfter_;
        }
        return std::nullopt;
    }

    const Sleeps sleeps_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::uint64_t begun_ = 0;
    std::uint64_t ended_ = 0;
    std::vector<std::chrono::nanoseconds> durations_;
    std::optional<std::stop_source> stopAfter_;
    std::size_t stopAfterCount_ = 0;
};
