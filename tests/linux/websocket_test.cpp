// What only the Linux WebSocket transport does against the signalling test server: pings with a
// payload inside a fragmented message, messages beyond Beast's default size limit, writes from
// several threads, its texts for every way a dial or a connection fails, and SOCKS and
// authenticating proxies. What both transports do is their contract
// (tests/contract/websocket_contract.cpp).
#include "websocket.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <thread>
#include <vector>

#include "signal_server.h"
#include "support.h"
#include "websocket_contract.h"

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

using Connection = std::unique_ptr<WebSocketConnection>;

// read() on a thread of its own, so that the test can act while it waits.
std::future<Result<std::string>> readLater(WebSocketConnection& connection) {
    return std::async(std::launch::async, [&connection] { return connection.read(); });
}

}  // namespace

TEST_F(WebSocketTest, ReadsAMessageFromFragments) {
    SignalServer server = SignalServer::start();
    Connection connection = connect(server);
    ASSERT_TRUE(connection);
    server.sendFrame(1, false, "one ");
    server.ping("between");
    server.sendFrame(0, false, "two ");
    server.sendFrame(0, true, "three");
    EXPECT_EQ(connection->read(), "one two three");
}

// The cap counts a fragmented message as a whole: two fragments of 1 MiB are over it.
TEST_F(WebSocketTest, AFragmentedMessageOverTheCapEndsTheConnection) {
    constexpr int fragments = 2;
    SignalServer server = SignalServer::start();
    Connection connection = connect(server);
    ASSERT_TRUE(connection);
    auto message = readLater(*connection);
    const std::string megabyte(maxMessageBytes, 'b');
    for (int i = 0; i < fragments; ++i) {
        server.sendFrame(i == 0 ? 2 : 0, i + 1 == fragments, megabyte);
    }
    const auto got = message.get();
    ASSERT_FALSE(got) << got->size() << " bytes read";
    EXPECT_NE(got.error().message().find("websocket read"), std::string::npos)
        << got.error().message();
}

TEST_F(WebSocketTest, AnswersTheServersCloseAndThenFails) {
    SignalServer server = SignalServer::start();
    Connection connection = connect(server);
    ASSERT_TRUE(connection);
    auto message = readLater(*connection);
    server.close(4001);
    const auto answer = server.waitFrame();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->opcode, 8);
    EXPECT_TRUE(answer->masked);
    EXPECT_EQ(answer->payload.substr(0, 2), std::string("\x0f\xa1", 2)) << "echoes the code";

    const auto ended = message.get();
    ASSERT_FALSE(ended);
    EXPECT_THAT(ended.error().message(), HasSubstr("closed by the server with code 4001"));
    const auto later = connection->read();
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().message(), ended.error().message());
    const auto written = connection->write("too late");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message(), ended.error().message());
    EXPECT_TRUE(server.waitDisconnect());
}

TEST_F(WebSocketTest, ADroppedConnectionFailsTheWaitingRead) {
    SignalServer server = SignalServer::start();
    Connection connection = connect(server);
    ASSERT_TRUE(connection);
    auto message = readLater(*connection);
    server.drop();
    const auto ended = message.get();
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().message(), "websocket read: the server dropped the connection");
    EXPECT_FALSE(connection->read());
}

// The dial's bound covers only the dial: a read that waits past it, and a write after it, work.
TEST_F(WebSocketTest, NoDeadlineOnceConnected) {
    SignalServer server = SignalServer::start();
    auto connection = dialWebSocketWithin(server.url(), 500ms);
    ASSERT_TRUE(connection) << connection.error().message();
    auto message = readLater(**connection);
    std::this_thread::sleep_for(1s);
    server.send("still here");
    EXPECT_EQ(message.get(), "still here");
    ASSERT_TRUE((*connection)->write("so am I"));
    EXPECT_EQ(server.waitMessage(), "so am I");
}

TEST_F(WebSocketTest, PlainWsForTests) {
    SignalServer server = SignalServer::start(ListenMode::plain);
    ASSERT_THAT(server.url(), StartsWith("ws://"));
    Connection connection = connect(server);
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->write("plain"));
    EXPECT_EQ(server.waitMessage(), "plain");
    server.send("back");
    EXPECT_EQ(connection->read(), "back");
}

