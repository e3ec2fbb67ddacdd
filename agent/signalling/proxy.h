// Which proxy, if any, a connection to a host takes, from the HTTPS proxy variables of the
// environment. Portable: both WebSocket transports use it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"

struct ProxyChoice {
    enum class Kind { direct, http, socks5 };
    Kind kind = Kind::direct;
    std::string host;  // without brackets for an IPv6 literal
    std::uint16_t port = 0;
    std::string username;  // from the proxy URL's user info, percent-decoded; may be empty
    std::string password;
    // Where the choice came from, for the log and for messages: the variable's name, or a
    // description of the system setting; empty when nothing named a proxy.
    std::string origin;
};

// The parts of a ws:// or wss:// URL the transports need.
struct WebSocketUrl {
    bool secure = true;
    std::string host;  // without brackets for an IPv6 literal
    std::uint16_t port = 443;
    std::string target;  // path and query, at least "/"
};

Result<WebSocketUrl> parseWebSocketUrl(std::string_view url);

// "host:port", with brackets around an IPv6 literal.
std::string hostPort(std::string_view host, std::uint16_t port);

// Base64 with padding (RFC 4648), for the handshake key and proxy credentials.
std::string base64(std::string_view bytes);

using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// HTTPS_PROXY (else https_proxy) names the proxy; NO_PROXY (else no_proxy) lists exceptions:
// "*" for every host, a host name that matches itself and its subdomains (a leading dot is
// optional), an IP literal, each optionally with ":port". A proxy without a scheme is an http
// proxy; its port defaults to 80 for http (1080 for socks5). Schemes other than http and
// socks5 (socks5h counts as socks5) are an error that names the scheme.
// `origin` names the variable the proxy came from; a host that NO_PROXY exempts goes direct with
// NO_PROXY as the origin. Empty when neither HTTPS_PROXY nor https_proxy is set: only then may
// another source of settings be asked.
Result<ProxyChoice> chooseProxy(std::string_view host, std::uint16_t port, const EnvLookup& env);

// The proxy for a connection to host:port from a proxy list and bypass list as the system's
// settings give them (Windows' Internet settings, WinHTTP's automatic proxy). The list holds
// entries separated by ';' or white space, each "[scheme=][scheme://]host[:port]": for a
// `secure` connection the https entry is taken, else the http one, and an entry without
// "scheme=" serves every scheme; the first that fits wins. A proxy is spoken to in HTTP, on
// port 80 unless it says otherwise. The bypass list's entries (separated by ';', ',' or white
// space) are host patterns with '*' for any run of characters, optionally with a scheme and a
// port, and "<local>" for a host name without a dot. An empty list, or none that fits, is a
// direct connection. A list that offers only a socks proxy is an error: only an HTTP proxy can
// carry the connection. `origin` is copied into the choice.
Result<ProxyChoice> chooseListedProxy(std::string_view host, std::uint16_t port, bool secure,
                                      std::string_view proxies, std::string_view bypass,
                                      std::string_view origin);
