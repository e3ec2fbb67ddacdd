// The WebSocket transport on WinHTTP: the opening handshake, TLS against the Windows roots and
// the framing are WinHTTP's; this file chooses the proxy (the environment's, else the one the
// user's Internet settings name), bounds the dial and turns WinHTTP's buffers into whole
// messages.
#include <winsock2.h>

#include <mstcpip.h>

#include "win32.h"

#include <wincrypt.h>
#include <winhttp.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "format.h"
#include "log.h"
#include "paths.h"
#include "proxy.h"
#include "websocket.h"

#ifndef WINHTTP_OPTION_TCP_KEEPALIVE
#define WINHTTP_OPTION_TCP_KEEPALIVE 152
#endif

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kDialBudget = std::chrono::seconds(45);
constexpr std::chrono::milliseconds kAutomaticProxyBudget = std::chrono::seconds(10);
constexpr std::size_t kFramePayload = 4096;
constexpr DWORD kReceiveChunk = 64 * 1024;

// A WinHTTP session, connection, request or WebSocket.
using InternetHandle = UniqueOwner<HINTERNET, [](HINTERNET handle) { WinHttpCloseHandle(handle); }>;
using CryptoProvider =
    UniqueOwner<HCRYPTPROV, [](HCRYPTPROV provider) { CryptReleaseContext(provider, 0); }>;
using CryptoHash = UniqueOwner<HCRYPTHASH, [](HCRYPTHASH hash) { CryptDestroyHash(hash); }>;

// WinHTTP's own codes live in winhttp.dll's message table, not the system's; where that table
// is missing (Wine has none) the codes a dial or a connection commonly ends with still get a
// readable text.
Error winHttpError(const char* call, DWORD code) {
    std::string text;
    if (code >= WINHTTP_ERROR_BASE && code <= WINHTTP_ERROR_LAST) {
        wchar_t buffer[512];
        DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 GetModuleHandleW(L"winhttp.dll"), code, 0, buffer,
                                 static_cast<DWORD>(std::size(buffer)), nullptr);
        while (n > 0 &&
               (buffer[n - 1] == L'\n' || buffer[n - 1] == L'\r' || buffer[n - 1] == L' ')) {
            --n;
        }
        text = narrow(std::wstring_view(buffer, n));
    }
    if (text.empty()) {
        switch (code) {
            case ERROR_WINHTTP_TIMEOUT:
                text = "The operation timed out";
                break;
            case ERROR_WINHTTP_NAME_NOT_RESOLVED:
                text = "The server name could not be resolved";
                break;
            case ERROR_WINHTTP_CANNOT_CONNECT:
                text = "A connection with the server could not be established";
                break;
            case ERROR_WINHTTP_CONNECTION_ERROR:
                text = "The connection with the server was reset or terminated";
                break;
            case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
                text = "The server response could not be parsed";
                break;
            case ERROR_WINHTTP_SECURE_FAILURE:
            case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
                text = "A security error occurred";
                break;
            case ERROR_WINHTTP_SECURE_INVALID_CA:
                text = "The certificate was issued by an authority that is not trusted";
                break;
            case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
                text = "The certificate does not match the server name";
                break;
            case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
                text = "The certificate has expired or is not yet valid";
                break;
            case ERROR_WINHTTP_AUTODETECTION_FAILED:
                text = "No automatic proxy configuration was found";
                break;
            case ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT:
                text = "The proxy script could not be downloaded";
                break;
            case ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT:
                text = "The proxy script failed";
                break;
            case ERROR_INVALID_OPERATION:
                // What a WebSocket call returns once the connection is closing or closed.
                text = "The WebSocket is closed";
                break;
            default:
                return callError(call, code);
        }
    }
    return Error(textf("%s failed: %s", std::string_view(call), text));
}

Error lastError(const char* call) {
    return winHttpError(call, GetLastError());
}

// Text WinHTTP allocated for its caller.
using GlobalText = UniqueOwner<LPWSTR, [](LPWSTR text) { GlobalFree(text); }>;

std::string narrowed(const GlobalText& text) {
    return text ? narrow(text.get()) : std::string();
}

// What the certificate check found wrong, from WinHTTP's secure-failure notification; a
// synchronous session delivers it on the dialling thread, during WinHttpSendRequest.
void CALLBACK onStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
    if (status == WINHTTP_CALLBACK_STATUS_SECURE_FAILURE && context != 0 && info != nullptr &&
        length >= sizeof(DWORD)) {
        *reinterpret_cast<DWORD*>(context) |= *static_cast<const DWORD*>(info);
    }
}

