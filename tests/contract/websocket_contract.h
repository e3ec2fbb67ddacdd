// The WebSocket transport's contract, which the Beast and the WinHTTP transports both keep
// against the signalling test server: the opening handshake, the frames on the wire, whole
// messages read back, pings answered while a read waits. Each OS's fixture file supplies the
// setting a transport needs to reach the test server.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "signal_server.h"
#include "websocket.h"

// For its life: the test CA trusted by this OS's transport, and no proxy from the environment
// the tests run in, so that only what a test sets counts.
class TransportSetting {
public:
    virtual ~TransportSetting() = default;
};

std::unique_ptr<TransportSetting> newTransportSetting();

// Whether pings that carry a payload are answered with it here; Wine 8's WinHTTP answers only
// empty ones.
bool answersPingPayloads();

// What a test waits for when it expects nothing to come.
inline constexpr std::chrono::milliseconds quiet{300};

// A read() running on its own thread, as the signalling thread runs it. Should the read never
// end, the server drops the connection, so that the test fails instead of hanging.
class BackgroundRead {
public:
    BackgroundRead(WebSocketConnection& connection, SignalServer& server)
        : server_(server),
          result_(std::async(std::launch::async, [&connection] { return connection.read(); })) {}
    ~BackgroundRead() {
        if (result_.valid() &&
            result_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            try {
                server_.drop();
            } catch (const std::exception& e) {
                ADD_FAILURE() << "a read still waits, and the server cannot drop it: " << e.what();
            }
        }
    }
    BackgroundRead(const BackgroundRead&) = delete;
    BackgroundRead& operator=(const BackgroundRead&) = delete;

    // Whether the read still waits after `wait`.
    bool pendingAfter(std::chrono::milliseconds wait) const {
        return result_.wait_for(wait) == std::future_status::timeout;
    }
    // The read's result, or nothing when it has not ended within `timeout`.
    std::optional<Result<std::string>> get(
        std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        if (result_.wait_for(timeout) != std::future_status::ready) {
            return std::nullopt;
        }
        return result_.get();
    }

private:
    SignalServer& server_;
    std::future<Result<std::string>> result_;
};

// One read, given 10 s: the message, or a text that says what came instead.
std::string readOne(WebSocketConnection& connection, SignalServer& server);

// Dials with this OS's transport setting in force.
class WebSocketTest : public ::testing::Test {
protected:
    // Dials the server's listener and waits until the server has seen the handshake.
    std::unique_ptr<WebSocketConnection> connect(SignalServer& server) {
        Result<std::unique_ptr<WebSocketConnection>> dialled = dialWebSocket(server.url());
        if (!dialled) {
            const std::optional<nlohmann::json> violation = server.waitEvent("violation", quiet);
            ADD_FAILURE() << dialled.error().message()
                          << (violation ? "\nthe server objected: " + violation->dump() : "");
            return nullptr;
        }
        EXPECT_TRUE(server.waitHandshake());
        return std::move(*dialled);
    }

    std::unique_ptr<TransportSetting> setting_ = newTransportSetting();
};
