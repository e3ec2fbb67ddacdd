// The WebSocket client transport: one secure connection to the signalling endpoint. The
// portable core uses only this interface; each OS has its sibling (websocket_linux.cpp on
// Boost.Beast + OpenSSL, websocket_windows.cpp on WinHTTP).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "error.h"

// The longest message read() takes; a longer one ends the connection (the caller redials). No
// signalling message comes near it, and the site caps its own sockets the same way; without a
// cap, one huge frame would hold the signalling thread and the memory it takes.
inline constexpr std::size_t maxMessageBytes = 1024 * 1024;

// One open connection, after a successful opening handshake.
//
// Threads: read() is called by one thread at a time (the signalling thread); write() may be
// called from any thread, but callers serialise their writes (signalConn holds a lock around
// each), so at most one read and one write are in progress at once. Pings are answered and a
// close frame from the server is answered by the transport itself while read() waits.
// Destroying the connection releases the socket; no close frame of our own is sent.
class WebSocketConnection {
public:
    virtual ~WebSocketConnection() = default;

    // Blocks until the next complete message arrives (text and binary alike) and returns its
    // payload; an error once the connection has ended (closed by the peer, network error).
    virtual Result<std::string> read() = 0;

    // Sends `text` as one text message, masked, in frames of at most 4096 payload bytes.
    virtual Result<void> write(std::string_view text) = 0;
};

// Dials `url` (wss://host[:port]/path; ws:// is accepted for tests). Honours the HTTPS proxy
// variables of the environment (see proxy.h). Everything from name resolution to the end of
// the opening handshake is bounded to 45 s. TLS 1.2 or later, the server certificate verified
// against the system's roots and the host name (also sent as SNI), no ALPN. TCP_NODELAY on,
// keep-alive probes after 15 s idle and every 15 s. Only the standard handshake headers are
// sent: no Origin, cookie, subprotocol or extension. Once connected there is no deadline; a
// received message may be up to maxMessageBytes long.
Result<std::unique_ptr<WebSocketConnection>> dialWebSocket(const std::string& url);

// dialWebSocket with another bound than 45 s, for the transports' own tests: they make the dial
// run out, and cannot wait 45 s each time.
Result<std::unique_ptr<WebSocketConnection>> dialWebSocketWithin(const std::string& url,
                                                                 std::chrono::milliseconds limit);
