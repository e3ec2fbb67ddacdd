// The signalling test server itself, through its C++ client and plain sockets: the transports'
// tests trust what it reports and how it behaves, so both are checked byte by byte here.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>

#include "posix.h"
#include "signal_server.h"
#include "support.h"

using namespace std::chrono_literals;

namespace {

// What a test waits for when it expects nothing to come.
constexpr auto quiet = 300ms;

// A TCP connection to 127.0.0.1 with the bytes it received so far.
class RawSocket {
public:
    explicit RawSocket(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        const int on = 1;
        setsockopt(fd_.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            throw std::runtime_error("connect to port " + std::to_string(port) + ": " +
                                     errnoText(errno));
        }
    }

    int fd() const { return fd_.get(); }

    void send(std::string_view data) {
        while (!data.empty()) {
            const ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0) {
                throw std::runtime_error("send: " + errnoText(errno));
            }
            data.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    // Reads until `n` bytes are buffered; false when the connection ends or time runs out.
    bool fill(std::size_t n, std::chrono::milliseconds timeout = 5s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (buffered_.size() < n) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd entry{fd_.get(), POLLIN, 0};
            if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) <= 0) {
                return false;
            }
            char chunk[65536];
            const ssize_t got = ::recv(fd_.get(), chunk, sizeof chunk, 0);
            if (got <= 0) {
                ended_ = true;
                return false;
            }
            buffered_.append(chunk, static_cast<std::size_t>(got));
        }
        return true;
    }

    std::string take(std::size_t n) {
        std::string first = buffered_.substr(0, n);
        buffered_.erase(0, n);
        return first;
    }

    // Everything up to and including `terminator`, or "" when it does not come.
    std::string readThrough(std::string_view terminator, std::chrono::milliseconds timeout = 5s) {
        std::size_t at;
        while ((at = buffered_.find(terminator)) == std::string::npos) {
            if (!fill(buffered_.size() + 1, timeout)) {
                return "";
            }
        }
        return take(at + terminator.size());
    }

    // True when the peer ends the connection within `timeout` without sending anything more.
    bool endsWithoutData(std::chrono::milliseconds timeout = 5s) {
        return !fill(buffered_.size() + 1, timeout) && ended_ && buffered_.empty();
    }

    const std::string& buffered() const { return buffered_; }

private:
    UniqueFd fd_;
    std::string buffered_;
    bool ended_ = false;
};

