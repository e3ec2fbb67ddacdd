// The WebSocket transport on Boost.Beast and OpenSSL. All Beast and Asio code of the agent lives
// in this one file: those headers cost more to compile than the rest of the agent together.

// First: Asio 1.74's awaitable.hpp uses std::exchange without including <utility>, which
// GCC 12's library in C++20 and later no longer brings in by the way; any Asio header that
// pulls it in would then fail to compile.
#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include "format.h"
#include "paths.h"
#include "posix.h"
#include "proxy.h"
#include "websocket.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;
using Clock = std::chrono::steady_clock;
// On io_context's own executor type: the polymorphic default executor of beast::tcp_stream
// adds a good part to this file's compile time and buys nothing with one io_context.
using TcpStream = beast::basic_stream<tcp, asio::io_context::executor_type>;

constexpr std::chrono::milliseconds kDialLimit = std::chrono::seconds(45);
constexpr int kKeepAliveSeconds = 15;

std::string lowerFirst(std::string text) {
    if (!text.empty()) {
        text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    }
    return text;
}

std::string codeText(const ErrorCode& ec) {
    return lowerFirst(ec.message());
}

// The peer ended the TCP connection (without a close_notify, under TLS).
// Whether the connection ends because the server dropped it; whether it closed or reset the
// TCP connection depends only on timing.
bool droppedByPeer(const ErrorCode& ec) {
    return ec == asio::error::eof || ec == ssl::error::stream_truncated ||
           ec == asio::error::connection_reset;
}

// Beast 1.74 has a string_view of its own.
std::string_view view(beast::string_view text) {
    return {text.data(), text.size()};
}

// getaddrinfo cannot be abandoned, so it runs on a thread of its own that may outlive the
// dial when the resolver hangs; that thread owns a share of everything it touches.
Result<std::vector<tcp::endpoint>> resolve(const std::string& host, std::uint16_t port,
                                           Clock::time_point deadline, const Error& timedOut,
                                           const std::string& what) {
    struct Lookup {
        std::mutex lock;  // guards the rest
        std::condition_variable finished;
        bool done = false;
        std::optional<Error> error;
        std::vector<tcp::endpoint> endpoints;
    };
    auto lookup = std::make_shared<Lookup>();
    std::thread([lookup, host, port, what] {
        std::optional<Error> error;
        std::vector<tcp::endpoint> endpoints;
        try {
            addrinfo hints{};
            hints.ai_family = AF_UNSPEC;
            hints.ai_socktype = SOCK_STREAM;
            addrinfo* list = nullptr;
            const int status =
                ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
            if (status != 0) {
                error = Error(textf(
                    "%s: lookup %s: %s", what, host,
                    status == EAI_SYSTEM ? errnoText(errno) : lowerFirst(::gai_strerror(status))));
            }
            for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
                if (a->ai_family == AF_INET || a->ai_family == AF_INET6) {
                    tcp::endpoint endpoint;
                    std::memcpy(endpoint.data(), a->ai_addr, a->ai_addrlen);
                    endpoint.resize(a->ai_addrlen);
                    endpoints.push_back(endpoint);
                }
            }
            ::freeaddrinfo(list);
        } catch (const std::exception& e) {
            error = Error(textf("%s: lookup %s: %s", what, host, std::string_view(e.what())));
        }
        const std::lock_guard hold(lookup->lock);
        lookup->error = std::move(error);
        lookup->endpoints = std::move(endpoints);
        lookup->done = true;
        lookup->finished.notify_all();
    }).detach();

    std::unique_lock hold(lookup->lock);
    if (!lookup->finished.wait_until(hold, deadline, [&] { return lookup->done; })) {
        return std::unexpected(timedOut);
    }
    if (lookup->error) {
        return std::unexpected(std::move(*lookup->error));
    }
    if (lookup->endpoints.empty()) {
        return fail(textf("%s: lookup %s: no address", what, host));
    }
    return std::move(lookup->endpoints);
}

const char* socksReplyText(unsigned reply) {
    switch (reply) {
        case 1:
            return "general server failure";
        case 2:
            return "connection not allowed by ruleset";
        case 3:
            return "network unreachable";
        case 4:
            return "host unreachable";
        case 5:
            return "connection refused";
        case 6:
            return "TTL expired";
        case 7:
            return "command not supported";
        case 8:
            return "address type not supported";
        default:
            return "unknown error";
    }
}

