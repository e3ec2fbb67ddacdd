// The signalling test server seen from a Windows test program under Wine: the control client
// on Winsock, and the server's paths as this side opens them.
#include <winsock2.h>

#include <gtest/gtest.h>

#include "signal_server.h"
#include "support.h"

using namespace std::chrono_literals;

TEST(SignalServerFromWindows, TheCaPathOpensAsAWindowsPath) {
    const std::string path = SignalServer::caPath();
    EXPECT_TRUE(path.starts_with("Z:\\")) << path;
    EXPECT_TRUE(readFile(path).starts_with("-----BEGIN CERTIFICATE-----")) << path;
}

TEST(SignalServerFromWindows, CommandsAndEventsTravelOverWinsock) {
    SignalServer server = SignalServer::start(ListenMode::plain);
    EXPECT_EQ(server.url(),
              "ws://localhost:" + std::to_string(server.port()) + "/api/remote-devices/socket");
    // A Winsock connection that ends at once: the server reports both ends of it.
    EXPECT_TRUE(portAccepts(server.port()));
    EXPECT_TRUE(server.waitEvent("connect"));
    EXPECT_TRUE(server.waitDisconnect());
    EXPECT_FALSE(server.waitHandshake(300ms));
    EXPECT_THROW(server.send("nobody is connected"), std::runtime_error);

    const std::uint16_t proxyPort = server.proxy("socks5", "", "");
    EXPECT_NE(proxyPort, server.port());
    EXPECT_TRUE(portAccepts(proxyPort));
}
