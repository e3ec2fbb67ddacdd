#include "clock.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

class SystemClock final : public Clock {
public:
    void sleep(std::chrono::nanoseconds duration) override {
        std::this_thread::sleep_for(duration);
    }

    bool sleepUnlessStopped(std::chrono::nanoseconds duration, std::stop_token stop) override {
        std::mutex mu;
        std::condition_variable cv;
        bool stopped = false;
        // Runs at once when the stop was already requested; its destructor waits for a call
        // under way on another thread, so nothing here is gone before it has finished.
        std::stop_callback wake(stop, [&] {
            std::lock_guard lock(mu);
            stopped = true;
            cv.notify_all();
        });
        std::unique_lock lock(mu);
        cv.wait_for(lock, duration, [&] { return stopped; });
        return !stopped;
    }
};

}  // namespace

Clock& systemClock() {
    static SystemClock clock;
    return clock;
}