// The dial below the TLS layer: TCP to the server or the proxy, then the proxy's tunnel. Not
// part of the connection template, so that it is compiled once rather than per stream type.
//
// Threads: only the dialling thread, which runs `io` itself: the connection's io thread does
// not exist yet. Every step ends by `deadline` (tcp's timer), or with `timedOut`.
class TcpDial {
public:
    TcpDial(asio::io_context& io, TcpStream& stream, Clock::time_point deadline, Error timedOut)
        : io_(io), tcp_(stream), deadline_(deadline), timedOut_(std::move(timedOut)) {}

    // Runs one asynchronous operation to its end.
    template <class Initiate>
    ErrorCode step(Initiate initiate) {
        ErrorCode result;
        initiate([&result](ErrorCode ec, auto&&...) { result = ec; });
        io_.restart();
        io_.run();
        return result;
    }

    // "what: cause", or the time-out.
    Error failure(const std::string& what, const ErrorCode& ec) const {
        return ec == beast::error::timeout ? timedOut_ : Error(what + ": " + codeText(ec));
    }
    const Error& timedOut() const { return timedOut_; }

    Result<void> connect(const std::string& host, std::uint16_t port, const std::string& what);
    Result<void> httpConnect(const WebSocketUrl& url, const ProxyChoice& proxy);
    Result<void> socksConnect(const WebSocketUrl& url, const ProxyChoice& proxy);

private:
    ErrorCode send(std::string_view bytes) {
        return step([&](auto done) { asio::async_write(tcp_, asio::buffer(bytes), done); });
    }

    ErrorCode receive(std::string& into, std::size_t size) {
        into.assign(size, '\0');
        return step([&](auto done) { asio::async_read(tcp_, asio::buffer(into), done); });
    }

    // One exchange with a SOCKS proxy: `request`, then an answer of `size` bytes.
    ErrorCode ask(std::string_view request, std::string& answer, std::size_t size) {
        const ErrorCode ec = send(request);
        return ec ? ec : receive(answer, size);
    }

    asio::io_context& io_;
    TcpStream& tcp_;
    Clock::time_point deadline_;
    Error timedOut_;
};

Result<void> TcpDial::connect(const std::string& host, std::uint16_t port,
                              const std::string& what) {
    auto endpoints = resolve(host, port, deadline_, timedOut_, what);
    if (!endpoints) {
        return std::unexpected(endpoints.error());
    }
    tcp_.expires_at(deadline_);
    if (const ErrorCode ec = step([&](auto done) { tcp_.async_connect(*endpoints, done); })) {
        return std::unexpected(failure(what, ec));
    }
    const int fd = tcp_.socket().native_handle();
    const int one = 1;
    const int seconds = kKeepAliveSeconds;
    if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one) != 0 ||
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds) != 0 ||
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds) != 0) {
        return fail(what + ": socket options: " + errnoText(errno));
    }
    return {};
}

Result<void> TcpDial::httpConnect(const WebSocketUrl& url, const ProxyChoice& proxy) {
    const std::string target = hostPort(url.host, url.port);
    const std::string what = "proxy CONNECT to " + target;
    std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
    if (!proxy.username.empty() || !proxy.password.empty()) {
        request +=
            "Proxy-Authorization: Basic " + base64(proxy.username + ":" + proxy.password) + "\r\n";
    }
    request += "\r\n";
    if (const ErrorCode ec = send(request)) {
        return std::unexpected(failure(what, ec));
    }
    // Only the header: a 2xx answer to CONNECT has no body, and any other answer ends the dial.
    beast::flat_buffer buffer;
    http::response_parser<http::empty_body> parser;
    if (const ErrorCode ec =
            step([&](auto done) { http::async_read_header(tcp_, buffer, parser, done); })) {
        return std::unexpected(failure(what, ec));
    }
    const auto& answer = parser.get();
    if (answer.result_int() / 100 != 2) {
        const std::string_view reason = view(
            answer.reason().empty() ? http::obsolete_reason(answer.result()) : answer.reason());
        return fail(textf("%s answered %d %s", what, answer.result_int(), reason));
    }
    if (buffer.size() != 0) {
        return fail(what + ": data before the tunnel was up");
    }
    return {};
}

