// The WinHTTP WebSocket transport against the signalling test server, under Wine.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "signal_server.h"
#include "support.h"
#include "trusted_ca.h"
#include "websocket.h"

using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int opText = 1;
constexpr int opContinuation = 0;
constexpr int opClose = 8;
constexpr int opPong = 10;

::testing::AssertionResult contains(const std::string& text, const std::string& part) {
    if (text.find(part) != std::string::npos) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "\"" << text << "\" lacks \"" << part << "\"";
}

bool underWine() {
    return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

std::string errorOf(const Result<std::unique_ptr<WebSocketConnection>>& dialled) {
    return dialled ? std::string("(connected)") : dialled.error().message();
}

// Header names of a request head, lower-cased, with their values.
std::map<std::string, std::string> headersOf(const std::string& head) {
    std::map<std::string, std::string> headers;
    std::size_t start = head.find("\r\n");
    while (start != std::string::npos) {
        start += 2;
        const std::size_t end = head.find("\r\n", start);
        const std::string line = head.substr(start, end - start);
        if (const std::size_t colon = line.find(':'); colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            for (char& c : name) {
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            }
            const std::size_t value = line.find_first_not_of(' ', colon + 1);
            headers[name] = value == std::string::npos ? "" : line.substr(value);
        }
        start = end;
    }
    return headers;
}

// A read() running on its own thread, as the signalling thread runs it. Should the read never
// end, the server drops the connection, so that the test fails instead of hanging.
class BackgroundRead {
public:
    BackgroundRead(WebSocketConnection& connection, SignalServer& server)
        : server_(server),
          result_(std::async(std::launch::async, [&connection] { return connection.read(); })) {}
    ~BackgroundRead() {
        if (result_.valid() && result_.wait_for(0s) != std::future_status::ready) {
            try {
                server_.drop();
            } catch (const std::exception& e) {
                ADD_FAILURE() << "a read still waits, and the server cannot drop it: " << e.what();
            }
        }
    }
    BackgroundRead(const BackgroundRead&) = delete;
    BackgroundRead& operator=(const BackgroundRead&) = delete;

    bool pending() const { return result_.wait_for(0s) == std::future_status::timeout; }
    // The read's result, or nothing when it has not ended within `timeout`.
    std::optional<Result<std::string>> get(std::chrono::milliseconds timeout = 10s) {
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
std::string readOne(WebSocketConnection& connection, SignalServer& server) {
    BackgroundRead read(connection, server);
    const std::optional<Result<std::string>> result = read.get();
    if (!result) {
        return "(no message within 10s)";
    }
    return *result ? **result : "(failed: " + result->error().message() + ")";
}

class WindowsWebSocket : public ::testing::Test {
protected:
    void SetUp() override { trustCertificateAuthority(SignalServer::caPath()); }

    // Dials the server's listener and waits until the server has seen the handshake.
    std::unique_ptr<WebSocketConnection> connect(SignalServer& server) {
        Result<std::unique_ptr<WebSocketConnection>> dialled = dialWebSocket(server.url());
        if (!dialled) {
            const std::optional<nlohmann::json> violation = server.waitEvent("violation", 300ms);
            ADD_FAILURE() << dialled.error().message()
                          << (violation ? "\nthe server objected: " + violation->dump() : "");
            return nullptr;
        }
        EXPECT_TRUE(server.waitHandshake());
        return std::move(*dialled);
    }

    // Only what a test sets counts, not the environment the tests run in; Windows knows
    // https_proxy and HTTPS_PROXY as one variable.
    ScopedEnv httpsProxy_{"HTTPS_PROXY", std::nullopt};
    ScopedEnv noProxy_{"NO_PROXY", std::nullopt};
};

TEST_F(WindowsWebSocket, TheHandshakeCarriesOnlyTheStandardHeaders) {
    SignalServer server = SignalServer::start();
    Result<std::unique_ptr<WebSocketConnection>> dialled = dialWebSocket(server.url());
    ASSERT_TRUE(dialled) << errorOf(dialled);
    const std::optional<std::string> head = server.waitHandshake();
    ASSERT_TRUE(head);

    EXPECT_TRUE(head->starts_with("GET /api/remote-devices/socket HTTP/1.1\r\n")) << *head;
    const std::map<std::string, std::string> headers = headersOf(*head);
    std::vector<std::string> names;
    for (const auto& [name, value] : headers) {
        names.push_back(name);
    }
    // Nothing of WinHTTP's own either: no User-Agent, cache or cookie header, no Origin, no
    // subprotocol or extension.
    const std::vector<std::string> standard{"connection", "host", "sec-websocket-key",
                                            "sec-websocket-version", "upgrade"};
    EXPECT_EQ(names, standard) << *head;
    EXPECT_EQ(headers.at("host"), "localhost:" + std::to_string(server.port()));
    EXPECT_EQ(headers.at("sec-websocket-version"), "13");
}

// Each message goes as frames of at most 4096 payload bytes: the first a text frame, the rest
// continuations, only the last one final, every one masked.
TEST_F(WindowsWebSocket, MessagesAreSentInFramesOfAtMost4096Bytes) {
    struct Case {
        std::size_t size;
        std::vector<std::size_t> frames;
    };
    const Case cases[] = {
        {0, {0}}, {1, {1}}, {4096, {4096}}, {4097, {4096, 1}}, {10000, {4096, 4096, 1808}},
    };
    SignalServer server = SignalServer::start();
    const std::unique_ptr<WebSocketConnection> connection = connect(server);
    ASSERT_TRUE(connection);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        std::string text;
        for (std::size_t i = 0; i < c.size; ++i) {
            text += static_cast<char>('a' + i % 26);
        }
        ASSERT_TRUE(connection->write(text));
        for (std::size_t i = 0; i < c.frames.size(); ++i) {
            const std::optional<ServerFrame> frame = server.waitFrame();
            ASSERT_TRUE(frame) << "frame " << i;
            EXPECT_EQ(frame->opcode, i == 0 ? opText : opContinuation) << "frame " << i;
            EXPECT_EQ(frame->fin, i + 1 == c.frames.size()) << "frame " << i;
            EXPECT_TRUE(frame->masked) << "frame " << i;
            EXPECT_EQ(frame->payload.size(), c.frames[i]) << "frame " << i;
        }
        EXPECT_EQ(server.waitMessage(), text);
    }
    EXPECT_FALSE(server.waitEvent("violation", 200ms));
}

// Text and binary are read alike, whole, however the server split them into frames and
// however much larger than WinHTTP's buffers they are.
TEST_F(WindowsWebSocket, ReadReturnsWholeMessagesOfEitherKind) {
    SignalServer server = SignalServer::start();
    const std::unique_ptr<WebSocketConnection> connection = connect(server);
    ASSERT_TRUE(connection);

    server.send("hello");
    EXPECT_EQ(readOne(*connection, server), "hello");

    const std::string binary("\x00\x01\xfe\xff binary", 11);
    server.sendBinary(binary);
    EXPECT_EQ(readOne(*connection, server), binary);

    server.sendFrame(opText, false, "frag");
    server.sendFrame(opContinuation, false, "ment");
    server.sendFrame(opContinuation, true, "ed");
    EXPECT_EQ(readOne(*connection, server), "fragmented");

    server.send("");
    EXPECT_EQ(readOne(*connection, server), "");

    const std::string large(300 * 1024, 'x');
    server.send(large);
    const std::string read = readOne(*connection, server);
    EXPECT_EQ(read.size(), large.size()) << read.substr(0, 200);
    EXPECT_TRUE(read == large);
}

TEST_F(WindowsWebSocket, AWriteGoesOutWhileAReadWaits) {
    SignalServer server = SignalServer::start();
    const std::unique_ptr<WebSocketConnection> connection = connect(server);
    ASSERT_TRUE(connection);
    BackgroundRead read(*connection, server);
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(read.pending());

    ASSERT_TRUE(connection->write("while reading"));
    EXPECT_EQ(server.waitMessage(), "while reading");
    server.send("answer");
    const std::optional<Result<std::string>> result = read.get();
    ASSERT_TRUE(result) << "the read did not end";
    EXPECT_EQ(result->value_or("(failed)"), "answer");
}

TEST_F(WindowsWebSocket, APingIsAnsweredWhileAReadWaits) {
    // Wine 8 answers a ping that carries a payload with an empty pong and then misreads the
    // payload as the next frame; there only an empty ping can be tested.
    std::vector<std::string> payloads{""};
    if (!underWine()) {
        payloads.push_back("are you there");
    }
    SignalServer server = SignalServer::start();
    const std::unique_ptr<WebSocketConnection> connection = connect(server);
    ASSERT_TRUE(connection);
    BackgroundRead read(*connection, server);
    for (const std::string& payload : payloads) {
        SCOPED_TRACE(payload);
        server.ping(payload);
        const std::optional<ServerFrame> pong = server.waitFrame();
        ASSERT_TRUE(pong);
        EXPECT_EQ(pong->opcode, opPong);
        EXPECT_EQ(pong->payload, payload);
        EXPECT_TRUE(read.pending()) << "a ping is no message";
    }
    server.send("after the ping");
    const std::optional<Result<std::string>> result = read.get();
    ASSERT_TRUE(result) << "the read did not end";
    EXPECT_EQ(result->value_or("(failed)"), "after the ping");
}

// The server's close is answered with its status code (a normal closure when it gave none)
// and ends the connection for good.
TEST_F(WindowsWebSocket, TheServersCloseIsAnsweredAndEndsTheConnection) {
    struct Case {
        std::string payload;  // of the server's close frame
        std::string answer;   // of ours
        std::string error;
    };
    const Case cases[] = {
        {std::string("\x03\xe9", 2), std::string("\x03\xe9", 2),
         "websocket closed by the server with code 1001"},
        {std::string("\x0f\xa0going", 7), std::string("\x0f\xa0", 2),
         "websocket closed by the server with code 4000 \"going\""},
        {"", std::string("\x03\xe8", 2), "websocket closed by the server"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        SignalServer server = SignalServer::start();
        std::unique_ptr<WebSocketConnection> connection = connect(server);
        ASSERT_TRUE(connection);
        {
            BackgroundRead read(*connection, server);
            server.sendFrame(opClose, true, c.payload);

            const std::optional<Result<std::string>> result = read.get();
            ASSERT_TRUE(result) << "the read did not end";
            ASSERT_FALSE(*result);
            EXPECT_EQ(result->error().message(), c.error);
        }
        const std::optional<ServerFrame> answer = server.waitFrame();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->opcode, opClose);
        EXPECT_EQ(answer->payload, c.answer);

        const Result<std::string> again = connection->read();
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().message(), c.error);
        const Result<void> write = connection->write("too late");
        ASSERT_FALSE(write);
        EXPECT_TRUE(contains(write.error().message(), "WinHttpWebSocketSend failed"));
        EXPECT_FALSE(server.waitMessage(300ms));

        // Wine keeps the TCP connection until the handle is closed; the owner does that.
        connection.reset();
        EXPECT_TRUE(server.waitDisconnect());
    }
}

TEST_F(WindowsWebSocket, ADroppedConnectionFailsTheRead) {
    SignalServer server = SignalServer::start();
    const std::unique_ptr<WebSocketConnection> connection = connect(server);
    ASSERT_TRUE(connection);
    BackgroundRead read(*connection, server);
    std::this_thread::sleep_for(200ms);
    server.drop();

    const std::optional<Result<std::string>> result = read.get();
    ASSERT_TRUE(result) << "the read did not end";
    ASSERT_FALSE(*result);
    EXPECT_TRUE(contains(result->error().message(), "WinHttpWebSocketReceive failed"));
}

TEST_F(WindowsWebSocket, DestroyingTheConnectionSendsNoCloseFrame) {
    SignalServer server = SignalServer::start();
    std::unique_ptr<WebSocketConnection> connection = connect(server);
    ASSERT_TRUE(connection);
    connection.reset();
    EXPECT_TRUE(server.waitDisconnect());
    EXPECT_FALSE(server.waitFrame(300ms));
}

// Quiet for longer than the dial's budget: once connected, nothing times out.
TEST_F(WindowsWebSocket, AReadWaitsForAsLongAsTheServerIsQuiet) {
    SignalServer server = SignalServer::start();
    const std::unique_ptr<WebSocketConnection> connection = connect(server);
    ASSERT_TRUE(connection);
    BackgroundRead read(*connection, server);
    const std::optional<Result<std::string>> early = read.get(47s);
    EXPECT_FALSE(early) << (early && !*early ? early->error().message() : "a message came");
    server.send("at last");
    const std::optional<Result<std::string>> result = read.get();
    ASSERT_TRUE(result) << "the read did not end";
    EXPECT_EQ(result->value_or("(failed)"), "at last");
}

// Every dial that cannot end in a trustworthy WebSocket fails at once, with a text that says
// why, and no upgrade request reaches a server whose certificate failed.
TEST_F(WindowsWebSocket, DialsThatMustFailFailClearlyAndQuickly) {
    struct Case {
        const char* name;
        ListenMode mode;
        const char* says;
        bool requestSent;
    };
    const Case cases[] = {
        {"untrusted certificate", ListenMode::untrustedCert, "certificate", false},
        {"certificate for another host", ListenMode::wrongHostCert, "certificate", false},
        {"wrong Sec-WebSocket-Accept", ListenMode::badAccept, "Sec-WebSocket-Accept", true},
        {"connection closed at once", ListenMode::refuse, "WinHttpSendRequest failed", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SignalServer server = SignalServer::start(c.mode);
        const auto start = Clock::now();
        const Result<std::unique_ptr<WebSocketConnection>> dialled = dialWebSocket(server.url());
        EXPECT_LT(Clock::now() - start, 10s);
        ASSERT_FALSE(dialled);
        const std::string& error = dialled.error().message();
        EXPECT_TRUE(contains(error, "localhost:" + std::to_string(server.port())));
        EXPECT_TRUE(contains(error, c.says));
        EXPECT_EQ(server.waitHandshake(c.requestSent ? 10s : 300ms).has_value(), c.requestSent);
    }
}

TEST_F(WindowsWebSocket, NothingListeningFailsTheDial) {
    SignalServer server = SignalServer::start(ListenMode::plain);
    const std::string url = server.url();
    server.listen(ListenMode::plain);  // the first port is closed again
    const Result<std::unique_ptr<WebSocketConnection>> dialled = dialWebSocket(url);
    ASSERT_FALSE(dialled);
    EXPECT_TRUE(contains(dialled.error().message(),
                         "WinHttpSendRequest failed: A connection with the server could not be "
                         "established"));
}

TEST_F(WindowsWebSocket, AStalledHandshakeEndsAfter45Seconds) {
    SignalServer server = SignalServer::start(ListenMode::stall);
    const auto start = Clock::now();
    const Result<std::unique_ptr<WebSocketConnection>> dialled = dialWebSocket(server.url());
    const auto took = Clock::now() - start;
    ASSERT_FALSE(dialled);
    EXPECT_TRUE(contains(dialled.error().message(), "timed out after 45s"));
    EXPECT_GE(took, 44s);
    EXPECT_LT(took, 50s);
    EXPECT_TRUE(server.waitHandshake());
}

// Wine's WinHTTP leaves out the CONNECT when the proxy has the same name as the server, so the
// proxies are named by address while the server stays "localhost".
std::string proxyUrl(std::uint16_t port, const std::string& credentials = "") {
    return "http://" + credentials + "127.0.0.1:" + std::to_string(port);
}

TEST_F(WindowsWebSocket, AnHttpProxyCarriesTheConnectionThroughConnect) {
    SignalServer server = SignalServer::start();
    const std::uint16_t proxy = server.proxy("http", "", "");
    const ScopedEnv env("HTTPS_PROXY", proxyUrl(proxy));

    const std::unique_ptr<WebSocketConnection> connection = connect(server);
    ASSERT_TRUE(connection);
    const std::optional<nlohmann::json> event = server.waitProxyEvent();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->value("target", ""), "localhost:" + std::to_string(server.port()));
    EXPECT_EQ(event->value("outcome", ""), "tunnel");
    ASSERT_TRUE(connection->write("through the proxy"));
    EXPECT_EQ(server.waitMessage(), "through the proxy");
}

TEST_F(WindowsWebSocket, AnHttpProxyTakesTheCredentialsOfItsUrl) {
    if (underWine()) {
        GTEST_SKIP() << "Wine 8 sends no Proxy-Authorization with CONNECT and takes the 407 for "
                        "a failed TLS handshake";
    }
    SignalServer server = SignalServer::start();
    const std::uint16_t proxy = server.proxy("http", "agent", "s3cret:%");
    const ScopedEnv env("HTTPS_PROXY", proxyUrl(proxy, "agent:s3cret%3A%25@"));

    const std::unique_ptr<WebSocketConnection> connection = connect(server);
    ASSERT_TRUE(connection);
    std::optional<nlohmann::json> event;
    while ((event = server.waitProxyEvent()) && event->value("outcome", "") == "denied") {
        // A challenge first is fine, as long as the credentials answer it.
    }
    ASSERT_TRUE(event);
    EXPECT_EQ(event->value("auth", ""), "ok");
    EXPECT_EQ(event->value("outcome", ""), "tunnel");
}

TEST_F(WindowsWebSocket, AProxyThatRefusesTheCredentialsFailsTheDial) {
    SignalServer server = SignalServer::start();
    const std::uint16_t proxy = server.proxy("http", "agent", "s3cret");
    const ScopedEnv env("HTTPS_PROXY", proxyUrl(proxy, "agent:wrong@"));

    const Result<std::unique_ptr<WebSocketConnection>> dialled = dialWebSocket(server.url());
    ASSERT_FALSE(dialled);
    EXPECT_TRUE(
        contains(dialled.error().message(), "through proxy 127.0.0.1:" + std::to_string(proxy)));
    const std::optional<nlohmann::json> event = server.waitProxyEvent();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->value("outcome", ""), "denied");
    EXPECT_FALSE(server.waitHandshake(300ms));
}