std::string upgradeRequest(std::uint16_t port, std::string_view key = "dGhlIHNhbXBsZSBub25jZQ==") {
    return "GET /api/remote-devices/socket HTTP/1.1\r\nHost: localhost:" + std::to_string(port) +
           "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " +
           std::string(key) + "\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

// The accept of RFC 6455's own example key.
const char* const exampleAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

// A frame as a client writes it.
std::string clientFrame(int opcode, std::string_view payload, bool fin = true, int rsv = 0,
                        bool masked = true) {
    std::string frame;
    frame += static_cast<char>((fin ? 0x80 : 0) | (rsv << 4) | opcode);
    const char maskBit = masked ? static_cast<char>(0x80) : 0;
    if (payload.size() < 126) {
        frame += static_cast<char>(maskBit | static_cast<char>(payload.size()));
    } else if (payload.size() < 65536) {
        frame += static_cast<char>(maskBit | 126);
        frame += static_cast<char>(payload.size() >> 8);
        frame += static_cast<char>(payload.size() & 0xff);
    } else {
        frame += static_cast<char>(maskBit | 127);
        for (int shift = 56; shift >= 0; shift -= 8) {
            frame +=
                static_cast<char>((static_cast<std::uint64_t>(payload.size()) >> shift) & 0xff);
        }
    }
    const char key[4] = {'\x12', '\x9a', '\x00', '\xf7'};
    if (masked) {
        frame.append(key, 4);
    }
    for (std::size_t i = 0; i < payload.size(); ++i) {
        frame += masked ? static_cast<char>(payload[i] ^ key[i % 4]) : payload[i];
    }
    return frame;
}

std::string closePayload(int code) {
    return {static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
}

// A frame as the server wrote it, with its header bytes for the checks of length encoding.
struct WireFrame {
    std::string header;
    int opcode = 0;
    bool fin = false;
    bool masked = false;
    std::string payload;
};

std::optional<WireFrame> readFrame(RawSocket& socket) {
    if (!socket.fill(2)) {
        return std::nullopt;
    }
    const auto b1 = static_cast<unsigned char>(socket.buffered()[1]);
    const std::size_t lengthBytes = (b1 & 0x7f) == 126 ? 2 : (b1 & 0x7f) == 127 ? 8 : 0;
    const std::size_t headerSize = 2 + lengthBytes + ((b1 & 0x80) ? 4 : 0);
    if (!socket.fill(headerSize)) {
        return std::nullopt;
    }
    WireFrame frame;
    frame.header = socket.take(headerSize);
    std::uint64_t length = b1 & 0x7f;
    if (lengthBytes > 0) {
        length = 0;
        for (std::size_t i = 0; i < lengthBytes; ++i) {
            length = (length << 8) | static_cast<unsigned char>(frame.header[2 + i]);
        }
    }
    if (!socket.fill(length, 10s)) {
        return std::nullopt;
    }
    const auto b0 = static_cast<unsigned char>(frame.header[0]);
    frame.opcode = b0 & 0x0f;
    frame.fin = (b0 & 0x80) != 0;
    frame.masked = (b1 & 0x80) != 0;
    frame.payload = socket.take(length);
    return frame;
}

// A plain connection that completed the opening handshake (the server's events for it read).
RawSocket upgraded(SignalServer& server) {
    RawSocket socket(server.port());
    socket.send(upgradeRequest(server.port()));
    if (socket.readThrough("\r\n\r\n").find(" 101 ") == std::string::npos) {
        throw std::runtime_error("no 101 from the server");
    }
    server.waitEvent("connect");
    server.waitHandshake();
    return socket;
}

// A TLS client on OpenSSL that checks the server's certificate against the test CA for a host
// name or an IP address, the way the Linux transport does.
class TlsClient {
public:
    TlsClient(std::uint16_t port, const std::string& host)
        : socket_(port), context_(SSL_CTX_new(TLS_client_method())) {
        if (SSL_CTX_load_verify_locations(context_.get(), SignalServer::caPath().c_str(),
                                          nullptr) != 1) {
            throw std::runtime_error("cannot load the test CA");
        }
        SSL_CTX_set_verify(context_.get(), SSL_VERIFY_PEER, nullptr);
        ssl_.reset(SSL_new(context_.get()));
        SSL_set_fd(ssl_.get(), socket_.fd());
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl_.get());
        if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) {
            SSL_set_tlsext_host_name(ssl_.get(), host.c_str());
            SSL_set1_host(ssl_.get(), host.c_str());
        }
        timeval timeout{5, 0};
        setsockopt(socket_.fd(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        connected_ = SSL_connect(ssl_.get()) == 1;
        ERR_clear_error();
    }

    bool connected() const { return connected_; }
    long verifyResult() const { return SSL_get_verify_result(ssl_.get()); }

    void send(std::string_view data) {
        if (SSL_write(ssl_.get(), data.data(), static_cast<int>(data.size())) <= 0) {
            throw std::runtime_error("SSL_write failed");
        }
    }

    // What arrives within the receive time-out set above ("" when nothing does).
    std::string readSome(std::chrono::milliseconds timeout) {
        const timeval wait{static_cast<time_t>(timeout.count() / 1000),
                           static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
        setsockopt(socket_.fd(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        char buffer[4096];
        const int n = SSL_read(ssl_.get(), buffer, sizeof buffer);
        ERR_clear_error();
        return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
    }

private:
    struct Free {
        void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
        void operator()(SSL* p) const { SSL_free(p); }
    };
    RawSocket socket_;
    std::unique_ptr<SSL_CTX, Free> context_;
    std::unique_ptr<SSL, Free> ssl_;
    bool connected_ = false;
};

}  // namespace

TEST(SignalServerHandshake, AnswersTheUpgradeAndReportsTheRequestVerbatim) {
    SignalServer server = SignalServer::start(ListenMode::plain);
    EXPECT_EQ(server.url(),
              "ws://localhost:" + std::to_string(server.port()) + "/api/remote-devices/socket");
    RawSocket client(server.port());
    const std::string request = upgradeRequest(server.port());
    client.send(request);

    EXPECT_EQ(client.readThrough("\r\n\r\n"),
              std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                          "Connection: Upgrade\r\nSec-WebSocket-Accept: ") +
                  exampleAccept + "\r\n\r\n");
    EXPECT_TRUE(server.waitEvent("connect"));
    EXPECT_EQ(server.waitHandshake(), request);
}

TEST(SignalServerHandshake, TellsWhichRequestsARealServerWouldRefuse) {
    const std::string valid = upgradeRequest(1);
    const auto replaced = [&](std::string_view from, std::string_view to) {
        std::string changed = valid;
        changed.replace(changed.find(from), from.size(), to);
        return changed;
    };
    struct Case {
        std::string request;
        const char* violation;  // nullptr: upgraded
    };
    const Case cases[] = {
        {replaced("Connection: Upgrade", "Connection: keep-alive, Upgrade"), nullptr},
        {replaced("Upgrade: websocket", "upgrade: WebSocket"), nullptr},
        {replaced("GET", "POST"), "request line"},
        {replaced("HTTP/1.1", "HTTP/1.0"), "request line"},
        {replaced("Host: localhost:1\r\n", ""), "no Host"},
        {replaced("Upgrade: websocket\r\n", ""), "Upgrade header"},
        {replaced("Connection: Upgrade", "Connection: keep-alive"), "Connection header"},
        {replaced("Version: 13", "Version: 8"), "Sec-WebSocket-Version"},
        {replaced("dGhlIHNhbXBsZSBub25jZQ==", "AAAAAAAAAAA="), "Sec-WebSocket-Key"},
        {replaced("Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n", ""), "Sec-WebSocket-Key"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        SignalServer server = SignalServer::start(ListenMode::plain);
        RawSocket client(server.port());
        client.send(c.request);
        const std::string answer = client.readThrough("\r\n\r\n");
        if (c.violation == nullptr) {
            EXPECT_TRUE(answer.starts_with("HTTP/1.1 101 ")) << answer;
            EXPECT_FALSE(server.waitEvent("violation", quiet));
        } else {
            EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 ")) << answer;
            const auto violation = server.waitEvent("violation");
            ASSERT_TRUE(violation);
            EXPECT_NE(violation->at("reason").get<std::string>().find(c.violation),
                      std::string::npos)
                << *violation;
            EXPECT_TRUE(client.endsWithoutData());
        }
    }
}

TEST(SignalServerHandshake, BadAcceptAnswers101WithTheAcceptOfAnotherKey) {
    SignalServer server = SignalServer::start(ListenMode::badAccept);
    TlsClient client(server.port(), "localhost");
    ASSERT_TRUE(client.connected());
    client.send(upgradeRequest(server.port()));
    const std::string answer = client.readSome(5s);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 101 ")) << answer;
    const auto accept = answer.find("Sec-WebSocket-Accept: ");
    ASSERT_NE(accept, std::string::npos) << answer;
    // Well-formed (base64 of 20 bytes), so only a client that checks the value notices.
    const std::string value = answer.substr(accept + 22, 28);
    EXPECT_NE(value, exampleAccept);
    EXPECT_EQ(base64Decode(value).size(), 20u);
}

TEST(SignalServerFrames, ReportsEveryFrameAndTheReassembledMessage) {
    SignalServer server = SignalServer::start(ListenMode::plain);
    RawSocket client = upgraded(server);
    // A text message in three fragments with a ping between them, as one write.
    client.send(clientFrame(1, "Grüß", false) + clientFrame(9, "p") + clientFrame(0, " di", false) +
                clientFrame(0, "ch"));

    // The message first: the frames that came before it must still be there afterwards.
    EXPECT_EQ(server.waitMessage(), "Grüß dich");
    const ServerFrame expected[] = {{1, false, true, "Grüß"},
                                    {9, true, true, "p"},
                                    {0, false, true, " di"},
                                    {0, true, true, "ch"}};
    for (const ServerFrame& e : expected) {
        const auto frame = server.waitFrame();
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->opcode, e.opcode);
        EXPECT_EQ(frame->fin, e.fin);
        EXPECT_EQ(frame->masked, e.masked);
        EXPECT_EQ(frame->payload, e.payload);
        EXPECT_EQ(frame->rsv, 0);
    }
    EXPECT_FALSE(server.waitFrame(quiet));
    // Pings are only reported: answering is the client's part, never the server's.
    EXPECT_FALSE(client.fill(1, quiet));
}

TEST(SignalServerFrames, ReadsEveryLengthEncodingHoweverTheBytesArrive) {
    SignalServer server = SignalServer::start(ListenMode::plain);
    RawSocket client = upgraded(server);
    // Around the limits of the 7-bit, 16-bit and 64-bit length forms.
    for (const std::size_t size : {0uz, 125uz, 126uz, 65535uz, 65536uz, 300000uz}) {
        SCOPED_TRACE(size);
        std::string payload(size, '\0');
        for (std::size_t i = 0; i < size; ++i) {
            payload[i] = static_cast<char>(i * 7 + i / 256);
        }
        const std::string frame = clientFrame(2, payload);
        // The header a byte at a time, so that the parser meets it cut at every place.
        const std::size_t header = frame.size() - payload.size();
        for (std::size_t i = 0; i < header; ++i) {
            client.send(frame.substr(i, 1));
            std::this_thread::sleep_for(2ms);
        }
        client.send(std::string_view(frame).substr(header));

        const auto message = server.waitEvent("message");
        ASSERT_TRUE(message);
        EXPECT_TRUE(message->at("binary").get<bool>());
        EXPECT_EQ(base64Decode(message->at("payload_b64").get<std::string>()), payload);
        const auto reported = server.waitFrame();
        ASSERT_TRUE(reported);
        EXPECT_EQ(reported->payload.size(), size);
    }
}

TEST(SignalServerFrames, ProtocolViolationsAreReportedAndClosedLikeARealServer) {
    struct Case {
        const char* name;
        std::string frames;
        int closeCode;
    };
    const Case cases[] = {
        {"unmasked", clientFrame(1, "x", true, 0, false), 1002},
        {"reserved bit", clientFrame(1, "x", true, 4), 1002},
        {"unknown opcode", clientFrame(3, "x"), 1002},
        {"continuation first", clientFrame(0, "x"), 1002},
        {"new message inside one", clientFrame(1, "a", false) + clientFrame(1, "b"), 1002},
        {"fragmented ping", clientFrame(9, "x", false), 1002},
        {"long ping", clientFrame(9, std::string(126, 'x')), 1002},
        {"one-byte close", clientFrame(8, "x"), 1002},
        {"text not UTF-8", clientFrame(1, "\xc3(", false) + clientFrame(0, "x"), 1007},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SignalServer server = SignalServer::start(ListenMode::plain);
        RawSocket client = upgraded(server);
        client.send(c.frames);
        EXPECT_TRUE(server.waitEvent("violation"));
        const auto close = readFrame(client);
        ASSERT_TRUE(close);
        EXPECT_EQ(close->opcode, 8);
        EXPECT_EQ(close->payload, closePayload(c.closeCode));
        EXPECT_TRUE(client.endsWithoutData());
        EXPECT_TRUE(server.waitDisconnect());
        EXPECT_FALSE(server.waitEvent("message", 0ms));
    }
}

TEST(SignalServerCommands, ReachTheClientAsUnmaskedFinalFrames) {
    SignalServer server = SignalServer::start(ListenMode::plain);
    RawSocket client = upgraded(server);
    const std::string big(70000, 'b');
    server.send("hello");
    server.sendBinary(std::string("\0\xff", 2));
    server.sendBinary(big);
    server.ping("are you there");
    server.close(1001);

    struct Expected {
        std::string header;
        std::string payload;
    };
    const Expected expected[] = {
        {"\x81\x05", "hello"},
        {std::string("\x82\x02"), std::string("\0\xff", 2)},
        {std::string("\x82\x7f\0\0\0\0\0\x01\x11\x70", 10), big},
        {"\x89\x0d", "are you there"},
        {"\x88\x02", closePayload(1001)},
    };
    for (const Expected& e : expected) {
        const auto frame = readFrame(client);
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->header, e.header);
        EXPECT_EQ(frame->payload, e.payload);
    }
    // After its own close the server waits for the client's answer, then ends the connection.
    EXPECT_FALSE(client.fill(1, quiet));
    client.send(clientFrame(8, closePayload(1001)));
    EXPECT_TRUE(client.endsWithoutData());
    const auto answer = server.waitFrame();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->opcode, 8);
    EXPECT_TRUE(server.waitDisconnect());
}

TEST(SignalServerCommands, AClientsCloseIsAnsweredWithItsCodeAndEndsTheConnection) {
    SignalServer server = SignalServer::start(ListenMode::plain);
    RawSocket client = upgraded(server);
    client.send(clientFrame(8, closePayload(1001) + "bye"));
    const auto answer = readFrame(client);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->header, "\x88\x02");
    EXPECT_EQ(answer->payload, closePayload(1001));
    EXPECT_TRUE(client.endsWithoutData());
    const auto frame = server.waitFrame();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->opcode, 8);
    EXPECT_EQ(frame->payload, closePayload(1001) + "bye");
    EXPECT_TRUE(server.waitDisconnect());
}

