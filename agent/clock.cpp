#include "clock.h"

#include <thread>

namespace {

class SystemClock final : public Clock {
public:
    void sleep(std::chrono::nanoseconds duration) override {
        std::this_thread::sleep_for(duration);
    }
};

}  // namespace

Clock& systemClock() {
    static SystemClock clock;
    return clock;
}
