// A thread that runs posted callbacks one at a time, in the order they were posted, so that
// threads which must never wait (GStreamer's) can hand work to code that may.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

// Threads: post() from any thread; the callbacks run on the owned thread. mu_ guards queue_
// and stopped_.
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
        }
        ready_.notify_one();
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
        }
    }

    std::mutex mu_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> queue_;
    bool stopped_ = false;
    std::jthread thread_;  // last: it starts once everything it uses exists
};