Result<void> TcpDial::socksConnect(const WebSocketUrl& url, const ProxyChoice& proxy) {
    const std::string where = "socks5 proxy " + hostPort(proxy.host, proxy.port);
    const bool withPassword = !proxy.username.empty() || !proxy.password.empty();
    if (proxy.username.size() > 255 || proxy.password.size() > 255 || url.host.size() > 255) {
        return fail(where + ": user name, password or host name longer than 255 bytes");
    }
    // Greeting: version 5, the methods we offer (0 none, 2 user name and password).
    std::string answer;
    if (const ErrorCode ec = ask(withPassword ? std::string_view("\x05\x02\x00\x02", 4)
                                              : std::string_view("\x05\x01\x00", 3),
                                 answer, 2)) {
        return std::unexpected(failure(where, ec));
    }
    const auto method = static_cast<unsigned char>(answer[1]);
    if (answer[0] != 5) {
        return fail(where + ": not a socks5 proxy");
    }
    if (method == 2 && withPassword) {
        const std::string login = '\x01' + std::string(1, char(proxy.username.size())) +
                                  proxy.username + char(proxy.password.size()) + proxy.password;
        if (const ErrorCode ec = ask(login, answer, 2)) {
            return std::unexpected(failure(where, ec));
        }
        if (answer[1] != 0) {
            return fail(where + ": user name and password refused");
        }
    } else if (method == 0xff) {
        return fail(where + (withPassword ? ": no acceptable authentication method"
                                          : ": needs a user name and password"));
    } else if (method != 0) {
        return fail(textf("%s: chose authentication method %d, which we did not offer", where,
                          unsigned(method)));
    }
    // CONNECT to the host by name (address type 3): the proxy resolves it.
    const std::string request = std::string("\x05\x01\x00\x03", 4) + char(url.host.size()) +
                                url.host + char(url.port >> 8) + char(url.port & 0xff);
    if (const ErrorCode ec = ask(request, answer, 4)) {
        return std::unexpected(failure(where, ec));
    }
    if (answer[1] != 0) {
        return fail(textf("%s: CONNECT to %s: %s", where, hostPort(url.host, url.port),
                          std::string_view(socksReplyText(static_cast<unsigned char>(answer[1])))));
    }
    // The address the proxy bound, which we have no use for, and its port.
    std::size_t rest = 0;
    switch (answer[3]) {
        case 1:
            rest = 4 + 2;
            break;
        case 4:
            rest = 16 + 2;
            break;
        case 3:
            if (const ErrorCode ec = receive(answer, 1)) {
                return std::unexpected(failure(where, ec));
            }
            rest = static_cast<unsigned char>(answer[0]) + 2u;
            break;
        default:
            return fail(where + ": bad reply");
    }
    if (const ErrorCode ec = receive(answer, rest)) {
        return std::unexpected(failure(where, ec));
    }
    return {};
}

// One connection: its own io_context, and after the dial one thread that runs it.
//
// Threads: the dialling thread runs every step of the dial on io_ itself, before thread_
// exists. From then on only thread_ touches ws_, buffer_ and ended_; read() and write() (any
// thread) post their operation to it and wait for the completion, so those need no lock.
// readLock_ keeps to one read and writeLock_ to one write in flight, as Beast requires, even
// when callers do not serialise.
template <class NextLayer>
class BeastConnection final : public WebSocketConnection {
    static constexpr bool kSecure = !std::is_same_v<NextLayer, TcpStream>;

public:
    BeastConnection() requires(!kSecure) : ws_(io_) {}
    BeastConnection() requires(kSecure) : tls_(tlsContext()), ws_(io_, *tls_) {}

    ~BeastConnection() override {
        if (thread_.joinable()) {
            // Closing the socket ends any pending operation, so that io_ runs out of work.
            asio::post(io_, [this] {
                ErrorCode ignored;
                beast::get_lowest_layer(ws_).socket().close(ignored);
            });
            work_.reset();
            thread_.join();
        }
    }

    BeastConnection(const BeastConnection&) = delete;
    BeastConnection& operator=(const BeastConnection&) = delete;

    Result<void> open(const WebSocketUrl& url, const ProxyChoice& proxy, Clock::time_point deadline,
                      std::chrono::milliseconds limit);