std::string certificateProblem(DWORD flags, const std::string& host, bool viaProxy) {
    if (flags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA) {
        return "the server certificate is not issued by a trusted authority";
    }
    if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID) {
        return textf("the server certificate is not valid for %s", host);
    }
    if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID) {
        return "the server certificate has expired or is not yet valid";
    }
    if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED) {
        return "the server certificate is revoked";
    }
    if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_WRONG_USAGE) {
        return "the server certificate is not meant for servers";
    }
    // Some WinHTTPs (Wine's) also report a tunnel the proxy refused as a failed TLS handshake.
    if (viaProxy) {
        return "the proxy refused the tunnel, or the TLS handshake or the server certificate "
               "failed";
    }
    return "the TLS handshake or the server certificate failed";
}

// One open WebSocket.
//
// Threads: read() runs on the signalling thread only and alone touches ended_; write() runs on
// any thread, serialised by the caller. WinHTTP allows one receive and one send in flight on a
// WebSocket handle at once, so neither needs a lock of ours. The session and connection
// handles are only kept open for the WebSocket's lifetime and touched by no call.
class WinHttpWebSocket final : public WebSocketConnection {
public:
    WinHttpWebSocket(InternetHandle session, InternetHandle connection, InternetHandle socket)
        : session_(std::move(session)),
          connection_(std::move(connection)),
          socket_(std::move(socket)) {}

    Result<std::string> read() override {
        if (ended_) {
            return std::unexpected(*ended_);
        }
        std::string message;
        for (;;) {
            const std::size_t used = message.size();
            message.resize(used + kReceiveChunk);
            DWORD received = 0;
            WINHTTP_WEB_SOCKET_BUFFER_TYPE type{};
            const DWORD status = WinHttpWebSocketReceive(socket_.get(), message.data() + used,
                                                         kReceiveChunk, &received, &type);
            if (status != NO_ERROR) {
                return end(winHttpError("WinHttpWebSocketReceive", status));
            }
            message.resize(used + received);
            if (message.size() > maxMessageBytes) {
                return end(Error(textf("websocket read: a message longer than %d bytes",
                                       static_cast<int>(maxMessageBytes))));
            }
            switch (type) {
                case WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE:
                case WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE:
                    return message;
                case WINHTTP_WEB_SOCKET_BINARY_FRAGMENT_BUFFER_TYPE:
                case WINHTTP_WEB_SOCKET_UTF8_FRAGMENT_BUFFER_TYPE:
                    break;
                case WINHTTP_WEB_SOCKET_CLOSE_BUFFER_TYPE:
                    return end(answerClose());
                default:
                    return end(Error(textf("WinHttpWebSocketReceive returned buffer type %d",
                                           static_cast<int>(type))));
            }
        }
    }

    Result<void> write(std::string_view text) override {
        static char empty = '\0';
        std::size_t offset = 0;
        // WinHTTP sends one frame per call: fragments of at most kFramePayload bytes, the last
        // one marked as the end of the message.
        do {
            const std::size_t size = std::min(kFramePayload, text.size() - offset);
            const bool last = offset + size == text.size();
            char* data = text.empty() ? &empty : const_cast<char*>(text.data() + offset);
            const DWORD status =
                WinHttpWebSocketSend(socket_.get(),
                                     last ? WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE
                                          : WINHTTP_WEB_SOCKET_UTF8_FRAGMENT_BUFFER_TYPE,
                                     data, static_cast<DWORD>(size));
            if (status != NO_ERROR) {
                return std::unexpected(winHttpError("WinHttpWebSocketSend", status));
            }
            offset += size;
        } while (offset < text.size());
        return {};
    }

private:
    std::unexpected<Error> end(Error error) {
        ended_ = error;
        return std::unexpected(std::move(error));
    }

