// What only the WinHTTP transport does against the signalling test server, under Wine: its texts
// for every way a dial or a connection fails, the bound of its dial, and what it makes of
// proxies. What both transports do is their contract (tests/contract/websocket_contract.cpp).
#include <winsock2.h>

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
#include "websocket.h"
#include "websocket_contract.h"

#include <winhttp.h>

using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int opClose = 8;

::testing::AssertionResult contains(const std::string& text, const std::string& part) {
    if (text.find(part) != std::string::npos) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "\"" << text << "\" lacks \"" << part << "\"";
}

bool underWine() {
    return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

using WindowsWebSocket = WebSocketTest;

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

// Quiet for longer than the dial's budget: once connected, nothing times out. WinHTTP's
// timeouts were set from that budget before each step of the dial.
TEST_F(WindowsWebSocket, AReadWaitsForAsLongAsTheServerIsQuiet) {
    SignalServer server = SignalServer::start();
    Result<std::unique_ptr<WebSocketConnection>> dialled = dialWebSocketWithin(server.url(), 2s);
    ASSERT_TRUE(dialled) << dialled.error().message();
    ASSERT_TRUE(server.waitHandshake());
    const std::unique_ptr<WebSocketConnection> connection = std::move(*dialled);
    BackgroundRead read(*connection, server);
    const std::optional<Result<std::string>> early = read.get(4s);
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

TEST_F(WindowsWebSocket, AStalledHandshakeEndsWhenTheDialsBudgetIsSpent) {
    SignalServer server = SignalServer::start(ListenMode::stall);
    const auto start = Clock::now();
    const Result<std::unique_ptr<WebSocketConnection>> dialled =
        dialWebSocketWithin(server.url(), 3s);
    const auto took = Clock::now() - start;
    ASSERT_FALSE(dialled);
    EXPECT_TRUE(contains(dialled.error().message(), "timed out after 3s"));
    EXPECT_GE(took, 2s);
    EXPECT_LT(took, 8s);
    EXPECT_TRUE(server.waitHandshake());
}

// Wine's WinHTTP leaves out the CONNECT when the proxy has the same name as the server, so the
// proxies are named by address while the server stays "localhost".
std::string proxyUrl(std::uint16_t port, const std::string& credentials = "") {
    return "http://" + credentials + "127.0.0.1:" + std::to_string(port);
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

// The proxy's 407 ends the dial, not the dial's budget: Wine's WinHTTP reports a timed-out TLS
// handshake through the proxy with the same text as a refused tunnel.
TEST_F(WindowsWebSocket, AProxyThatRefusesTheCredentialsFailsTheDial) {
    SignalServer server = SignalServer::start();
    const std::uint16_t proxy = server.proxy("http", "agent", "s3cret");
    const ScopedEnv env("HTTPS_PROXY", proxyUrl(proxy, "agent:wrong@"));

    const auto start = Clock::now();
    const Result<std::unique_ptr<WebSocketConnection>> dialled =
        dialWebSocketWithin(server.url(), 20s);
    EXPECT_LT(Clock::now() - start, 10s);
    ASSERT_FALSE(dialled);
    EXPECT_TRUE(contains(dialled.error().message(), "the proxy refused"));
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

// The current user's Internet settings for one test, in the binary record the settings page
// writes and WinHTTP reads (Wine 8 reads only this record, not the older ProxyEnable and
// ProxyServer values, and reports automatic detection when it is missing). What was there
// before comes back afterwards: the prefix is shared by every test.
class ScopedInternetSettings {
public:
    struct Settings {
        std::string proxy;  // "" = no fixed proxy
        std::string bypass;
        std::string script;  // a proxy script's URL, "" = none
    };

    explicit ScopedInternetSettings(const Settings& settings) : saved_(read()) {
        std::string record;
        const auto dword = [&record](DWORD value) {
            record.append(reinterpret_cast<const char*>(&value), sizeof value);
        };
        const auto text = [&](const std::string& value) {
            dword(static_cast<DWORD>(value.size()));
            record += value;
        };
        dword(0x46);  // the record's version
        dword(1);     // how often it was saved
        dword(kDirect | (settings.proxy.empty() ? 0 : kFixedProxy) |
              (settings.script.empty() ? 0 : kProxyScript));
        text(settings.proxy);
        text(settings.bypass);
        text(settings.script);
        record.append(32, '\0');
        write(record);
    }
    ~ScopedInternetSettings() {
        if (saved_) {
            write(*saved_);
        } else {
            RegDeleteKeyValueW(HKEY_CURRENT_USER, kKey, kValue);
        }
    }
    ScopedInternetSettings(const ScopedInternetSettings&) = delete;
    ScopedInternetSettings& operator=(const ScopedInternetSettings&) = delete;

private:
    static constexpr DWORD kDirect = 1;
    static constexpr DWORD kFixedProxy = 2;
    static constexpr DWORD kProxyScript = 4;
    static constexpr const wchar_t* kKey =
        L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
    static constexpr const wchar_t* kValue = L"DefaultConnectionSettings";

    static std::optional<std::string> read() {
        DWORD size = 0;
        if (RegGetValueW(HKEY_CURRENT_USER, kKey, kValue, RRF_RT_REG_BINARY, nullptr, nullptr,
                         &size) != ERROR_SUCCESS) {
            return std::nullopt;
        }
        std::string bytes(size, '\0');
        if (RegGetValueW(HKEY_CURRENT_USER, kKey, kValue, RRF_RT_REG_BINARY, nullptr, bytes.data(),
                         &size) != ERROR_SUCCESS) {
            return std::nullopt;
        }
        bytes.resize(size);
        return bytes;
    }
    static void write(const std::string& bytes) {
        ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, kKey, kValue, REG_BINARY, bytes.data(),
                                  static_cast<DWORD>(bytes.size())),
                  ERROR_SUCCESS);
    }

    std::optional<std::string> saved_;
};

// Nothing listens there: a dial that took this proxy would fail.
constexpr const char* kDeadProxy = "127.0.0.1:1";

// Without HTTPS_PROXY the proxy of the user's settings carries the dial, unless its bypass
// list names the server.
TEST_F(WindowsWebSocket, TheProxyOfTheUsersSettingsCarriesTheDial) {
    SignalServer server = SignalServer::start();
    const std::uint16_t proxy = server.proxy("http", "", "");
    const std::string address = "127.0.0.1:" + std::to_string(proxy);
    struct Case {
        std::string proxy;
        std::string bypass;
        bool tunnelled;
    };
    const Case cases[] = {
        {address, "", true},
        {"https=" + address + ";http=" + kDeadProxy, "other.test", true},
        {address, "other.test;localhost", false},
        {address, "<local>", false},
        {address, "local*", false},
        // Only an http proxy: a secure connection goes direct, as the system's own programs do.
        {std::string("http=") + kDeadProxy, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.proxy + " bypass " + c.bypass);
        const ScopedInternetSettings settings({c.proxy, c.bypass});
        const std::unique_ptr<WebSocketConnection> connection = connect(server);
        ASSERT_TRUE(connection);
        const std::optional<nlohmann::json> event = server.waitProxyEvent(c.tunnelled ? 5s : 300ms);
        EXPECT_EQ(event.has_value(), c.tunnelled);
        if (event) {
            EXPECT_EQ(event->value("outcome", ""), "tunnel");
        }
    }
}

// Serves one proxy script over HTTP on 127.0.0.1, to every request, until destroyed.
class ScriptServer {
public:
    explicit ScriptServer(std::string script) : script_(std::move(script)) {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
        listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int length = sizeof address;
        if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(listener_, 4) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ADD_FAILURE() << "the script server cannot listen: " << WSAGetLastError();
            return;
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptServer() {
        closesocket(listener_);  // ends the accept
        if (thread_.joinable()) {
            thread_.join();
        }
        WSACleanup();
    }
    ScriptServer(const ScriptServer&) = delete;
    ScriptServer& operator=(const ScriptServer&) = delete;

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/proxy.pac"; }

private:
    void serve() {
        for (;;) {
            const SOCKET client = accept(listener_, nullptr, nullptr);
            if (client == INVALID_SOCKET) {
                return;
            }
            std::string request;
            char buffer[4096];
            int got = 0;
            while (request.find("\r\n\r\n") == std::string::npos &&
                   (got = recv(client, buffer, sizeof buffer, 0)) > 0) {
                request.append(buffer, static_cast<std::size_t>(got));
            }
            const std::string answer =
                "HTTP/1.1 200 OK\r\nContent-Type: application/x-ns-proxy-autoconfig\r\n"
                "Content-Length: " +
                std::to_string(script_.size()) + "\r\nConnection: close\r\n\r\n" + script_;
            send(client, answer.data(), static_cast<int>(answer.size()), 0);
            shutdown(client, SD_SEND);
            closesocket(client);
        }
    }

    std::string script_;
    SOCKET listener_ = INVALID_SOCKET;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

// A proxy script in the settings comes before their fixed proxy; a script that cannot be had
// leaves the fixed proxy in charge.
TEST_F(WindowsWebSocket, TheProxyScriptOfTheUsersSettingsComesFirst) {
    SignalServer server = SignalServer::start();
    const std::uint16_t proxy = server.proxy("http", "", "");
    const std::string address = "127.0.0.1:" + std::to_string(proxy);
    const auto scriptSaying = [](const std::string& answer) {
        return "function FindProxyForURL(url, host) { return \"" + answer + "\"; }";
    };
    struct Case {
        const char* name;
        std::string script;  // served; "" = the script's address answers nothing
        std::string fixedProxy;
        bool tunnelled;
    };
    const Case cases[] = {
        {"the script names the proxy", scriptSaying("PROXY " + address), kDeadProxy, true},
        {"the script says direct", scriptSaying("DIRECT"), kDeadProxy, false},
        {"no script to be had", "", address, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<ScriptServer> scripts;
        std::string url = "http://127.0.0.1:1/proxy.pac";
        if (!c.script.empty()) {
            url = scripts.emplace(c.script).url();
        }
        const ScopedInternetSettings settings({c.fixedProxy, "", url});
        const std::unique_ptr<WebSocketConnection> connection = connect(server);
        ASSERT_TRUE(connection);
        const std::optional<nlohmann::json> event = server.waitProxyEvent(c.tunnelled ? 5s : 300ms);
        EXPECT_EQ(event.has_value(), c.tunnelled);
    }
}

// The environment's word is final: its proxy, and its exceptions, leave the settings unread.
TEST_F(WindowsWebSocket, TheEnvironmentWinsOverTheUsersSettings) {
    SignalServer server = SignalServer::start();
    const std::uint16_t proxy = server.proxy("http", "", "");
    const ScopedInternetSettings settings({kDeadProxy, ""});
    {
        const ScopedEnv env("HTTPS_PROXY", proxyUrl(proxy));
        const std::unique_ptr<WebSocketConnection> connection = connect(server);
        ASSERT_TRUE(connection);
        const std::optional<nlohmann::json> event = server.waitProxyEvent();
        ASSERT_TRUE(event);
        EXPECT_EQ(event->value("outcome", ""), "tunnel");
    }
    {
        const ScopedEnv env("HTTPS_PROXY", proxyUrl(proxy));
        const ScopedEnv exception("NO_PROXY", "localhost");
        const std::unique_ptr<WebSocketConnection> connection = connect(server);
        ASSERT_TRUE(connection);
        EXPECT_FALSE(server.waitProxyEvent(300ms));
    }
    // And without the environment the settings' proxy is taken, here the dead one.
    const Result<std::unique_ptr<WebSocketConnection>> dialled =
        dialWebSocketWithin(server.url(), 10s);
    ASSERT_FALSE(dialled);
    EXPECT_TRUE(contains(dialled.error().message(), std::string("through proxy ") + kDeadProxy));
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