    Result<std::string> read() override {
        try {
            const std::lock_guard one(readLock_);
            std::promise<Result<std::string>> done;
            auto answer = done.get_future();
            asio::post(io_, [this, &done] {
                if (ended_) {
                    done.set_value(std::unexpected(*ended_));
                    return;
                }
                ws_.async_read(buffer_, [this, &done](ErrorCode ec, std::size_t) {
                    done.set_value(finishRead(ec));
                });
            });
            return answer.get();
        } catch (const std::exception& e) {
            return fail(textf("websocket read: %s", std::string_view(e.what())));
        }
    }

    Result<void> write(std::string_view text) override {
        try {
            const std::lock_guard one(writeLock_);
            std::promise<Result<void>> done;
            auto answer = done.get_future();
            asio::post(io_, [this, &done, text] {
                if (ended_) {
                    done.set_value(std::unexpected(*ended_));
                    return;
                }
                ws_.async_write(asio::buffer(text), [this, &done](ErrorCode ec, std::size_t) {
                    if (ec) {
                        end(Error("websocket write: " + codeText(ec)));
                        done.set_value(std::unexpected(*ended_));
                    } else {
                        done.set_value({});
                    }
                });
            });
            return answer.get();
        } catch (const std::exception& e) {
            return fail(textf("websocket write: %s", std::string_view(e.what())));
        }
    }

private:
    static std::optional<ssl::context> tlsContext() {
        std::optional<ssl::context> context(std::in_place, ssl::context::tls_client);
        SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
        // The system's roots; OpenSSL's own SSL_CERT_FILE / SSL_CERT_DIR override them.
        ErrorCode ignored;
        context->set_default_verify_paths(ignored);
        return context;
    }

    Result<void> tlsHandshake(const WebSocketUrl& url, TcpDial& dial);
    Result<void> websocketHandshake(const WebSocketUrl& url, TcpDial& dial);

    // On thread_.
    Result<std::string> finishRead(ErrorCode ec) {
        if (ec == websocket::error::closed) {
            const websocket::close_reason& why = ws_.reason();
            std::string text = textf("websocket closed by the server with code %d", why.code);
            if (!why.reason.empty()) {
                text += " " + quote(view(why.reason));
            }
            end(Error(std::move(text)));
        } else if (droppedByPeer(ec)) {
            end(Error("websocket read: the server dropped the connection"));
        } else if (ec) {
            end(Error("websocket read: " + codeText(ec)));
        }
        if (ended_) {
            return std::unexpected(*ended_);
        }
        try {
            std::string message = beast::buffers_to_string(buffer_.data());
            buffer_.consume(buffer_.size());
            return message;
        } catch (const std::bad_alloc&) {
            // Thrown out of this completion it would leave read() waiting for good.
            const std::size_t size = buffer_.size();
            buffer_ = beast::flat_buffer();
            end(Error(textf("websocket read: no memory for a message of %d bytes", size)));
            return std::unexpected(*ended_);
        }
    }

    // On thread_: the first failure is the one every later call reports.
    void end(Error error) {
        if (!ended_) {
            ended_ = std::move(error);
        }
    }

    asio::io_context io_;
    std::optional<ssl::context> tls_;
    websocket::stream<NextLayer, false> ws_;  // false: no permessage-deflate code at all
    beast::flat_buffer buffer_;
    std::optional<Error> ended_;
    std::mutex readLock_;
    std::mutex writeLock_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::thread thread_;
};

template <class NextLayer>
Result<void> BeastConnection<NextLayer>::tlsHandshake(const WebSocketUrl& url, TcpDial& dial) {
    auto& stream = ws_.next_layer();
    SSL* ssl = stream.native_handle();
    ErrorCode notAddress;
    asio::ip::make_address(url.host, notAddress);
    // An address is checked against the certificate's IP entries and is never sent as SNI.
    const bool named =
        notAddress ? SSL_set_tlsext_host_name(ssl, url.host.c_str()) == 1 &&
                         SSL_set1_host(ssl, url.host.c_str()) == 1
                   : X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), url.host.c_str()) == 1;
    if (!named) {
        return fail("tls handshake: cannot set the server name");
    }
    stream.set_verify_mode(ssl::verify_peer);
    const ErrorCode ec =
        dial.step([&](auto done) { stream.async_handshake(ssl::stream_base::client, done); });
    if (!ec) {
        return {};
    }
    if (ec == beast::error::timeout) {
        return std::unexpected(dial.timedOut());
    }
    const long verified = SSL_get_verify_result(ssl);
    if (verified != X509_V_OK) {
        return fail(textf("tls handshake: certificate verify failed: %s",
                          std::string_view(X509_verify_cert_error_string(verified))));
    }
    return fail("tls handshake: " +
                (droppedByPeer(ec) ? "the server closed the connection" : codeText(ec)));
}