    // The server's close frame is answered with its own status, which completes the closing
    // handshake. A status that may not be sent (none at all, which Wine reports as 0) is
    // answered with a normal closure: Wine would put even "no status" on the wire as 1005.
    Error answerClose() {
        USHORT code = WINHTTP_WEB_SOCKET_EMPTY_CLOSE_STATUS;
        char reason[WINHTTP_WEB_SOCKET_MAX_CLOSE_REASON_LENGTH] = {};
        DWORD reasonLength = 0;
        if (WinHttpWebSocketQueryCloseStatus(socket_.get(), &code, reason, sizeof reason,
                                             &reasonLength) != NO_ERROR) {
            code = WINHTTP_WEB_SOCKET_EMPTY_CLOSE_STATUS;
            reasonLength = 0;
        }
        constexpr USHORT none = WINHTTP_WEB_SOCKET_EMPTY_CLOSE_STATUS;
        constexpr USHORT normal = WINHTTP_WEB_SOCKET_SUCCESS_CLOSE_STATUS;
        const bool sendable = (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) ||
                              (code >= 3000 && code <= 4999);
        WinHttpWebSocketClose(socket_.get(), sendable ? code : normal, nullptr, 0);
        if (code == none || code == 0) {
            return Error("websocket closed by the server");
        }
        std::string text = textf("websocket closed by the server with code %d", code);
        if (reasonLength > 0) {
            text += " " + quote(std::string_view(reason, reasonLength));
        }
        return Error(std::move(text));
    }

    // Declared in the order they were opened, so that they close in reverse.
    InternetHandle session_;
    InternetHandle connection_;
    InternetHandle socket_;
    std::optional<Error> ended_;
};

// The dial's budget: all of it, and when it runs out.
struct Budget {
    std::chrono::milliseconds limit;
    Clock::time_point deadline;
};

// The time left of the dial's budget in milliseconds for WinHTTP's timeouts; an error once it
// is spent.
Result<int> remaining(const Budget& budget) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(budget.deadline - Clock::now());
    if (left.count() <= 0) {
        return fail(textf("timed out after %s", budget.limit));
    }
    return static_cast<int>(left.count());
}

// WinHTTP applies each timeout to one step (name resolution, connection, each send and
// receive); setting every one to what is left before each step keeps the dial within budget.
Result<void> limitTo(HINTERNET request, const Budget& budget) {
    const Result<int> left = remaining(budget);
    if (!left) {
        return std::unexpected(left.error());
    }
    if (!WinHttpSetTimeouts(request, *left, *left, *left, *left)) {
        return std::unexpected(lastError("WinHttpSetTimeouts"));
    }
    DWORD responseTimeout = static_cast<DWORD>(*left);
    if (!WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &responseTimeout,
                          sizeof responseTimeout)) {
        return std::unexpected(lastError("WinHttpSetOption"));
    }
    return {};
}

Result<void> setDword(HINTERNET handle, DWORD option, DWORD value) {
    if (!WinHttpSetOption(handle, option, &value, sizeof value)) {
        return std::unexpected(lastError("WinHttpSetOption"));
    }
    return {};
}

Result<InternetHandle> openSession(const ProxyChoice& proxy) {
    InternetHandle session;
    // No user agent: the handshake carries only what the protocol needs.
    if (proxy.kind == ProxyChoice::Kind::http) {
        const std::wstring name = widen(hostPort(proxy.host, proxy.port));
        // No bypass list: whether this host takes the proxy was chooseProxy's decision.
        session = InternetHandle(WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NAMED_PROXY, name.c_str(),
                                             WINHTTP_NO_PROXY_BYPASS, 0));
    } else {
        // Direct is what chooseProxy or systemProxy decided: WinHTTP must not look again.
        session = InternetHandle(WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY,
                                             WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    }
    if (!session) {
        return std::unexpected(lastError("WinHttpOpen"));
    }
    // TLS 1.3 is unknown to older systems, which refuse the whole value; 1.2 alone then.
    if (!setDword(session.get(), WINHTTP_OPTION_SECURE_PROTOCOLS,
                  WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3)) {
        Result<void> tls12 = setDword(session.get(), WINHTTP_OPTION_SECURE_PROTOCOLS,
                                      WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2);
        if (!tls12) {
            return std::unexpected(tls12.error());
        }
    }
    // TCP keep-alive on WinHTTP's own socket exists only from Windows 10 2004 on; elsewhere
    // the connection simply goes without, which is no reason to fail.
    tcp_keepalive keepAlive{1, 15000, 15000};
    WinHttpSetOption(session.get(), WINHTTP_OPTION_TCP_KEEPALIVE, &keepAlive, sizeof keepAlive);
    return session;
}

