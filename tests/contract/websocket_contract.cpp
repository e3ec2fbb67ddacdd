#include "websocket_contract.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fixtures.h"
#include "signal_server.h"
#include "websocket.h"

using namespace std::chrono_literals;

std::string readOne(WebSocketConnection& connection, SignalServer& server) {
    BackgroundRead read(connection, server);
    const std::optional<Result<std::string>> result = read.get();
    if (!result) {
        return "(no message within 10s)";
    }
    return *result ? **result : "(failed: " + result->error().message() + ")";
}

namespace {

constexpr int opText = 1;
constexpr int opContinuation = 0;
constexpr int opPong = 10;

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

using WebSocketContract = WebSocketTest;

}  // namespace

TEST_F(WebSocketContract, TheHandshakeCarriesOnlyTheStandardHeaders) {
    SignalServer server = SignalServer::start();
    auto connection = dialWebSocket(server.url());
    ASSERT_TRUE(connection) << connection.error().message();
    const std::optional<std::string> request = server.waitHandshake();
    ASSERT_TRUE(request);

    ASSERT_TRUE(request->ends_with("\r\n\r\n")) << *request;
    std::vector<std::string> lines;
    for (std::size_t at = 0; at + 4 <= request->size();) {
        const std::size_t end = request->find("\r\n", at);
        lines.push_back(request->substr(at, end - at));
        at = end + 2;
    }
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "GET /api/remote-devices/socket HTTP/1.1");
    std::map<std::string, std::string> headers;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::size_t colon = lines[i].find(": ");
        ASSERT_NE(colon, std::string::npos) << lines[i];
        EXPECT_TRUE(
            headers.emplace(lower(lines[i].substr(0, colon)), lines[i].substr(colon + 2)).second)
            << "repeated: " << lines[i];
    }
    // Nothing of the HTTP library's own either: no User-Agent, cache or cookie header, no
    // Origin, no subprotocol or extension.
    std::vector<std::string> names;
    for (const auto& [name, value] : headers) {
        names.push_back(name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"connection", "host", "sec-websocket-key",
                                               "sec-websocket-version", "upgrade"}))
        << *request;
    EXPECT_EQ(headers["host"], "localhost:" + std::to_string(server.port()));
    EXPECT_EQ(lower(headers["upgrade"]), "websocket");
    EXPECT_EQ(lower(headers["connection"]), "upgrade");
    EXPECT_EQ(headers["sec-websocket-version"], "13");
    EXPECT_EQ(base64Decode(headers["sec-websocket-key"]).size(), 16u);

    // A fresh key for every handshake.
    auto again = dialWebSocket(server.url());
    ASSERT_TRUE(again) << again.error().message();
    const std::optional<std::string> second = server.waitHandshake();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->find(headers["sec-websocket-key"]), std::string::npos);
}

// The first frame a text frame, the rest continuations, only the last one final, every one
// masked and with no reserved bit.
TEST_F(WebSocketContract, MessagesAreSentInMaskedFramesOfAtMost4096Bytes) {
    struct Case {
        std::size_t size;
        std::vector<std::size_t> frames;
    };
    const Case cases[] = {
        {0, {0}},       {1, {1}},          {5, {5}},
        {4096, {4096}}, {4097, {4096, 1}}, {10000, {4096, 4096, 1808}},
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
        std::string joined;
        for (std::size_t i = 0; i < c.frames.size(); ++i) {
            const std::optional<ServerFrame> frame = server.waitFrame();
            ASSERT_TRUE(frame) << "frame " << i;
            EXPECT_EQ(frame->opcode, i == 0 ? opText : opContinuation) << "frame " << i;
            EXPECT_EQ(frame->fin, i + 1 == c.frames.size()) << "frame " << i;
            EXPECT_TRUE(frame->masked) << "frame " << i;
            EXPECT_EQ(frame->rsv, 0) << "frame " << i;
            EXPECT_EQ(frame->payload.size(), c.frames[i]) << "frame " << i;
            joined += frame->payload;
        }
        EXPECT_EQ(joined, text);
        EXPECT_EQ(server.waitMessage(), text);
    }
    EXPECT_FALSE(server.waitFrame(quiet)) << "more frames than expected";
    EXPECT_FALSE(server.waitEvent("violation", quiet));
}

