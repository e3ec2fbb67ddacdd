// The click queue of one tray item: a click reaches only a thread that waits for it at that
// moment; otherwise it is dropped, so a click while the item's action still runs does nothing.
#pragma once

#include <condition_variable>
#include <mutex>

// Threads: click and close from the facility's loop (or any thread), wait from the item's
// thread. mutex_ guards every member.
class ClickGate {
public:
    // True when a waiting thread took the click.
    bool click() {
        const std::lock_guard lock(mutex_);
        if (waiting_ == 0 || closed_) {
            return false;
        }
        ++clicks_;
        // The waiters of this moment take this click; a second click before one of them waits
        // again finds nobody, even if none of them has woken yet.
        waiting_ = 0;
        changed_.notify_all();
        return true;
    }

    // Wakes every waiter, now and later, with false.
    void close() {
        const std::lock_guard lock(mutex_);
        closed_ = true;
        changed_.notify_all();
    }

    // The next click (true), or the gate's closing (false).
    bool wait() {
        std::unique_lock lock(mutex_);
        if (closed_) {
            return false;
        }
        const unsigned long seen = clicks_;
        ++waiting_;
        changed_.wait(lock, [&] { return closed_ || clicks_ != seen; });
        return clicks_ != seen;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    unsigned long clicks_ = 0;
    int waiting_ = 0;
    bool closed_ = false;
};