// The Sec-WebSocket-Accept value that proves a server read `key`.
Result<std::string> acceptFor(const std::string& key) {
    const std::string input = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    HCRYPTPROV rawProvider = 0;
    if (!CryptAcquireContextW(&rawProvider, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT)) {
        return std::unexpected(callError("CryptAcquireContextW", GetLastError()));
    }
    const CryptoProvider provider(rawProvider);
    HCRYPTHASH rawHash = 0;
    if (!CryptCreateHash(provider.get(), CALG_SHA1, 0, 0, &rawHash)) {
        return std::unexpected(callError("CryptCreateHash", GetLastError()));
    }
    const CryptoHash hash(rawHash);
    unsigned char digest[20];
    DWORD size = sizeof digest;
    if (!CryptHashData(hash.get(), reinterpret_cast<const BYTE*>(input.data()),
                       static_cast<DWORD>(input.size()), 0) ||
        !CryptGetHashParam(hash.get(), HP_HASHVAL, digest, &size, 0)) {
        return std::unexpected(callError("CryptHashData", GetLastError()));
    }
    return base64(std::string_view(reinterpret_cast<const char*>(digest), size));
}

// One header of the answer, or with `ofRequest` of the request as it went out.
std::optional<std::string> header(HINTERNET request, const wchar_t* name, bool ofRequest = false) {
    wchar_t value[1024];
    DWORD size = sizeof value;
    const DWORD level = WINHTTP_QUERY_CUSTOM | (ofRequest ? WINHTTP_QUERY_FLAG_REQUEST_HEADERS : 0);
    if (!WinHttpQueryHeaders(request, level, name, value, &size, WINHTTP_NO_HEADER_INDEX)) {
        return std::nullopt;
    }
    return narrow(std::wstring_view(value, size / sizeof(wchar_t)));
}

std::string lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

// Not every WinHTTP checks the 101 answer (Wine's takes any), so it is checked here as a
// careful client would: the upgrade is to WebSocket, the accept value proves the server read
// our key, and nothing was agreed that we did not offer.
Result<void> checkUpgrade(HINTERNET request) {
    const std::optional<std::string> upgrade = header(request, L"Upgrade");
    if (!upgrade || lower(*upgrade) != "websocket") {
        return fail(textf("the 101 answer upgrades to %q, not to websocket", upgrade.value_or("")));
    }
    const std::optional<std::string> connection = header(request, L"Connection");
    if (!connection || lower(*connection).find("upgrade") == std::string::npos) {
        return fail(
            textf("the 101 answer has Connection %q, without upgrade", connection.value_or("")));
    }
    for (const wchar_t* unoffered : {L"Sec-WebSocket-Extensions", L"Sec-WebSocket-Protocol"}) {
        if (const std::optional<std::string> value = header(request, unoffered)) {
            return fail(textf("the 101 answer agrees to %s %q, which was not offered",
                              narrow(unoffered), *value));
        }
    }
    // Where the request's key cannot be read back, the proof is left to WinHTTP itself.
    const std::optional<std::string> key = header(request, L"Sec-WebSocket-Key", true);
    if (!key) {
        return {};
    }
    const Result<std::string> expected = acceptFor(*key);
    if (!expected) {
        return std::unexpected(expected.error());
    }
    const std::optional<std::string> accept = header(request, L"Sec-WebSocket-Accept");
    if (accept != *expected) {
        return fail(textf("the 101 answer has Sec-WebSocket-Accept %q, not %q for our key",
                          accept.value_or(""), *expected));
    }
    return {};
}

struct Response {
    DWORD status = 0;
    std::string reason;
};

bool isCertificateFailure(DWORD code) {
    switch (code) {
        case ERROR_WINHTTP_SECURE_FAILURE:
        case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
        case ERROR_WINHTTP_SECURE_INVALID_CA:
        case ERROR_WINHTTP_SECURE_INVALID_CERT:
        case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
        case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
        case ERROR_WINHTTP_SECURE_CERT_REVOKED:
        case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
            return true;
        default:
            return false;
    }
}

// What one sending of the upgrade request needs besides the request handle.
struct Attempt {
    const std::string& host;
    bool viaProxy = false;
    // What the secure-failure notification reported while the request went out.
    const DWORD& certificateFlags;
    Budget budget;
};

