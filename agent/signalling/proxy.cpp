#include "proxy.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <vector>

#include "format.h"

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// RFC 3986: a letter, then letters, digits, '+', '-' and '.'; no ':' or '@' of user info.
bool isSchemeName(std::string_view text) {
    const auto schemeChar = [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
    };
    return !text.empty() && std::isalpha(static_cast<unsigned char>(text[0])) &&
           std::all_of(text.begin(), text.end(), schemeChar);
}

template <class Int>
std::optional<Int> parseNumber(std::string_view text, int base) {
    Int value{};
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value, base);
    if (text.empty() || ec != std::errc() || ptr != end) {
        return std::nullopt;
    }
    return value;
}

struct HostPort {
    std::string host;  // without brackets
    std::optional<std::uint16_t> port;
};

// "host", "host:port", "[v6]" or "[v6]:port"; an empty port counts as none. With
// `bareIpv6`, text with two or more colons and no brackets is an IPv6 literal without a port,
// as people write them in NO_PROXY; a URL must bracket it.
std::optional<HostPort> splitHostPort(std::string_view text, bool bareIpv6) {
    HostPort out;
    std::string_view port;
    if (text.starts_with('[')) {
        const auto close = text.find(']');
        if (close == std::string_view::npos) {
            return std::nullopt;
        }
        out.host = text.substr(1, close - 1);
        const std::string_view rest = text.substr(close + 1);
        if (!rest.empty() && !rest.starts_with(':')) {
            return std::nullopt;
        }
        port = rest.empty() ? rest : rest.substr(1);
    } else if (const auto colon = text.find(':'); colon == std::string_view::npos) {
        out.host = text;
    } else if (text.find(':', colon + 1) != std::string_view::npos) {
        if (!bareIpv6) {
            return std::nullopt;
        }
        out.host = text;
    } else {
        out.host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    if (!port.empty()) {
        const auto number = parseNumber<std::uint16_t>(port, 10);
        if (!number || *number == 0) {
            return std::nullopt;
        }
        out.port = number;
    }
    return out;
}

std::optional<std::string> ipv4Bytes(std::string_view text) {
    std::string out;
    for (int part = 0; part < 4; ++part) {
        const auto dot = text.find('.');
        if ((dot == std::string_view::npos) != (part == 3)) {
            return std::nullopt;
        }
        const std::string_view digits = text.substr(0, dot);
        const auto value = parseNumber<unsigned>(digits, 10);
        if (digits.size() > 3 || !value || *value > 255) {
            return std::nullopt;
        }
        out.push_back(static_cast<char>(*value));
        text.remove_prefix(part == 3 ? text.size() : dot + 1);
    }
    return out;
}

// Colon-separated hex groups, the last of which may be a dotted IPv4 address.
std::optional<std::string> ipv6Groups(std::string_view text) {
    std::string out;
    while (!text.empty()) {
        const auto colon = text.find(':');
        const std::string_view group = text.substr(0, colon);
        if (colon == std::string_view::npos && group.find('.') != std::string_view::npos) {
            auto tail = ipv4Bytes(group);
            return tail ? std::optional(out + *tail) : std::nullopt;
        }
        const auto value = parseNumber<std::uint16_t>(group, 16);
        if (group.size() > 4 || !value) {
            return std::nullopt;
        }
        out.push_back(static_cast<char>(*value >> 8));
        out.push_back(static_cast<char>(*value & 0xff));
        if (colon == std::string_view::npos) {
            break;
        }
        text.remove_prefix(colon + 1);
        if (text.empty()) {
            return std::nullopt;  // a trailing single colon
        }
    }
    return out;
}

// The bytes of an IPv4 (4) or IPv6 (16) literal, so that differently written forms of one
// address compare equal; nullopt for a host name.
std::optional<std::string> ipBytes(std::string_view text) {
    if (auto v4 = ipv4Bytes(text)) {
        return v4;
    }
    const auto gap = text.find("::");
    if (gap == std::string_view::npos) {
        auto all = ipv6Groups(text);
        return all && all->size() == 16 ? all : std::nullopt;
    }
    auto head = ipv6Groups(text.substr(0, gap));
    auto tail = ipv6Groups(text.substr(gap + 2));
    if (!head || !tail || head->size() + tail->size() > 14 ||
        text.find("::", gap + 1) != std::string_view::npos) {
        return std::nullopt;
    }
    return *head + std::string(16 - head->size() - tail->size(), '\0') + *tail;
}

// One NO_PROXY entry against a lower-case host without a trailing dot.
bool bypassEntryMatches(std::string_view entry, const std::string& host, std::uint16_t port) {
    const auto parsed = splitHostPort(entry, true);
    if (!parsed || (parsed->port && *parsed->port != port)) {
        return false;
    }
    std::string_view name = parsed->host;
    if (name == "*") {
        return true;
    }
    if (name.starts_with("*.")) {
        name.remove_prefix(1);
    }
    if (name.starts_with('.')) {
        name.remove_prefix(1);
    }
    if (name.ends_with('.')) {
        name.remove_suffix(1);
    }
    const std::string wanted = lower(name);
    if (wanted.empty()) {
        return false;
    }
    const auto hostIp = ipBytes(host);
    const auto wantedIp = ipBytes(wanted);
    if (hostIp || wantedIp) {
        // An address never matches by suffix: "0.0.1" must not take in "10.0.0.1".
        return hostIp && wantedIp && *hostIp == *wantedIp;
    }
    return host == wanted || (host.size() > wanted.size() && host.ends_with(wanted) &&
                              host[host.size() - wanted.size() - 1] == '.');
}

bool bypassesProxy(std::string_view list, std::string_view host, std::uint16_t port) {
    std::string name = lower(host);
    if (name.ends_with('.')) {
        name.pop_back();
    }
    while (!list.empty()) {
        const auto comma = list.find(',');
        const std::string_view entry = trim(list.substr(0, comma));
        if (!entry.empty() && bypassEntryMatches(entry, name, port)) {
            return true;
        }
        list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
    }
    return false;
}

std::optional<std::string> percentDecode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        const std::string_view hex = text.substr(i + 1, 2);
        const auto isHex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); };
        if (hex.size() != 2 || !isHex(hex[0]) || !isHex(hex[1])) {
            return std::nullopt;
        }
        const auto value = parseNumber<unsigned>(hex, 16);
        out.push_back(static_cast<char>(*value));
        i += 2;
    }
    return out;
}