TEST(SignalServerCommands, DropEndsTheConnectionWithoutAFrame) {
    SignalServer server = SignalServer::start(ListenMode::plain);
    RawSocket client = upgraded(server);
    server.drop();
    EXPECT_TRUE(client.endsWithoutData());
    EXPECT_TRUE(server.waitDisconnect());
    // With its client gone there is nobody to send to, and the test hears of it.
    EXPECT_THROW(server.send("late"), std::runtime_error);
}

TEST(SignalServerModes, RefuseClosesEveryConnectionAtOnce) {
    SignalServer server = SignalServer::start(ListenMode::refuse);
    RawSocket client(server.port());
    EXPECT_TRUE(client.endsWithoutData());
    EXPECT_TRUE(server.waitEvent("connect"));
    EXPECT_TRUE(server.waitDisconnect());
    EXPECT_FALSE(server.waitHandshake(quiet));
}

TEST(SignalServerModes, StallCompletesTlsButNeverAnswersTheUpgrade) {
    SignalServer server = SignalServer::start(ListenMode::stall);
    TlsClient client(server.port(), "localhost");
    ASSERT_TRUE(client.connected());
    client.send(upgradeRequest(server.port()));
    EXPECT_EQ(server.waitHandshake(), upgradeRequest(server.port()));
    EXPECT_EQ(client.readSome(500ms), "");
}