template <class NextLayer>
Result<void> BeastConnection<NextLayer>::websocketHandshake(const WebSocketUrl& url,
                                                            TcpDial& dial) {
    ws_.read_message_max(maxMessageBytes);
    ws_.auto_fragment(true);
    ws_.write_buffer_bytes(4096);
    ws_.text(true);
    std::string host = hostPort(url.host, url.port);
    if (url.port == (url.secure ? 443 : 80)) {
        host.resize(host.rfind(':'));
    }
    websocket::response_type response;
    const ErrorCode ec =
        dial.step([&](auto done) { ws_.async_handshake(response, host, url.target, done); });
    if (!ec) {
        return {};
    }
    if (ec == beast::error::timeout) {
        return std::unexpected(dial.timedOut());
    }
    if (response.result_int() != 0 && response.result() != http::status::switching_protocols) {
        return fail(textf("websocket handshake: the server answered %d %s", response.result_int(),
                          view(response.reason())));
    }
    if (ec == websocket::error::bad_sec_accept) {
        return fail("websocket handshake: the server's Sec-WebSocket-Accept is not for our key");
    }
    return fail("websocket handshake: " +
                (droppedByPeer(ec) ? "the server closed the connection" : codeText(ec)));
}

template <class NextLayer>
Result<void> BeastConnection<NextLayer>::open(const WebSocketUrl& url, const ProxyChoice& proxy,
                                              Clock::time_point deadline,
                                              std::chrono::milliseconds limit) {
    TcpDial dial(io_, beast::get_lowest_layer(ws_), deadline,
                 Error(textf("dial timed out after %s", limit)));
    Result<void> ok;
    if (proxy.kind == ProxyChoice::Kind::direct) {
        ok = dial.connect(url.host, url.port, "dial " + hostPort(url.host, url.port));
    } else {
        ok = dial.connect(proxy.host, proxy.port, "dial proxy " + hostPort(proxy.host, proxy.port));
        if (ok) {
            ok = proxy.kind == ProxyChoice::Kind::http ? dial.httpConnect(url, proxy)
                                                       : dial.socksConnect(url, proxy);
        }
    }
    if constexpr (kSecure) {
        if (ok) {
            ok = tlsHandshake(url, dial);
        }
    }
    if (ok) {
        ok = websocketHandshake(url, dial);
    }
    if (!ok) {
        return ok;
    }
    // Connected: from here on nothing times out.
    beast::get_lowest_layer(ws_).expires_never();
    io_.restart();
    work_.emplace(io_.get_executor());
    thread_ = std::thread([this] {
        for (;;) {
            try {
                io_.run();
                return;
            } catch (...) {
                // Our handlers do not throw; keep serving the others' completions.
            }
        }
    });
    return {};
}

template <class NextLayer>
Result<std::unique_ptr<WebSocketConnection>> dialAs(const WebSocketUrl& url,
                                                    const ProxyChoice& proxy,
                                                    std::chrono::milliseconds limit) {
    auto connection = std::make_unique<BeastConnection<NextLayer>>();
    if (auto ok = connection->open(url, proxy, Clock::now() + limit, limit); !ok) {
        return std::unexpected(ok.error());
    }
    return connection;
}

}  // namespace

Result<std::unique_ptr<WebSocketConnection>> dialWebSocketWithin(const std::string& url,
                                                                 std::chrono::milliseconds limit) {
    try {
        const auto parsed = parseWebSocketUrl(url);
        if (!parsed) {
            return std::unexpected(parsed.error());
        }
        const auto proxy = chooseProxy(parsed->host, parsed->port, getEnv);
        if (!proxy) {
            return std::unexpected(
                errorf("dial %s: %w", hostPort(parsed->host, parsed->port), proxy.error()));
        }
        return parsed->secure ? dialAs<beast::ssl_stream<TcpStream>>(*parsed, *proxy, limit)
                              : dialAs<TcpStream>(*parsed, *proxy, limit);
    } catch (const std::exception& e) {
        return fail(textf("dial %s: %s", url, std::string_view(e.what())));
    }
}

Result<std::unique_ptr<WebSocketConnection>> dialWebSocket(const std::string& url) {
    return dialWebSocketWithin(url, kDialLimit);
}