// Text and binary are read alike, whole, in the order they came, however the server split them
// into frames and however much larger than the library's buffers they are.
TEST_F(WebSocketContract, ReadReturnsWholeMessagesOfEitherKind) {
    SignalServer server = SignalServer::start();
    const std::unique_ptr<WebSocketConnection> connection = connect(server);
    ASSERT_TRUE(connection);

    const std::string binary("\x00\xff\x01 binary\r\n", 12);
    server.send("{\"type\":\"hello\"}");
    server.sendBinary(binary);
    server.send("");
    EXPECT_EQ(readOne(*connection, server), "{\"type\":\"hello\"}");
    EXPECT_EQ(readOne(*connection, server), binary);
    EXPECT_EQ(readOne(*connection, server), "");

    server.sendFrame(opText, false, "frag");
    server.sendFrame(opContinuation, false, "ment");
    server.sendFrame(opContinuation, true, "ed");
    EXPECT_EQ(readOne(*connection, server), "fragmented");

    const std::string large(300 * 1024, 'x');
    server.send(large);
    const std::string read = readOne(*connection, server);
    EXPECT_EQ(read.size(), large.size()) << read.substr(0, 200);
    EXPECT_TRUE(read == large);
}

// Up to the cap a message is read whole; one byte more ends the connection.
TEST_F(WebSocketContract, AMessageLongerThanTheCapEndsTheConnection) {
    SignalServer server = SignalServer::start();
    const std::unique_ptr<WebSocketConnection> connection = connect(server);
    ASSERT_TRUE(connection);
    server.send(std::string(maxMessageBytes, 'x'));
    EXPECT_EQ(readOne(*connection, server).size(), maxMessageBytes);
    server.send(std::string(maxMessageBytes + 1, 'x'));
    const std::optional<Result<std::string>> read = BackgroundRead(*connection, server).get();
    ASSERT_TRUE(read) << "the read did not return";
    ASSERT_FALSE(*read) << (*read)->size() << " bytes read";
    const std::optional<Result<std::string>> after = BackgroundRead(*connection, server).get();
    ASSERT_TRUE(after);
    EXPECT_FALSE(*after) << "the connection stays ended";
}

TEST_F(WebSocketContract, AWriteGoesOutWhileAReadWaits) {
    SignalServer server = SignalServer::start();
    const std::unique_ptr<WebSocketConnection> connection = connect(server);
    ASSERT_TRUE(connection);
    BackgroundRead read(*connection, server);
    ASSERT_TRUE(read.pendingAfter(200ms));

    ASSERT_TRUE(connection->write("while reading"));
    EXPECT_EQ(server.waitMessage(), "while reading");
    server.send("answer");
    const std::optional<Result<std::string>> result = read.get();
    ASSERT_TRUE(result) << "the read did not end";
    EXPECT_EQ(result->value_or("(failed)"), "answer");
}

TEST_F(WebSocketContract, APingIsAnsweredWhileAReadWaits) {
    std::vector<std::string> payloads{""};
    if (answersPingPayloads()) {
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
        EXPECT_TRUE(pong->fin);
        EXPECT_TRUE(pong->masked);
        EXPECT_EQ(pong->payload, payload);
        EXPECT_TRUE(read.pendingAfter(quiet)) << "a ping is no message";
    }
    server.send("after the ping");
    const std::optional<Result<std::string>> result = read.get();
    ASSERT_TRUE(result) << "the read did not end";
    EXPECT_EQ(result->value_or("(failed)"), "after the ping");
}

TEST_F(WebSocketContract, DestroyingTheConnectionSendsNoCloseFrame) {
    SignalServer server = SignalServer::start();
    std::unique_ptr<WebSocketConnection> connection = connect(server);
    ASSERT_TRUE(connection);
    connection.reset();
    EXPECT_TRUE(server.waitDisconnect());
    EXPECT_FALSE(server.waitFrame(quiet));
}

// The proxy is named by address while the server stays "localhost": Wine's WinHTTP leaves out
// the CONNECT when both have the same name.
TEST_F(WebSocketContract, AnHttpProxyCarriesTheConnectionThroughConnect) {
    SignalServer server = SignalServer::start();
    const std::uint16_t proxy = server.proxy("http", "", "");
    const ScopedEnv env("HTTPS_PROXY", "http://127.0.0.1:" + std::to_string(proxy));

    const std::unique_ptr<WebSocketConnection> connection = connect(server);
    ASSERT_TRUE(connection);
    const std::optional<nlohmann::json> event = server.waitProxyEvent();
    ASSERT_TRUE(event);
    const std::string target = "localhost:" + std::to_string(server.port());
    EXPECT_EQ(event->value("auth", ""), "ok");
    EXPECT_EQ(event->value("outcome", ""), "tunnel");
    EXPECT_EQ(event->value("target", ""), target);
    const std::string request = event->value("request", "");
    EXPECT_TRUE(request.starts_with("CONNECT " + target + " HTTP/1.1\r\n")) << request;
    EXPECT_NE(request.find("\r\nHost: " + target + "\r\n"), std::string::npos) << request;

    ASSERT_TRUE(connection->write("through the proxy"));
    EXPECT_EQ(server.waitMessage(), "through the proxy");
    server.send("and back");
    EXPECT_EQ(readOne(*connection, server), "and back");
}