TEST(SignalServerModes, NormalUpgradesOverTlsAndCarriesMessages) {
    SignalServer server = SignalServer::start();
    EXPECT_EQ(server.url(),
              "wss://localhost:" + std::to_string(server.port()) + "/api/remote-devices/socket");
    TlsClient client(server.port(), "localhost");
    ASSERT_TRUE(client.connected());
    client.send(upgradeRequest(server.port()));
    const std::string answer = client.readSome(5s);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 101 ")) << answer;
    EXPECT_NE(answer.find(exampleAccept), std::string::npos) << answer;
    client.send(clientFrame(1, "over TLS"));
    EXPECT_EQ(server.waitMessage(), "over TLS");
    server.send("back");
    EXPECT_EQ(client.readSome(5s),
              "\x81\x04"
              "back");
}

TEST(SignalServerModes, OnlyTheNormalCertificateVerifiesForLocalhost) {
    struct Case {
        ListenMode mode;
        std::string host;
        long verifyResult;
    };
    const Case cases[] = {
        {ListenMode::normal, "localhost", X509_V_OK},
        {ListenMode::normal, "127.0.0.1", X509_V_OK},
        {ListenMode::stall, "localhost", X509_V_OK},
        {ListenMode::badAccept, "localhost", X509_V_OK},
        {ListenMode::untrustedCert, "localhost", X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
        {ListenMode::wrongHostCert, "localhost", X509_V_ERR_HOSTNAME_MISMATCH},
        {ListenMode::wrongHostCert, "127.0.0.1", X509_V_ERR_IP_ADDRESS_MISMATCH},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host + " mode " + std::to_string(static_cast<int>(c.mode)));
        SignalServer server = SignalServer::start(c.mode);
        TlsClient client(server.port(), c.host);
        EXPECT_EQ(client.verifyResult(), c.verifyResult);
        EXPECT_EQ(client.connected(), c.verifyResult == X509_V_OK);
        if (c.verifyResult != X509_V_OK) {
            // The client's alert ends the handshake, and the server says so.
            const auto error = server.waitEvent("tls_error");
            EXPECT_TRUE(error);
        }
    }
}