// Sends the upgrade request and reads the answer's status line.
Result<Response> exchange(HINTERNET request, const Attempt& attempt) {
    const auto failed = [&](const char* call) {
        const DWORD code = GetLastError();
        Error error = winHttpError(call, code);
        if (code == ERROR_WINHTTP_TIMEOUT || code == WSAETIMEDOUT) {
            return std::unexpected(errorf("timed out after %s: %w", attempt.budget.limit, error));
        }
        if (attempt.certificateFlags != 0 || isCertificateFailure(code)) {
            return std::unexpected(
                errorf("%s: %w",
                       certificateProblem(attempt.certificateFlags, attempt.host, attempt.viaProxy),
                       error));
        }
        return std::unexpected(std::move(error));
    };
    if (Result<void> limited = limitTo(request, attempt.budget); !limited) {
        return std::unexpected(limited.error());
    }
    if (!WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0,
                            0, 0)) {
        return failed("WinHttpSendRequest");
    }
    if (Result<void> limited = limitTo(request, attempt.budget); !limited) {
        return std::unexpected(limited.error());
    }
    if (!WinHttpReceiveResponse(request, nullptr)) {
        return failed("WinHttpReceiveResponse");
    }
    Response response;
    DWORD size = sizeof response.status;
    if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &response.status, &size,
                             WINHTTP_NO_HEADER_INDEX)) {
        return std::unexpected(lastError("WinHttpQueryHeaders"));
    }
    wchar_t reason[256];
    size = sizeof reason;
    if (WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_TEXT, WINHTTP_HEADER_NAME_BY_INDEX,
                            reason, &size, WINHTTP_NO_HEADER_INDEX)) {
        response.reason = narrow(std::wstring_view(reason, size / sizeof(wchar_t)));
    }
    return response;
}

Result<void> setProxyCredentials(HINTERNET request, const ProxyChoice& proxy) {
    if (!WinHttpSetCredentials(request, WINHTTP_AUTH_TARGET_PROXY, WINHTTP_AUTH_SCHEME_BASIC,
                               widen(proxy.username).c_str(), widen(proxy.password).c_str(),
                               nullptr)) {
        return std::unexpected(lastError("WinHttpSetCredentials"));
    }
    return {};
}

