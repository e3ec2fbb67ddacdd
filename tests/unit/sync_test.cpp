/*
 * Exercises the blocking queue, the one-shot signal and the callback thread with real threads. A
 * OneShotSignal often serves as a gate that holds a callback at a known point, and a short wait
 * that times out shows that the other side is still blocked. Each gate has to be raised before its
 * test ends, or the waiting threads could not finish.
 */
#include "sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "callback_thread.h"

TEST(BoundedQueue, KeepsOrderAcrossThreadsAndBlocksWhenFull) {
    BoundedQueue<int> queue(8);
    // Counts only the calls to put that have returned.
    std::atomic<int> put{0};
    std::jthread producer([&] {
        for (int i = 0; i < 1000; ++i) {
            queue.put(i);
            ++put;
        }
    });
    while (put < 8) {
        std::this_thread::yield();
    }
    // Gives a producer that wrongly does not block the time to run past the limit.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_LE(queue.size(), 8u);
    EXPECT_LE(put.load(), 9) << "a full queue must make the producer wait";
    // Taking all 1000 values also frees the blocked producer, so that its join at the end can
    // finish.
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(queue.take(), i);
    }
}

TEST(BoundedQueue, DropsTheOldestOnlyOnceNobodyMayWait) {
    BoundedQueue<int> queue(2);
    std::atomic<bool> readerAlive{true};
    queue.put(1);
    queue.put(2);
    // While the predicate returns true, a put into the full queue waits; once it returns false,
    // the put drops the oldest value, here 1, and succeeds.
    std::jthread writer([&] { EXPECT_TRUE(queue.put(3, [&] { return readerAlive.load(); })); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(queue.size(), 2u);
    readerAlive = false;
    // The flag has to change first: a writer woken earlier would still see a living reader and
    // wait again.
    queue.wakeWriters();
    writer.join();
    EXPECT_EQ(queue.take(), 2);
    EXPECT_EQ(queue.take(), 3);
}

TEST(OneShotSignal, OnlyTheFirstRaiseActsAndWaitersWake) {
    OneShotSignal signal;
    std::atomic<int> raisedBy{0};
    std::atomic<int> woke{0};
    {
        // Leaving this block joins all eight threads, so the counts below are final. A waiter may
        // start after the raise and has to get through as well.
        std::vector<std::jthread> threads;
        for (int i = 0; i < 4; ++i) {
            threads.emplace_back([&] {
                signal.wait();
                ++woke;
            });
        }
        for (int i = 0; i < 4; ++i) {
            threads.emplace_back([&] {
                if (signal.raise()) {
                    ++raisedBy;
                }
            });
        }
    }
    EXPECT_EQ(raisedBy, 1);
    EXPECT_EQ(woke, 4);
}

TEST(CallbackThread, DrainWaitsForWhatWasPostedBeforeIt) {
    CallbackThread thread;
    OneShotSignal gate;
    // A plain vector is enough because it is read only after the drain has finished.
    std::vector<int> ran;  // the thread's own until drained
    thread.post([&] {
        gate.wait();
        ran.push_back(1);
    });
    thread.post([&] { ran.push_back(2); });
    auto drained = std::async(std::launch::async, [&] { thread.drain(); });
    EXPECT_EQ(drained.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    gate.raise();
    drained.get();
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
    thread.drain();  // nothing queued: returns at once
}

TEST(CallbackThread, ABoundedDrainGivesUpOnACallbackThatHangs) {
    CallbackThread thread;
    OneShotSignal gate;
    thread.post([&] { gate.wait(); });
    EXPECT_FALSE(thread.drainFor(std::chrono::milliseconds(50)));
    gate.raise();
    // The limit is generous because the drain returns as soon as the callback ends.
    EXPECT_TRUE(thread.drainFor(std::chrono::seconds(30)));
}

TEST(CallbackThread, StopDropsWhatIsQueuedAndLetsADrainGo) {
    CallbackThread thread;
    OneShotSignal running;
    OneShotSignal gate;
    std::atomic<int> ran{0};
    thread.post([&] {
        running.raise();
        gate.wait();
        ++ran;
    });
    thread.post([&] { ++ran; });
    // Without this wait, stop could drop the first callback before it began, and ran would end at
    // 0.
    running.wait();
    auto drained = std::async(std::launch::async, [&] { thread.drain(); });
    auto stopped = std::async(std::launch::async, [&] { thread.stop(); });
    EXPECT_EQ(drained.wait_for(std::chrono::seconds(2)), std::future_status::ready)
        << "a drain must not wait for callbacks that stop dropped";
    EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout)
        << "stop waits for the running callback";
    gate.raise();
    stopped.get();
    // A post after stop is dropped too, and the drain behind it returns, so only the callback that
    // was already running has counted.
    thread.post([&] { ++ran; });
    thread.drain();
    EXPECT_EQ(ran, 1);
}