TEST(SignalServerProxies, HttpConnectDemandsTheCredentialsThenTunnels) {
    SignalServer server = SignalServer::start(ListenMode::plain);
    const std::uint16_t proxyPort = server.proxy("http", "agent", "s3cret");
    RawSocket client(proxyPort);
    const std::string connect = "CONNECT localhost:" + std::to_string(server.port()) +
                                " HTTP/1.1\r\nHost: localhost:" + std::to_string(server.port()) +
                                "\r\n";
    struct Attempt {
        std::string authorization;
        const char* status;
        const char* auth;
        const char* outcome;
    };
    // One connection throughout: a refused attempt leaves it open for the next.
    const Attempt attempts[] = {
        {"", "HTTP/1.1 407 ", "missing", "denied"},
        {"Proxy-Authorization: Basic " + base64Encode("agent:wrong") + "\r\n", "HTTP/1.1 407 ",
         "bad", "denied"},
        {"Proxy-Authorization: Basic " + base64Encode("agent:s3cret") + "\r\n", "HTTP/1.1 200 ",
         "ok", "tunnel"},
    };
    for (const Attempt& a : attempts) {
        SCOPED_TRACE(a.auth);
        client.send(connect + a.authorization + "\r\n");
        const std::string answer = client.readThrough("\r\n\r\n");
        EXPECT_TRUE(answer.starts_with(a.status)) << answer;
        if (std::string_view(a.status) == "HTTP/1.1 407 ") {
            EXPECT_NE(answer.find("Proxy-Authenticate: Basic realm="), std::string::npos);
        }
        const auto event = server.waitProxyEvent();
        ASSERT_TRUE(event);
        EXPECT_EQ(event->at("kind"), "http");
        EXPECT_EQ(event->at("target"), "localhost:" + std::to_string(server.port()));
        EXPECT_EQ(event->at("auth"), a.auth);
        EXPECT_EQ(event->at("outcome"), a.outcome);
    }
    client.send(upgradeRequest(server.port()));
    EXPECT_NE(client.readThrough("\r\n\r\n").find(exampleAccept), std::string::npos);
    EXPECT_TRUE(server.waitHandshake());
}

