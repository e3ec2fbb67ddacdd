// The clock seam: every wait of the agent's logic goes through it, so tests take no real time.
#pragma once

#include <chrono>
#include <stop_token>

// Any thread.
class Clock {
public:
    virtual ~Clock() = default;
    virtual void sleep(std::chrono::nanoseconds duration) = 0;

    // Sleeps for `duration` unless `stop` is requested first; false when it was. A clock that
    // cannot be woken sleeps the whole duration.
    virtual bool sleepUnlessStopped(std::chrono::nanoseconds duration, std::stop_token stop) {
        sleep(duration);
        return !stop.stop_requested();
    }
};

Clock& systemClock();
