// A thread that runs posted callbacks one at a time, in the order they were posted: threads
// which must never wait (GStreamer's, the signalling thread) hand their work to it, and an
// owner whose state it alone touches needs no lock around that state.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

// Threads: post() and drain() from any thread but the own; the callbacks run on the owned
// thread. mu_ guards queue_, posted_, ran_ and stopped_.
class CallbackThread {
public:
    CallbackThread() : thread_([this] { run(); }) {}
    ~CallbackThread() { stop(); }
    CallbackThread(const CallbackThread&) = delete;
    CallbackThread& operator=(const CallbackThread&) = delete;

    // Drops what is still queued and waits for the running callback; later posts are dropped.
    // Never on the own thread.
    void stop() {
        {
            std::lock_guard lock(mu_);
            stopped_ = true;
            queue_.clear();
        }
        ready_.notify_all();
        ranOne_.notify_all();
        if (thread_.joinable()) {
            thread_.join();
        }
    }

    // Never waits.
    void post(std::function<void()> callback) {
        {
            std::lock_guard lock(mu_);
            if (stopped_) {
                return;
            }
            queue_.push_back(std::move(callback));
            ++posted_;
        }
        ready_.notify_one();
    }

    // Returns once every callback posted before the call has run, or once stopped. Never on the
    // own thread, which would wait for itself.
    void drain() {
        std::unique_lock lock(mu_);
        const std::uint64_t target = posted_;
        ranOne_.wait(lock, [&] { return ran_ >= target || stopped_; });
    }

    // As drain(), for at most `limit`; false when a callback posted before the call is still
    // queued or running then.
    bool drainFor(std::chrono::nanoseconds limit) {
        std::unique_lock lock(mu_);
        const std::uint64_t target = posted_;
        return ranOne_.wait_for(lock, limit, [&] { return ran_ >= target || stopped_; });
    }

private:
    void run() {
        std::unique_lock lock(mu_);
        while (true) {
            ready_.wait(lock, [&] { return !queue_.empty() || stopped_; });
            if (stopped_) {
                return;
            }
            std::function<void()> callback = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            callback();
            callback = nullptr;  // what it captured goes before the lock is taken again
            lock.lock();
            ++ran_;
            ranOne_.notify_all();
        }
    }

    std::mutex mu_;
    std::condition_variable ready_;
    std::condition_variable ranOne_;
    std::deque<std::function<void()>> queue_;
    // Callbacks accepted and callbacks run: the queue is drained up to a post once ran_ reaches
    // the count that post made.
    std::uint64_t posted_ = 0;
    std::uint64_t ran_ = 0;
    bool stopped_ = false;
    std::jthread thread_;  // last: it starts once everything it uses exists
};
