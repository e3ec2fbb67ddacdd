#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <thread>

#include "fake_clock.h"
#include "log_capture.h"
#include "signalling.h"

using namespace std::chrono_literals;

namespace {

// What happened on the fake connections, in order: "read", "write:<text>".
struct Events {
    std::mutex mu;
    std::vector<std::string> list;
    void add(std::string event) {
        std::lock_guard lock(mu);
        list.push_back(std::move(event));
    }
};

class FakeConnection final : public WebSocketConnection {
public:
    FakeConnection(Events& events, std::deque<std::string> incoming, bool failWrites = false)
        : events_(events), incoming_(std::move(incoming)), failWrites_(failWrites) {}

    Result<std::string> read() override {
        events_.add("read");
        if (incoming_.empty()) {
            return fail("connection closed");
        }
        std::string next = std::move(incoming_.front());
        incoming_.pop_front();
        return next;
    }

    Result<void> write(std::string_view text) override {
        if (writing_.exchange(true)) {
            ADD_FAILURE() << "two writes at once";
        }
        events_.add("write:" + std::string(text));
        writing_ = false;
        if (failWrites_) {
            return fail("broken pipe");
        }
        return {};
    }

private:
    Events& events_;
    std::deque<std::string> incoming_;
    bool failWrites_;
    std::atomic<bool> writing_{false};
};

using Dial = Result<std::unique_ptr<WebSocketConnection>>;

}  // namespace

TEST(SignalConn, BackOffDoublesUpTo32Seconds) {
    LogCapture log;
    std::stop_source stop;
    FakeClock clock;
    clock.stopAfter(8, stop);
    SignalConn conn(
        nullptr, nullptr, [] { return Dial(fail("connection refused")); }, clock);
    conn.run(stop.get_token());

    const std::vector<std::chrono::nanoseconds> expected{1s, 2s, 4s, 8s, 16s, 32s, 32s, 32s};
    EXPECT_EQ(clock.durations(), expected);
    ASSERT_EQ(log.messages().size(), 8u);
    EXPECT_EQ(log.messages()[0], "signaling connection failed, retrying in 1s: connection refused");
    EXPECT_EQ(log.messages()[7],
              "signaling connection failed, retrying in 32s: connection refused");
}

TEST(SignalConn, HelloBeforeFirstReadThenMessagesInOrderAndBackOffStartsAgain) {
    LogCapture log;
    Events events;
    std::stop_source stop;
    FakeClock clock;
    clock.stopAfter(5, stop);
    int dials = 0;
    SignalConn* self = nullptr;
    std::vector<SignalMsg> received;
    SignalConn conn([&] { self->send({.type = "device-hello"}); },
                    [&](SignalMsg msg) { received.push_back(std::move(msg)); },
                    [&]() -> Dial {
                        ++dials;
                        if (dials == 3) {
                            return std::make_unique<FakeConnection>(
                                events, std::deque<std::string>{
                                            R"({"type":"device-ready","paired":true})",
                                            R"({"type":7})", R"({"type":"incoming-viewer"})"});
                        }
                        return Dial(fail("no route to host"));
                    },
                    clock);
    self = &conn;
    conn.run(stop.get_token());

    // Failures wait 1 s then 2 s; after the drop 1 s, and the back-off starts again at 1 s.
    const std::vector<std::chrono::nanoseconds> expected{1s, 2s, 1s, 1s, 2s};
    EXPECT_EQ(clock.durations(), expected);
    ASSERT_GE(events.list.size(), 2u);
    EXPECT_EQ(events.list[0], R"(write:{"type":"device-hello"})");
    EXPECT_EQ(events.list[1], "read");
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].type, "device-ready");
    EXPECT_TRUE(received[0].paired);
    EXPECT_EQ(received[1].type, "incoming-viewer");

    const std::vector<std::string> messages = log.messages();
    ASSERT_EQ(messages.size(), 7u);
    EXPECT_EQ(messages[2], "signaling connected");
    EXPECT_EQ(messages[3].rfind("could not decode signal message: ", 0), 0u) << messages[3];
    EXPECT_EQ(messages[4], "signaling disconnected, will retry");
    EXPECT_EQ(messages[5], "signaling connection failed, retrying in 1s: no route to host");
}

TEST(SignalConn, SendWhileDisconnectedIsDroppedSilently) {
    LogCapture log;
    std::stop_source stop;
    FakeClock clock;
    clock.stopAfter(1, stop);
    SignalConn conn(
        nullptr, nullptr, [] { return Dial(fail("x")); }, clock);
    conn.send({.type = "consent-allow"});
    EXPECT_TRUE(log.messages().empty());
}

TEST(SignalConn, FailedWritesAndEncodingAreLoggedAndDropped) {
    LogCapture log;
    Events events;
    std::stop_source stop;
    FakeClock clock;
    clock.stopAfter(1, stop);
    SignalConn* self = nullptr;
    SignalConn conn(
        [&] {
            self->send({.type = "ice-candidate", .candidate = "{broken"});
            self->send({.type = "device-hello"});
        },
        nullptr,
        [&]() -> Dial {
            return std::make_unique<FakeConnection>(events, std::deque<std::string>{}, true);
        },
        clock);
    self = &conn;
    conn.run(stop.get_token());
    const std::vector<std::string> messages = log.messages();
    ASSERT_EQ(messages.size(), 4u);
    EXPECT_EQ(messages[1].rfind("could not encode signal message: candidate: ", 0), 0u)
        << messages[1];
    EXPECT_EQ(messages[2], "could not send signal message: broken pipe");
}

TEST(SignalConn, SendsFromManyThreadsNeverOverlap) {
    Events events;
    std::stop_source stop;
    FakeClock clock;
    clock.stopAfter(1, stop);
    std::atomic<bool> connected{false};
    std::atomic<bool> sendersDone{false};
    SignalConn* self = nullptr;

    // The read loop waits until the senders have finished, so the connection stays up.
    class HoldingConnection final : public WebSocketConnection {
    public:
        HoldingConnection(Events& events, std::atomic<bool>& done)
            : inner_(events, {}), done_(done) {}
        Result<std::string> read() override {
            while (!done_) {
                std::this_thread::sleep_for(1ms);
            }
            return fail("closed");
        }
        Result<void> write(std::string_view text) override { return inner_.write(text); }

    private:
        FakeConnection inner_;
        std::atomic<bool>& done_;
    };

    SignalConn conn(
        [&] { connected = true; }, nullptr,
        [&]() -> Dial { return std::make_unique<HoldingConnection>(events, sendersDone); }, clock);
    self = &conn;
    std::jthread reader([&] { self->run(stop.get_token()); });
    while (!connected) {
        std::this_thread::sleep_for(1ms);
    }
    {
        std::vector<std::jthread> senders;
        for (int t = 0; t < 4; ++t) {
            senders.emplace_back([&conn, t] {
                for (int i = 0; i < 50; ++i) {
                    conn.send({.type = "ice-candidate", .message = std::to_string(t * 100 + i)});
                }
            });
        }
    }
    sendersDone = true;
    reader.join();
    EXPECT_EQ(events.list.size(), 200u);
}
