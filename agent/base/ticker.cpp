#include "ticker.h"

void Ticker::start() {
    std::lock_guard lock(mu_);
    if (!stopped_ && !thread_.joinable()) {
        thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
    }
}

bool Ticker::next() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return pending_ || stopped_; });
    if (stopped_) {
        return false;
    }
    pending_ = false;
    return true;
}

void Ticker::tickNow() {
    std::lock_guard lock(mu_);
    if (!stopped_ && !pending_) {
        pending_ = true;
        cv_.notify_one();
    }
}

void Ticker::stop() {
    {
        std::lock_guard lock(mu_);
        stopped_ = true;
        thread_.request_stop();
    }
    cv_.notify_all();
}

std::uint64_t Ticker::dropped() const {
    std::lock_guard lock(mu_);
    return dropped_;
}

void Ticker::run(std::stop_token stop) {
    while (clock_.sleepUnlessStopped(period_, stop)) {
        std::lock_guard lock(mu_);
        if (pending_) {
            ++dropped_;
        } else {
            pending_ = true;
            cv_.notify_one();
        }
    }
}