TEST_F(WindowsWebSocket, ASocksProxyIsRefusedWithoutDialling) {
    SignalServer server = SignalServer::start();
    const std::uint16_t proxy = server.proxy("socks5", "", "");
    struct Case {
        std::string url;
        std::string named;
    };
    const Case cases[] = {
        {"socks5://127.0.0.1:" + std::to_string(proxy), "127.0.0.1:" + std::to_string(proxy)},
        {"socks5h://localhost", "localhost:1080"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        const ScopedEnv env("HTTPS_PROXY", c.url);
        const Result<std::unique_ptr<WebSocketConnection>> dialled = dialWebSocket(server.url());
        ASSERT_FALSE(dialled);
        EXPECT_EQ(dialled.error().message(), "socks5 proxies are not supported on Windows (proxy " +
                                                 c.named + " from HTTPS_PROXY)");
    }
    EXPECT_FALSE(server.waitProxyEvent(300ms));
    EXPECT_FALSE(server.waitEvent("connect", 300ms));
}

TEST_F(WindowsWebSocket, NoProxyLetsTheDialGoDirect) {
    SignalServer server = SignalServer::start();
    const std::uint16_t proxy = server.proxy("http", "", "");
    const ScopedEnv env("HTTPS_PROXY", proxyUrl(proxy));
    const ScopedEnv exception("NO_PROXY", "localhost");

    const std::unique_ptr<WebSocketConnection> connection = connect(server);
    ASSERT_TRUE(connection);
    EXPECT_FALSE(server.waitProxyEvent(300ms));
}

}  // namespace