Result<std::unique_ptr<WebSocketConnection>> handshake(const WebSocketUrl& url,
                                                       const ProxyChoice& proxy,
                                                       const Budget& budget) {
    Result<InternetHandle> session = openSession(proxy);
    if (!session) {
        return std::unexpected(session.error());
    }
    InternetHandle connection(WinHttpConnect(session->get(), widen(url.host).c_str(), url.port, 0));
    if (!connection) {
        return std::unexpected(lastError("WinHttpConnect"));
    }
    // Outlives the request handle, whose notifications write to it.
    DWORD certificateFlags = 0;
    InternetHandle request(WinHttpOpenRequest(
        connection.get(), L"GET", widen(url.target).c_str(), nullptr, WINHTTP_NO_REFERER,
        WINHTTP_DEFAULT_ACCEPT_TYPES, url.secure ? WINHTTP_FLAG_SECURE : 0));
    if (!request) {
        return std::unexpected(lastError("WinHttpOpenRequest"));
    }
    // A redirect or an authentication challenge from the server ends the dial; the agent's
    // Windows logon is never offered to anyone.
    for (auto [option, value] :
         {std::pair<DWORD, DWORD>{WINHTTP_OPTION_REDIRECT_POLICY,
                                  WINHTTP_OPTION_REDIRECT_POLICY_NEVER},
          {WINHTTP_OPTION_DISABLE_FEATURE, WINHTTP_DISABLE_COOKIES},
          {WINHTTP_OPTION_AUTOLOGON_POLICY, WINHTTP_AUTOLOGON_SECURITY_LEVEL_HIGH}}) {
        if (Result<void> set = setDword(request.get(), option, value); !set) {
            return std::unexpected(set.error());
        }
    }
    if (!WinHttpSetOption(request.get(), WINHTTP_OPTION_UPGRADE_TO_WEB_SOCKET, nullptr, 0)) {
        return std::unexpected(lastError("WinHttpSetOption"));
    }
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(&certificateFlags);
    if (!WinHttpSetOption(request.get(), WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context)) {
        return std::unexpected(lastError("WinHttpSetOption"));
    }
    WinHttpSetStatusCallback(request.get(), onStatus, WINHTTP_CALLBACK_FLAG_SECURE_FAILURE, 0);

    const bool viaProxy = proxy.kind == ProxyChoice::Kind::http;
    const bool haveCredentials = viaProxy && !proxy.username.empty();
    // Set ahead, so that a WinHTTP that sends Basic credentials unasked saves a round trip.
    if (haveCredentials) {
        if (Result<void> set = setProxyCredentials(request.get(), proxy); !set) {
            return std::unexpected(set.error());
        }
    }
    const Attempt attempt{url.host, viaProxy, certificateFlags, budget};
    Result<Response> response = exchange(request.get(), attempt);
    if (response && response->status == HTTP_STATUS_PROXY_AUTH_REQ && haveCredentials) {
        // The documented answer to a proxy's challenge: credentials for a scheme it offers,
        // then the same request once more.
        DWORD supported = 0;
        DWORD first = 0;
        DWORD target = 0;
        if (WinHttpQueryAuthSchemes(request.get(), &supported, &first, &target) &&
            (supported & WINHTTP_AUTH_SCHEME_BASIC)) {
            if (Result<void> set = setProxyCredentials(request.get(), proxy); !set) {
                return std::unexpected(set.error());
            }
            response = exchange(request.get(), attempt);
        }
    }
    if (!response) {
        return std::unexpected(response.error());
    }
    if (response->status == HTTP_STATUS_PROXY_AUTH_REQ) {
        if (haveCredentials) {
            return fail(textf("the proxy refused the credentials from %s (%d %s)", proxy.origin,
                              response->status, response->reason));
        }
        return fail(textf("the proxy demands credentials, and %s gives none (%d %s)", proxy.origin,
                          response->status, response->reason));
    }
    if (response->status != HTTP_STATUS_SWITCH_PROTOCOLS) {
        return fail(textf("the upgrade request was answered with %d %s instead of 101",
                          response->status, response->reason));
    }

    if (Result<void> checked = checkUpgrade(request.get()); !checked) {
        return std::unexpected(checked.error());
    }
    // Connected: from here on a read waits as long as the server stays silent. The WebSocket
    // handle takes its timeouts from the request and accepts none of its own.
    if (!WinHttpSetTimeouts(request.get(), 0, 0, 0, 0)) {
        return std::unexpected(lastError("WinHttpSetTimeouts"));
    }
    InternetHandle socket(WinHttpWebSocketCompleteUpgrade(request.get(), 0));
    if (!socket) {
        return std::unexpected(lastError("WinHttpWebSocketCompleteUpgrade"));
    }
    return std::make_unique<WinHttpWebSocket>(std::move(*session), std::move(connection),
                                              std::move(socket));
}

// What WinHTTP's automatic proxy makes of `url`: WPAD when `detect`, the script at `script`
// when there is one. An error when it found nothing to go by (no WPAD server, a script that
// cannot be had or fails); the fixed settings then count, as they do for Windows' own programs.
Result<ProxyChoice> automaticProxy(const WebSocketUrl& url, bool detect, const wchar_t* script,
                                   const Budget& budget) {
    const InternetHandle session(WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY,
                                             WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session) {
        return std::unexpected(lastError("WinHttpOpen"));
    }
    // Finding and fetching the script counts against the dial's budget, and may take no more
    // than a part of it: a network without WPAD must leave time to dial.
    const Budget lookup{std::min(budget.limit, kAutomaticProxyBudget),
                        std::min(budget.deadline, Clock::now() + kAutomaticProxyBudget)};
    if (Result<void> limited = limitTo(session.get(), lookup); !limited) {
        return std::unexpected(limited.error());
    }
    WINHTTP_AUTOPROXY_OPTIONS options{};
    if (detect) {
        options.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
        options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
    }
    if (script != nullptr) {
        options.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
        options.lpszAutoConfigUrl = script;
    }
    // The user's Windows logon goes to no one, a server of proxy scripts included.
    options.fAutoLogonIfChallenged = FALSE;
    // The script sees the server, not the path: that is the website's business.
    const std::wstring target =
        widen(textf("%s://%s/", url.secure ? "https" : "http", hostPort(url.host, url.port)));
    WINHTTP_PROXY_INFO info{};
    if (!WinHttpGetProxyForUrl(session.get(), target.c_str(), &options, &info)) {
        return std::unexpected(lastError("WinHttpGetProxyForUrl"));
    }
    const GlobalText proxies(info.lpszProxy);
    const GlobalText bypass(info.lpszProxyBypass);
    // Not the script's address: it may carry a token or a password.
    const char* origin = script != nullptr ? "the proxy script of the user's Internet settings"
                                           : "the proxy detected for the network (WPAD)";
    if (info.dwAccessType != WINHTTP_ACCESS_TYPE_NAMED_PROXY || !proxies) {
        ProxyChoice direct;
        direct.origin = origin;
        return direct;
    }
    return chooseListedProxy(url.host, url.port, url.secure, narrowed(proxies), narrowed(bypass),
                             origin);
}