// The proxy's URL as the variable gives it. Messages never repeat the value: it may hold a
// password.
Result<ProxyChoice> parseProxyUrl(std::string_view text) {
    ProxyChoice out;
    std::string scheme = "http";
    if (const auto sep = text.find("://"); sep != std::string_view::npos) {
        scheme = lower(text.substr(0, sep));
        text.remove_prefix(sep + 3);
    }
    if (scheme == "http") {
        out.kind = ProxyChoice::Kind::http;
        out.port = 80;
    } else if (scheme == "socks5" || scheme == "socks5h") {
        // We always hand the proxy the host name, so socks5 and socks5h behave alike.
        out.kind = ProxyChoice::Kind::socks5;
        out.port = 1080;
    } else if (isSchemeName(scheme)) {
        return fail(textf("unsupported proxy scheme %q", scheme));
    } else {
        // A "://" in a password of an address without a scheme: what stands before it is user
        // info, not to be repeated.
        return fail("malformed scheme in the proxy address");
    }
    std::string_view authority = text.substr(0, text.find_first_of("/?#"));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        const std::string_view userInfo = authority.substr(0, at);
        const auto colon = userInfo.find(':');
        auto user = percentDecode(userInfo.substr(0, colon));
        auto password = percentDecode(colon == std::string_view::npos ? std::string_view()
                                                                      : userInfo.substr(colon + 1));
        if (!user || !password) {
            return fail("bad percent escape in the proxy's user name or password");
        }
        out.username = std::move(*user);
        out.password = std::move(*password);
        authority.remove_prefix(at + 1);
    }
    // Not quoted: cut at a '#' or '/' in a password, the text would still hold part of it.
    const auto hostPort = splitHostPort(authority, false);
    if (!hostPort) {
        return fail("bad host or port in the proxy address");
    }
    if (hostPort->host.empty()) {
        return fail("the proxy address has no host");
    }
    out.host = hostPort->host;
    out.port = hostPort->port.value_or(out.port);
    return out;
}

