// The signalling connection over the real Linux transport against the test server.
#include <gtest/gtest.h>

#include <thread>

#include "host.h"
#include "router.h"
#include "signal_server.h"
#include "signalling.h"
#include "support.h"

TEST(SignalConnLive, HelloAfterEveryConnectAndMessagesReachTheRouter) {
    SignalServer server = SignalServer::start();
    ScopedEnv trust("SSL_CERT_FILE", SignalServer::caPath());
    const std::optional<DeviceIdentity> identity = DeviceIdentity{"", "s3cret"};

    std::mutex mu;
    std::vector<std::string> received;
    SignalConn* self = nullptr;
    SignalConn conn([&] { self->send(deviceHello(identity)); },
                    [&](SignalMsg msg) {
                        std::lock_guard lock(mu);
                        received.push_back(msg.type);
                    },
                    [&] { return dialWebSocket(server.url()); }, systemClock());
    self = &conn;
    std::stop_source stop;
    std::jthread signalling([&] { conn.run(stop.get_token()); });

    const std::string hello = R"({"type":"device-hello","device_secret":"s3cret","device_name":")" +
                              defaultDeviceName() + R"(","platform":"linux"})";
    ASSERT_TRUE(server.waitHandshake());
    EXPECT_EQ(server.waitMessage(), hello);
    server.send(R"({"type":"device-ready","paired":true})");
    server.send(R"({"type":1})");
    server.send(R"({"type":"incoming-viewer"})");

    // After a drop the agent dials again a second later and announces itself again.
    server.drop();
    ASSERT_TRUE(server.waitHandshake());
    EXPECT_EQ(server.waitMessage(), hello);
    {
        std::lock_guard lock(mu);
        EXPECT_EQ(received, (std::vector<std::string>{"device-ready", "incoming-viewer"}));
    }

    stop.request_stop();
    server.drop();  // ends the read loop, so run() sees the stop request
}