TEST_F(WebSocketTest, WritesFromSeveralThreadsWhileReadWaits) {
    constexpr int threads = 4;
    constexpr int each = 25;
    SignalServer server = SignalServer::start();
    Connection connection = connect(server);
    ASSERT_TRUE(connection);
    auto message = readLater(*connection);
    std::vector<std::thread> writers;
    std::atomic<int> failures = 0;
    for (int t = 0; t < threads; ++t) {
        writers.emplace_back([&, t] {
            for (int i = 0; i < each; ++i) {
                // Long enough to take several frames, so that interleaving would show.
                const std::string text = std::to_string(t) + ":" + std::to_string(i) + ":" +
                                         std::string(5000, static_cast<char>('a' + t));
                if (!connection->write(text)) {
                    ++failures;
                }
            }
        });
    }
    for (auto& writer : writers) {
        writer.join();
    }
    EXPECT_EQ(failures, 0);

    std::map<int, int> next;  // per thread, the index of its next message
    for (int n = 0; n < threads * each; ++n) {
        const auto got = server.waitMessage();
        ASSERT_TRUE(got) << "message " << n;
        const int t = std::stoi(*got);
        const auto second = got->find(':', 2);
        EXPECT_EQ(std::stoi(got->substr(2)), next[t]++) << "thread " << t << " out of order";
        EXPECT_EQ(got->substr(second + 1), std::string(5000, static_cast<char>('a' + t)));
    }
    server.send("done");
    EXPECT_EQ(message.get(), "done");
}

TEST_F(WebSocketTest, DialFailsWithAClearError) {
    struct Case {
        ListenMode mode;
        const char* error;
    };
    const Case cases[] = {
        {ListenMode::untrustedCert, "tls handshake: certificate verify failed: "},
        {ListenMode::wrongHostCert, "tls handshake: certificate verify failed: hostname mismatch"},
        {ListenMode::refuse, "tls handshake: the server closed the connection"},
        {ListenMode::badAccept, "websocket handshake: "},
        {ListenMode::stall, "dial timed out after 1s"},
    };
    for (const Case& c : cases) {
        SignalServer server = SignalServer::start(c.mode);
        const auto began = std::chrono::steady_clock::now();
        const auto connection = dialWebSocketWithin(server.url(), 1s);
        const auto took = std::chrono::steady_clock::now() - began;
        ASSERT_FALSE(connection) << c.error;
        EXPECT_THAT(connection.error().message(), StartsWith(c.error));
        EXPECT_LT(took, 5s) << c.error;
        if (c.mode == ListenMode::stall) {
            EXPECT_GE(took, 1s);
            EXPECT_TRUE(server.waitHandshake()) << "the stall is after the upgrade request";
        }
        if (c.mode == ListenMode::badAccept) {
            EXPECT_THAT(connection.error().message(), HasSubstr("Sec-WebSocket-Accept"));
        }
    }
}

TEST_F(WebSocketTest, DialFailsWhenNothingListens) {
    const std::uint16_t port = freePort();
    const auto connection = dialWebSocket("wss://localhost:" + std::to_string(port) + "/");
    ASSERT_FALSE(connection);
    EXPECT_EQ(connection.error().message(),
              "dial localhost:" + std::to_string(port) + ": connection refused");
}