// The proxy the current user's Internet settings name for `url`, asked only when the
// environment names none: the automatic proxy first, then the fixed one and its bypass list.
// Direct, with an empty origin, when the settings name no proxy at all.
Result<ProxyChoice> systemProxy(const WebSocketUrl& url, const Budget& budget) {
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
    if (!WinHttpGetIEProxyConfigForCurrentUser(&config)) {
        // A profile that never had settings written; nothing to go by.
        return ProxyChoice{};
    }
    const GlobalText script(config.lpszAutoConfigUrl);
    const GlobalText proxies(config.lpszProxy);
    const GlobalText bypass(config.lpszProxyBypass);
    if (config.fAutoDetect || script) {
        Result<ProxyChoice> automatic =
            automaticProxy(url, config.fAutoDetect, script.get(), budget);
        if (automatic) {
            return automatic;
        }
        if (!proxies) {
            ProxyChoice direct;
            direct.origin =
                textf("the user's Internet settings (automatic proxy: %v)", automatic.error());
            return direct;
        }
    }
    if (!proxies) {
        return ProxyChoice{};
    }
    return chooseListedProxy(url.host, url.port, url.secure, narrowed(proxies), narrowed(bypass),
                             "the user's Internet settings");
}

// Logs the proxy a dial takes and where it came from, when that differs from the last dial's:
// a website that is down is dialled again and again. Never the proxy's credentials.
void logProxyChoice(const WebSocketUrl& url, const ProxyChoice& proxy) {
    static std::mutex mutex;
    static std::string last;  // guarded by mutex
    const std::string server = hostPort(url.host, url.port);
    std::string line;
    if (proxy.kind != ProxyChoice::Kind::direct) {
        line = textf("proxy %s for %s, from %s", hostPort(proxy.host, proxy.port), server,
                     proxy.origin);
    } else if (proxy.origin.empty()) {
        line = textf("no proxy for %s: none in the environment or the user's Internet settings",
                     server);
    } else {
        line = textf("no proxy for %s, by %s", server, proxy.origin);
    }
    const std::scoped_lock lock(mutex);
    if (line != last) {
        last = line;
        logf("websocket: %s", line);
    }
}

}  // namespace

Result<std::unique_ptr<WebSocketConnection>> dialWebSocketWithin(const std::string& url,
                                                                 std::chrono::milliseconds limit) {
    const Budget budget{limit, Clock::now() + limit};
    Result<WebSocketUrl> parsed = parseWebSocketUrl(url);
    if (!parsed) {
        return std::unexpected(parsed.error());
    }
    // Windows names environment variables without regard to case: HTTPS_PROXY and
    // https_proxy are one variable, and it wins over the system's settings.
    Result<ProxyChoice> proxy =
        chooseProxy(parsed->host, parsed->port, [](const char* name) { return getEnv(name); });
    if (proxy && proxy->origin.empty()) {
        proxy = systemProxy(*parsed, budget);
    }
    const std::string server = hostPort(parsed->host, parsed->port);
    if (!proxy) {
        return std::unexpected(proxy.error());
    }
    logProxyChoice(*parsed, *proxy);
    if (proxy->kind == ProxyChoice::Kind::socks5) {
        return fail(textf("socks5 proxies are not supported on Windows (proxy %s from %s)",
                          hostPort(proxy->host, proxy->port), proxy->origin));
    }
    Result<std::unique_ptr<WebSocketConnection>> connection = handshake(*parsed, *proxy, budget);
    if (!connection) {
        if (proxy->kind == ProxyChoice::Kind::http) {
            return std::unexpected(errorf("dial %s through proxy %s: %w", server,
                                          hostPort(proxy->host, proxy->port), connection.error()));
        }
        return std::unexpected(errorf("dial %s: %w", server, connection.error()));
    }
    return connection;
}

Result<std::unique_ptr<WebSocketConnection>> dialWebSocket(const std::string& url) {
    return dialWebSocketWithin(url, kDialBudget);
}
