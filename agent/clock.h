// The clock seam: every wait of the agent's logic goes through it, so tests take no real time.
#pragma once

#include <chrono>

// Any thread.
class Clock {
public:
    virtual ~Clock() = default;
    virtual void sleep(std::chrono::nanoseconds duration) = 0;
};

Clock& systemClock();
