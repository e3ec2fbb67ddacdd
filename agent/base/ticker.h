// A ticker for a consumer that works between ticks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "clock.h"

// A tick falls due every `period` after start(), and at most one waits to be taken: ticks that
// fall due while one is still waiting are dropped, so a slow consumer gets fewer ticks instead
// of a backlog.
//
// Threads: start() and next() on the consumer's thread, tickNow(), stop() and dropped() on any; the
// tick thread only sleeps on the clock and posts. mu_ guards pending_, stopped_ and dropped_.
class Ticker {
public:
    Ticker(Clock& clock, std::chrono::nanoseconds period) : clock_(clock), period_(period) {}
    ~Ticker() { stop(); }
    Ticker(const Ticker&) = delete;
    Ticker& operator=(const Ticker&) = delete;

    // The first tick falls due one period from now. Does nothing after stop().
    void start();
    // Waits for a tick and takes it: true. False once stopped, even with a tick waiting.
    bool next();
    // A tick falls due now, unless one is waiting already; the regular ones keep their times.
    void tickNow();
    // Ends the ticking and wakes next(); any number of times.
    void stop();
    // Ticks dropped so far because one was already waiting.
    std::uint64_t dropped() const;

private:
    void run(std::stop_token stop);

    Clock& clock_;
    const std::chrono::nanoseconds period_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool pending_ = false;
    bool stopped_ = false;
    std::uint64_t dropped_ = 0;
    std::jthread thread_;  // last: joined before the state above goes
};
