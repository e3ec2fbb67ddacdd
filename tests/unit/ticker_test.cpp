#include "ticker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "fake_clock.h"

using namespace std::chrono_literals;

TEST(Ticker, KeepsAtMostOneTickWaiting) {
    FakeClock clock{FakeClock::Sleeps::untilStepped};
    Ticker ticker(clock, 66'666'666ns);
    ticker.start();
    // Five periods pass while the consumer is busy: one tick waits, four are dropped.
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(clock.step());
    }
    EXPECT_EQ(ticker.dropped(), 4u);
    EXPECT_TRUE(ticker.next());
    // Nothing is waiting now: the next tick comes with the next period, not from a backlog.
    auto second = std::async(std::launch::async, [&] { return ticker.next(); });
    EXPECT_EQ(second.wait_for(50ms), std::future_status::timeout);
    ASSERT_TRUE(clock.step());
    EXPECT_TRUE(second.get());
    EXPECT_EQ(ticker.dropped(), 4u);
    // Every wait is one period, the first one included: no tick comes at the start.
    for (const auto duration : clock.durations()) {
        EXPECT_EQ(duration, 66'666'666ns);
    }
}

// An early tick wakes a waiting consumer, counts as the one waiting (no second one stacks up
// behind it, none is dropped for it), and leaves the regular ticks where they were.
TEST(Ticker, AnEarlyTickWakesTheConsumerWithoutMovingTheRegularOnes) {
    FakeClock clock{FakeClock::Sleeps::untilStepped};
    Ticker ticker(clock, 66'666'666ns);
    ticker.start();
    auto waiting = std::async(std::launch::async, [&] { return ticker.next(); });
    EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
    ticker.tickNow();
    EXPECT_TRUE(waiting.get());

    ticker.tickNow();
    ticker.tickNow();
    EXPECT_TRUE(ticker.next());
    auto regular = std::async(std::launch::async, [&] { return ticker.next(); });
    EXPECT_EQ(regular.wait_for(50ms), std::future_status::timeout);
    ASSERT_TRUE(clock.step());
    EXPECT_TRUE(regular.get());
    EXPECT_EQ(ticker.dropped(), 0u);

    ticker.stop();
    ticker.tickNow();
    EXPECT_FALSE(ticker.next());
}

TEST(Ticker, StopWakesTheConsumerAndWinsOverAWaitingTick) {
    FakeClock clock{FakeClock::Sleeps::untilStepped};
    Ticker ticker(clock, 66'666'666ns);
    ticker.start();
    auto waiting = std::async(std::launch::async, [&] { return ticker.next(); });
    EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
    ticker.stop();
    EXPECT_FALSE(waiting.get());

    Ticker withTick(clock, 66'666'666ns);
    withTick.start();
    ASSERT_TRUE(clock.step());
    withTick.stop();
    EXPECT_FALSE(withTick.next());
    // Both destructors return although the tick threads are in the middle of a sleep.
}

TEST(Ticker, StopEndsARealSleepAtOnce) {
    // A period of an hour: a destructor that had to wait for the sleep to end would hang.
    Ticker ticker(systemClock(), 1h);
    ticker.start();
    ticker.stop();
    EXPECT_FALSE(ticker.next());
}

TEST(Ticker, NeverStartedOrStoppedFirst) {
    FakeClock clock{FakeClock::Sleeps::untilStepped};
    Ticker ticker(clock, 1s);
    ticker.stop();
    ticker.start();
    EXPECT_FALSE(ticker.next());
    EXPECT_TRUE(clock.durations().empty()) << "a stopped ticker must not start ticking";
}
