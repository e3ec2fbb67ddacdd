// The signalling test server (tests/signal-server) as the tests see it: one control connection
// that owns a WebSocket listener of a chosen behaviour, reports what clients send to it, and
// makes it send, ping, close or drop on demand. The server runs for the whole test run (the
// ctest fixture signal_server starts it); CORVANE_SIGNAL_SERVER_INFO names its info.json.
//
// Everything a control connection opened ends with it, so each test gets its own listener and
// sees only its own clients' events. Not for use by two threads at once.
//
// A failure of the harness itself (no server, a command the server refuses) throws
// std::runtime_error, which fails the test with its message; what a client did or did not do
// comes back as a value for the test to check.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

// A frame exactly as a client sent it; `payload` is unmasked.
struct ServerFrame {
    int opcode = 0;
    bool fin = false;
    bool masked = false;
    std::string payload;
    int rsv = 0;  // the three reserved bits, as a number
};

enum class ListenMode {
    normal,         // wss with a certificate for localhost from the test CA
    refuse,         // accepts the TCP connection and closes it at once
    stall,          // completes TLS, then never answers the upgrade request
    badAccept,      // answers 101 with a Sec-WebSocket-Accept for another key
    plain,          // ws: no TLS
    untrustedCert,  // a localhost certificate from a CA the tests do not trust
    wrongHostCert,  // a certificate from the test CA, for wrong.example
};

// The control connection's socket; the OS siblings implement it.
class ControlSocket {
public:
    static ControlSocket connectTo(std::uint16_t port);
    ~ControlSocket();
    ControlSocket(ControlSocket&& other) noexcept : handle_(std::exchange(other.handle_, none)) {}
    ControlSocket& operator=(ControlSocket other) noexcept {
        std::swap(handle_, other.handle_);
        return *this;
    }

    void sendAll(std::string_view data);
    // Appends what arrives within `timeout` to `into`; false when nothing came in time.
    // Throws once the server has ended the connection.
    bool receive(std::string& into, std::chrono::milliseconds timeout);

private:
    static constexpr std::intptr_t none = -1;
    explicit ControlSocket(std::intptr_t handle) : handle_(handle) {}
    std::intptr_t handle_ = none;  // a file descriptor or a SOCKET
};

class SignalServer {
public:
    // A control connection to the running server, with a listener in `mode` on `port` (0: any
    // free port; the agent built for the tests dials agentSignalPort()).
    static SignalServer start(ListenMode mode = ListenMode::normal, std::uint16_t port = 0);
    SignalServer(SignalServer&&) = default;
    SignalServer& operator=(SignalServer&&) = default;

    // Replaces the listener (and ends its clients) with a new one in `mode`.
    void listen(ListenMode mode, std::uint16_t port = 0);

    std::uint16_t port() const { return port_; }
    // "wss://localhost:PORT/api/remote-devices/socket" ("ws://" for ListenMode::plain).
    std::string url() const;
    // The test CA's certificate (PEM), as a path of this OS.
    static std::string caPath();

    // Each wait returns the oldest event of its kind not returned yet, or nothing when none
    // came within `timeout`. Events of other kinds stay queued for their own waits.
    std::optional<std::string> waitHandshake(std::chrono::milliseconds timeout = defaultTimeout);
    std::optional<ServerFrame> waitFrame(std::chrono::milliseconds timeout = defaultTimeout);
    // A reassembled text or binary message (its frames come as frames as well).
    std::optional<std::string> waitMessage(std::chrono::milliseconds timeout = defaultTimeout);
    bool waitDisconnect(std::chrono::milliseconds timeout = defaultTimeout);
    // Any event by its name: also "connect" (a TCP connection was accepted), "tls_error" (the
    // TLS handshake failed, {"reason"}) and "violation" (the client broke the protocol; the
    // server has answered as a real one would, {"reason"}).
    std::optional<nlohmann::json> waitEvent(std::string_view kind,
                                            std::chrono::milliseconds timeout = defaultTimeout);

    // To the client that completed the last handshake; each returns once the bytes are sent.
    void send(std::string_view text);  // one text frame
    void sendBinary(std::string_view bytes);
    void ping(std::string_view payload);
    void close(int code);
    void drop();  // ends the TCP connection without a close frame
    // Any single frame, unmasked unless `mask` (which no real server does).
    void sendFrame(int opcode, bool fin, std::string_view payload, int rsv = 0, bool mask = false);

    // A proxy on 127.0.0.1 that tunnels to 127.0.0.1 only: `kind` "http" (CONNECT) or "socks5";
    // with a non-empty `user` it demands these credentials. Returns its port.
    std::uint16_t proxy(std::string_view kind, std::string_view user, std::string_view pass);
    // {"kind", "target": "host:port", "auth": "ok"|"missing"|"bad", "outcome": "tunnel" |
    // "denied" | "forbidden-target" | "unreachable" | "bad-request"}, one per attempt.
    std::optional<nlohmann::json> waitProxyEvent(
        std::chrono::milliseconds timeout = defaultTimeout) {
        return waitEvent("proxy", timeout);
    }

    static constexpr std::chrono::milliseconds defaultTimeout{10000};

private:
    explicit SignalServer(ControlSocket socket) : socket_(std::move(socket)) {}
    nlohmann::json command(nlohmann::json request);
    // Reads what the server sent within `timeout` into the queues; false when nothing came.
    bool pump(std::chrono::milliseconds timeout);

    ControlSocket socket_;
    std::string buffered_;
    std::map<std::string, std::deque<nlohmann::json>, std::less<>> events_;
    std::map<int, nlohmann::json> replies_;
    int nextId_ = 1;
    std::uint16_t port_ = 0;
    bool plain_ = false;
};

// The port of the signalling address compiled into the agent under test.
std::uint16_t agentSignalPort();

std::string base64Encode(std::string_view bytes);
// Throws on text that is not standard base64.
std::string base64Decode(std::string_view text);

// A Unix path as Wine shows it to Windows programs: "/x/y" -> "Z:\x\y"; other paths unchanged.
std::string wineDrivePath(std::string_view path);
// A path the server (a Linux process) wrote, as this OS opens it: unchanged on Linux,
// wineDrivePath on Windows.
std::string nativePath(std::string_view serverPath);