TEST(SignalServerProxies, BothKindsRefuseTargetsBeyondThisMachine) {
    SignalServer server = SignalServer::start(ListenMode::plain);
    {
        RawSocket client(server.proxy("http", "", ""));
        client.send("CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n");
        EXPECT_TRUE(client.readThrough("\r\n\r\n").starts_with("HTTP/1.1 403 "));
    }
    {
        RawSocket client(server.proxy("socks5", "", ""));
        client.send(std::string("\x05\x01\x00", 3));
        ASSERT_TRUE(client.fill(2));
        EXPECT_EQ(client.take(2), std::string("\x05\x00", 2));
        client.send(
            std::string("\x05\x01\x00\x03\x0b"
                        "example.com\x01\xbb",
                        18));
        ASSERT_TRUE(client.fill(10));
        EXPECT_EQ(client.take(2), std::string("\x05\x02", 2));  // not allowed by the rules
    }
    for (const char* kind : {"http", "socks5"}) {
        const auto event = server.waitProxyEvent();
        ASSERT_TRUE(event);
        EXPECT_EQ(event->at("kind"), kind);
        EXPECT_EQ(event->at("target"), "example.com:443");
        EXPECT_EQ(event->at("outcome"), "forbidden-target");
    }
    EXPECT_FALSE(server.waitEvent("connect", quiet));
}