struct Setting {
    const char* name;
    std::string value;
};

std::optional<Setting> firstSet(const EnvLookup& env, const char* upper, const char* low) {
    for (const char* name : {upper, low}) {
        if (auto value = env(name); value && !trim(*value).empty()) {
            return Setting{name, std::string(trim(*value))};
        }
    }
    return std::nullopt;
}

// Splits at any of `separators`, leaving out empty pieces.
std::vector<std::string_view> split(std::string_view text, std::string_view separators) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        const auto end = text.find_first_of(separators);
        if (end != 0) {
            out.push_back(text.substr(0, end));
        }
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    return out;
}

// '*' matches any run of characters; the rest compares without regard to case.
bool globMatches(std::string_view pattern, std::string_view text) {
    std::size_t p = 0;
    std::size_t t = 0;
    std::size_t star = std::string_view::npos;
    std::size_t resume = 0;
    const auto same = [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) ==
               std::tolower(static_cast<unsigned char>(b));
    };
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (p < pattern.size() && same(pattern[p], text[t])) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') {
        ++p;
    }
    return p == pattern.size();
}

bool listedBypass(std::string_view list, std::string_view host, std::uint16_t port) {
    std::string name = lower(host);
    if (name.ends_with('.')) {
        name.pop_back();
    }
    for (std::string_view entry : split(list, "; \t\r\n,")) {
        if (lower(entry) == "<local>") {
            if (name.find_first_of(".:") == std::string::npos) {
                return true;
            }
            continue;
        }
        if (const auto sep = entry.find("://"); sep != std::string_view::npos) {
            entry.remove_prefix(sep + 3);
        }
        // A port only where the entry ends in ":digits" (a bare IPv6 pattern has colons too).
        if (const auto colon = entry.rfind(':');
            colon != std::string_view::npos && entry.find(':') == colon) {
            const auto wanted = parseNumber<std::uint16_t>(entry.substr(colon + 1), 10);
            if (!wanted || *wanted != port) {
                continue;
            }
            entry = entry.substr(0, colon);
        }
        if (entry.starts_with('[') && entry.ends_with(']')) {
            entry = entry.substr(1, entry.size() - 2);
        }
        if (globMatches(entry, name)) {
            return true;
        }
    }
    return false;
}

}  // namespace

Result<WebSocketUrl> parseWebSocketUrl(std::string_view url) {
    WebSocketUrl out;
    const std::size_t schemeEnd = url.find("://");
    if (schemeEnd == std::string_view::npos) {
        return fail(textf("websocket url %q: the scheme must be wss or ws", url));
    }
    const std::string scheme = lower(url.substr(0, schemeEnd));
    if (scheme == "wss") {
        out.secure = true;
        out.port = 443;
    } else if (scheme == "ws") {
        out.secure = false;
        out.port = 80;
    } else {
        return fail(textf("websocket url %q: the scheme must be wss or ws", url));
    }
    std::string_view rest = url.substr(scheme.size() + 3);
    const auto authorityEnd = rest.find_first_of("/?#");
    const std::string_view authority = rest.substr(0, authorityEnd);
    if (authority.find('@') != std::string_view::npos) {
        return fail(textf("websocket url %q: user info is not supported", url));
    }
    const auto hostPort = splitHostPort(authority, false);
    if (!hostPort || hostPort->host.empty()) {
        return fail(textf("websocket url %q: bad host or port", url));
    }
    out.host = lower(hostPort->host);
    out.port = hostPort->port.value_or(out.port);
    std::string_view target =
        authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);
    target = target.substr(0, target.find('#'));
    out.target = target.starts_with('/') ? std::string(target) : "/" + std::string(target);
    return out;
}