TEST_F(WebSocketTest, DialsThroughAProxy) {
    struct Case {
        const char* kind;
        const char* scheme;
        const char* demandUser;  // "" = the proxy wants no credentials
        const char* demandPass;
        const char* userInfo;  // as it stands in HTTPS_PROXY, "" for none
        const char* error;     // nullptr = the dial succeeds
        const char* auth;      // the proxy's verdict
    };
    const Case cases[] = {
        {"http", "http", "", "", "", nullptr, "ok"},
        {"http", "", "agent", "p@ss:w%rd", "agent:p%40ss%3Aw%25rd@", nullptr, "ok"},
        {"http", "http", "agent", "secret", "", "answered 407 Proxy Authentication Required",
         "missing"},
        {"http", "http", "agent", "secret", "agent:wrong@",
         "answered 407 Proxy Authentication Required", "bad"},
        {"socks5", "socks5", "", "", "", nullptr, "ok"},
        {"socks5", "socks5h", "agent", "p@ss:w%rd", "agent:p%40ss%3Aw%25rd@", nullptr, "ok"},
        {"socks5", "socks5", "agent", "secret", "", "needs a user name and password", "missing"},
        {"socks5", "socks5", "agent", "secret", "agent:wrong@", "user name and password refused",
         "bad"},
    };
    for (const Case& c : cases) {
        SignalServer server = SignalServer::start();
        const std::uint16_t proxyPort = server.proxy(c.kind, c.demandUser, c.demandPass);
        const std::string proxyUrl = std::string(c.scheme) + (*c.scheme ? "://" : "") + c.userInfo +
                                     "127.0.0.1:" + std::to_string(proxyPort);
        const std::string target = "localhost:" + std::to_string(server.port());
        ScopedEnv proxyEnv("HTTPS_PROXY", proxyUrl);

        auto connection = dialWebSocket(server.url());
        const auto event = server.waitProxyEvent();
        ASSERT_TRUE(event) << proxyUrl;
        EXPECT_EQ(event->value("auth", ""), c.auth) << proxyUrl;
        if (c.error) {
            ASSERT_FALSE(connection) << proxyUrl;
            EXPECT_THAT(connection.error().message(), HasSubstr(c.error)) << proxyUrl;
            continue;
        }
        ASSERT_TRUE(connection) << proxyUrl << ": " << connection.error().message();
        EXPECT_EQ(event->value("outcome", ""), "tunnel") << proxyUrl;
        EXPECT_EQ(event->value("target", ""), target) << proxyUrl;
        ASSERT_TRUE(server.waitHandshake()) << proxyUrl;
        ASSERT_TRUE((*connection)->write("through the proxy"));
        EXPECT_EQ(server.waitMessage(), "through the proxy") << proxyUrl;
        server.send("and back");
        EXPECT_EQ((*connection)->read(), "and back") << proxyUrl;
        if (std::string_view(c.kind) == "http") {
            const std::string request = event->value("request", "");
            EXPECT_THAT(request, StartsWith("CONNECT " + target + " HTTP/1.1\r\n"));
            EXPECT_THAT(request, HasSubstr("\r\nHost: " + target + "\r\n"));
        }
    }
}

TEST_F(WebSocketTest, HttpProxyErrorNamesTheTargetAndTheStatus) {
    SignalServer server = SignalServer::start();
    const std::uint16_t proxyPort = server.proxy("http", "agent", "secret");
    ScopedEnv proxyEnv("HTTPS_PROXY", "http://127.0.0.1:" + std::to_string(proxyPort));
    const auto connection = dialWebSocket(server.url());
    ASSERT_FALSE(connection);
    EXPECT_EQ(connection.error().message(),
              "proxy CONNECT to localhost:" + std::to_string(server.port()) +
                  " answered 407 Proxy Authentication Required");
}

TEST_F(WebSocketTest, NoProxyBypassesTheProxy) {
    SignalServer server = SignalServer::start();
    const std::uint16_t proxyPort = server.proxy("http", "", "");
    ScopedEnv proxyEnv("https_proxy", "http://127.0.0.1:" + std::to_string(proxyPort));
    ScopedEnv noProxyEnv("no_proxy", "corvane.example, localhost:" + std::to_string(server.port()));
    Connection connection = connect(server);
    ASSERT_TRUE(connection);
    EXPECT_FALSE(server.waitProxyEvent(quiet));
}

TEST_F(WebSocketTest, UnsupportedProxySchemeFailsTheDial) {
    ScopedEnv proxyEnv("HTTPS_PROXY", "ftp://127.0.0.1:21");
    const auto connection = dialWebSocket("wss://localhost:8443/");
    ASSERT_FALSE(connection);
    EXPECT_EQ(connection.error().message(),
              R"(dial localhost:8443: unsupported proxy scheme "ftp")");
}

TEST_F(WebSocketTest, ProxyThatIsNotThereFailsTheDial) {
    const std::uint16_t port = freePort();
    ScopedEnv proxyEnv("HTTPS_PROXY", "socks5://localhost:" + std::to_string(port));
    const auto connection = dialWebSocket("wss://localhost:8443/");
    ASSERT_FALSE(connection);
    EXPECT_EQ(connection.error().message(),
              "dial proxy localhost:" + std::to_string(port) + ": connection refused");
}