TEST(SignalServerProxies, Socks5AuthenticatesAndTunnelsToANameOrAnAddress) {
    SignalServer server = SignalServer::start(ListenMode::plain);
    const std::uint16_t port = server.port();
    const std::string portBytes{static_cast<char>(port >> 8), static_cast<char>(port & 0xff)};
    const std::string byName = std::string("\x05\x01\x00\x03\x09localhost", 14) + portBytes;
    const std::string byAddress = std::string("\x05\x01\x00\x01\x7f\x00\x00\x01", 8) + portBytes;
    const std::string password = std::string("\x01\x05") + "agent" + "\x06" + "s3cret";
    struct Case {
        const char* name;
        std::string user;
        std::string greeting;
        std::string methodAnswer;
        std::string credentials;  // "" when no sub-negotiation follows
        std::string credentialsAnswer;
        std::string request;  // "" when the proxy has refused by now
        const char* auth;
        const char* target;
    };
    const Case cases[] = {
        {"no auth, by name", "", std::string("\x05\x01\x00", 3), std::string("\x05\x00", 2), "", "",
         byName, "ok", "localhost"},
        {"auth, by address", "agent", std::string("\x05\x02\x00\x02", 4), "\x05\x02", password,
         std::string("\x01\x00", 2), byAddress, "ok", "127.0.0.1"},
        {"auth not offered", "agent", std::string("\x05\x01\x00", 3), "\x05\xff", "", "", "",
         "missing", ""},
        {"wrong password", "agent", "\x05\x01\x02", "\x05\x02",
         std::string("\x01\x05") + "agent" + "\x05" + "wrong", "\x01\x01", "", "bad", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawSocket client(server.proxy("socks5", c.user, c.user.empty() ? "" : "s3cret"));
        client.send(c.greeting);
        ASSERT_TRUE(client.fill(2));
        EXPECT_EQ(client.take(2), c.methodAnswer);
        if (!c.credentials.empty()) {
            client.send(c.credentials);
            ASSERT_TRUE(client.fill(2));
            EXPECT_EQ(client.take(2), c.credentialsAnswer);
        }
        const auto event = [&] {
            const auto e = server.waitProxyEvent();
            EXPECT_TRUE(e);
            return e.value_or(nlohmann::json::object());
        };
        if (c.request.empty()) {
            EXPECT_TRUE(client.endsWithoutData());
            const auto e = event();
            EXPECT_EQ(e.value("auth", ""), c.auth);
            EXPECT_EQ(e.value("outcome", ""), "denied");
            continue;
        }
        client.send(c.request);
        ASSERT_TRUE(client.fill(10));
        const std::string reply = client.take(10);
        EXPECT_EQ(reply.substr(0, 8), std::string("\x05\x00\x00\x01\x7f\x00\x00\x01", 8));
        const auto e = event();
        EXPECT_EQ(e.value("auth", ""), c.auth);
        EXPECT_EQ(e.value("target", ""), std::string(c.target) + ":" + std::to_string(port));
        EXPECT_EQ(e.value("outcome", ""), "tunnel");
        client.send(upgradeRequest(port));
        EXPECT_NE(client.readThrough("\r\n\r\n").find(exampleAccept), std::string::npos);
    }
}

TEST(SignalServerSessions, EachControlConnectionSeesOnlyItsOwnClients) {
    SignalServer first = SignalServer::start(ListenMode::plain);
    std::optional<SignalServer> second = SignalServer::start(ListenMode::plain);
    ASSERT_NE(first.port(), second->port());
    RawSocket client = upgraded(*second);
    EXPECT_FALSE(first.waitHandshake(quiet));
    EXPECT_THROW(first.send("nobody"), std::runtime_error);

    // Its end takes its listener and its clients with it; the other session goes on.
    const std::uint16_t gone = second->port();
    second.reset();
    EXPECT_TRUE(client.endsWithoutData());
    EXPECT_TRUE(eventually([&] { return !portAccepts(gone); }, 5s));
    EXPECT_TRUE(portAccepts(first.port()));
}

TEST(SignalServerPaths, UnixPathsAsWineShowsThem) {
    struct Case {
        const char* path;
        const char* expected;
    };
    const Case cases[] = {
        {"/work/build/signal-server/info.json", "Z:\\work\\build\\signal-server\\info.json"},
        {"/", "Z:\\"},
        {"Z:\\already\\windows", "Z:\\already\\windows"},
        {"relative/path", "relative/path"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(wineDrivePath(c.path), c.expected);
    }
}

TEST(SignalServerPaths, Base64RoundTripsEveryByteAndRejectsNonsense) {
    std::string all;
    for (int i = 0; i < 256; ++i) {
        all += static_cast<char>(i);
    }
    for (std::size_t n = 0; n <= 4; ++n) {
        EXPECT_EQ(base64Decode(base64Encode(all.substr(0, n))), all.substr(0, n));
    }
    EXPECT_EQ(base64Decode(base64Encode(all)), all);
    EXPECT_EQ(base64Encode("Man"), "TWFu");
    EXPECT_EQ(base64Encode("Ma"), "TWE=");
    for (const char* bad : {"TWF", "TW=u", "T===", "TW*u", "TWE=TWFu"}) {
        EXPECT_THROW(base64Decode(bad), std::runtime_error) << bad;
    }
}