Result<ProxyChoice> chooseProxy(std::string_view host, std::uint16_t port, const EnvLookup& env) {
    const auto proxy = firstSet(env, "HTTPS_PROXY", "https_proxy");
    if (!proxy) {
        return ProxyChoice{};
    }
    // The exceptions come first: a host that bypasses the proxy does not care whether the
    // proxy's own setting makes sense.
    if (const auto exceptions = firstSet(env, "NO_PROXY", "no_proxy");
        exceptions && bypassesProxy(exceptions->value, host, port)) {
        ProxyChoice direct;
        direct.origin = exceptions->name;
        return direct;
    }
    Result<ProxyChoice> choice = parseProxyUrl(proxy->value);
    if (choice) {
        choice->origin = proxy->name;
    }
    return choice;
}

Result<ProxyChoice> chooseListedProxy(std::string_view host, std::uint16_t port, bool secure,
                                      std::string_view proxies, std::string_view bypass,
                                      std::string_view origin) {
    ProxyChoice direct;
    direct.origin = origin;
    if (listedBypass(bypass, host, port)) {
        return direct;
    }
    const std::string_view wanted = secure ? "https" : "http";
    std::optional<std::string_view> chosen;
    bool socksOnly = false;
    for (std::string_view entry : split(proxies, "; \t\r\n")) {
        std::string_view scheme;
        if (const auto equals = entry.find('='); equals != std::string_view::npos) {
            scheme = entry.substr(0, equals);
            entry.remove_prefix(equals + 1);
        }
        if (entry.empty()) {
            continue;
        }
        if (scheme.empty() || lower(scheme) == wanted) {
            chosen = entry;
            break;
        }
        socksOnly = socksOnly || lower(scheme) == "socks";
    }
    if (!chosen) {
        if (socksOnly) {
            return fail(
                textf("%s names only a socks proxy, and only an http proxy is supported", origin));
        }
        return direct;
    }
    // The proxy itself is always spoken to in HTTP, whatever scheme the entry writes.
    std::string_view address = *chosen;
    if (const auto sep = address.find("://"); sep != std::string_view::npos) {
        address.remove_prefix(sep + 3);
    }
    address = address.substr(0, address.find('/'));
    const auto parsed = splitHostPort(address, false);
    if (!parsed || parsed->host.empty()) {
        return fail(textf("%s names a proxy with a bad host or port: %q", origin, *chosen));
    }
    ProxyChoice out;
    out.kind = ProxyChoice::Kind::http;
    out.host = parsed->host;
    out.port = parsed->port.value_or(80);
    out.origin = origin;
    return out;
}

std::string hostPort(std::string_view host, std::uint16_t port) {
    const bool ipv6 = host.find(':') != std::string_view::npos;
    return textf("%s%s%s:%d", ipv6 ? "[" : "", host, ipv6 ? "]" : "", port);
}

std::string base64(std::string_view bytes) {
    static constexpr char digits[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve(4 * ((bytes.size() + 2) / 3));
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
        std::uint32_t group = std::uint32_t{static_cast<unsigned char>(bytes[i])} << 16;
        if (n > 1) {
            group |= std::uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8;
        }
        if (n > 2) {
            group |= static_cast<unsigned char>(bytes[i + 2]);
        }
        for (std::size_t k = 0; k < 4; ++k) {
            out += k <= n ? digits[(group >> (18 - 6 * k)) & 63] : '=';
        }
    }
    return out;
}
