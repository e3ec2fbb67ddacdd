// Small thread primitives of the agent's flow: a bounded queue, a one-shot signal and a wait
// that a stop token ends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>

// Waits on `cv` with `lock` (of `cv`'s mutex, held) until `done()` or a stop of `stop`; returns
// done() as it is then, with the lock held. Not condition_variable_any's wait with a stop token:
// GCC 12's lost the stop's wake-up under Wine now and then (a wait that never returned). The
// callback runs at once for a stop already requested and takes the lock, so it is made and
// destroyed with the lock released.
template <class Done>
bool waitUnlessStopped(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                       std::stop_token stop, Done done) {
    std::mutex& mu = *lock.mutex();
    lock.unlock();
    {
        std::stop_callback wake(stop, [&] {
            std::lock_guard relock(mu);
            cv.notify_all();
        });
        lock.lock();
        cv.wait(lock, [&] { return done() || stop.stop_requested(); });
        lock.unlock();
    }
    lock.lock();
    return done();
}

// First in, first out, at most `capacity` items. Any threads; mu_ guards items_.
template <class T>
class BoundedQueue {
public:
    explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}

    // Waits while the queue is full.
    void put(T item) {
        put(std::move(item), [] { return true; });
    }

    // Waits while the queue is full and `mayWait()` holds; once it no longer holds, the oldest
    // item makes room instead. Returns whether an item was dropped. Whoever changes what
    // `mayWait` reads calls wakeWriters() afterwards.
    template <class MayWait>
    bool put(T item, MayWait mayWait) {
        std::unique_lock lock(mu_);
        notFull_.wait(lock, [&] { return items_.size() < capacity_ || !mayWait(); });
        const bool dropped = items_.size() >= capacity_;
        if (dropped) {
            items_.pop_front();
        }
        items_.push_back(std::move(item));
        notEmpty_.notify_one();
        return dropped;
    }

    // Drops every item; returns how many there were.
    std::size_t clear() {
        std::lock_guard lock(mu_);
        const std::size_t dropped = items_.size();
        items_.clear();
        notFull_.notify_all();
        return dropped;
    }

    void wakeWriters() {
        { std::lock_guard lock(mu_); }  // a writer is either waiting already or sees the change
        notFull_.notify_all();
    }

    // Waits while the queue is empty.
    T take() {
        std::unique_lock lock(mu_);
        notEmpty_.wait(lock, [&] { return !items_.empty(); });
        T item = std::move(items_.front());
        items_.pop_front();
        notFull_.notify_one();
        return item;
    }

    std::size_t size() const {
        std::lock_guard lock(mu_);
        return items_.size();
    }

private:
    const std::size_t capacity_;
    mutable std::mutex mu_;
    std::condition_variable notFull_;
    std::condition_variable notEmpty_;
    std::deque<T> items_;
};

// Raised once; raising again does nothing. Any threads; mu_ guards raised_.
class OneShotSignal {
public:
    // Returns true for the call that raised it.
    bool raise() {
        std::lock_guard lock(mu_);
        if (raised_) {
            return false;
        }
        raised_ = true;
        cv_.notify_all();
        return true;
    }
    void wait() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return raised_; });
    }
    // Waits at most `timeout`; true once raised.
    bool waitFor(std::chrono::nanoseconds timeout) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, timeout, [&] { return raised_; });
    }
    bool raised() const {
        std::lock_guard lock(mu_);
        return raised_;
    }

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool raised_ = false;
};
