#include "ice_servers.h"

#include <charconv>

#include "format.h"

namespace {

std::string hostPort(std::string_view address, std::uint16_t port) {
    if (address.find(':') != std::string_view::npos) {
        return textf("[%s]:%d", address, port);
    }
    return textf("%s:%d", address, port);
}

}  // namespace

Result<IceServerUrl> parseIceServerUrl(std::string_view url) {
    IceServerUrl out;
    const std::size_t colon = url.find(':');
    if (colon == std::string_view::npos) {
        return fail(textf("ICE server URL %q has no scheme", url));
    }
    for (char c : url.substr(0, colon)) {
        out.scheme += c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
    }
    if (out.scheme != "stun" && out.scheme != "stuns" && out.scheme != "turn" &&
        out.scheme != "turns") {
        return fail(textf("ICE server URL %q has an unknown scheme", url));
    }
    std::string_view rest = url.substr(colon + 1);
    const std::size_t query = rest.find('?');
    if (query != std::string_view::npos) {
        const std::string_view q = rest.substr(query + 1);
        rest = rest.substr(0, query);
        if (!out.turn() || !q.starts_with("transport=")) {
            return fail(textf("ICE server URL %q has an unknown query", url));
        }
        out.transport = q.substr(10);
        if (out.transport != "udp" && out.transport != "tcp") {
            return fail(textf("ICE server URL %q has an unknown transport", url));
        }
    }
    std::string_view portText;
    const bool literal = rest.starts_with('[');  // an IPv6 address, colons and all
    if (literal) {
        const std::size_t close = rest.find(']');
        if (close == std::string_view::npos) {
            return fail(textf("ICE server URL %q has an unclosed IPv6 address", url));
        }
        out.host = rest.substr(1, close - 1);
        rest = rest.substr(close + 1);
        if (!rest.empty() && !rest.starts_with(':')) {
            return fail(textf("ICE server URL %q is malformed", url));
        }
        portText = rest.empty() ? rest : rest.substr(1);
    } else {
        const std::size_t portColon = rest.rfind(':');
        out.host = rest.substr(0, portColon);
        portText =
            portColon == std::string_view::npos ? std::string_view() : rest.substr(portColon + 1);
        if (portColon != std::string_view::npos && portText.empty()) {
            return fail(textf("ICE server URL %q has an empty port", url));
        }
    }
    if (out.host.empty() ||
        out.host.find_first_of(literal ? "/@[] " : "/@:[] ") != std::string::npos) {
        return fail(textf("ICE server URL %q has no valid host", url));
    }
    out.port = out.scheme.ends_with('s') ? 5349 : 3478;
    if (!portText.empty()) {
        const auto [end, ec] =
            std::from_chars(portText.data(), portText.data() + portText.size(), out.port);
        if (ec != std::errc() || end != portText.data() + portText.size() || out.port == 0) {
            return fail(textf("ICE server URL %q has an invalid port", url));
        }
    }
    return out;
}

std::string webrtcbinStunServer(const IceServerUrl& url, std::string_view address) {
    return textf("stun://%s", hostPort(address, url.port));
}

std::string webrtcbinTurnServer(const IceServerUrl& url, std::string_view address,
                                std::string_view username, std::string_view credential) {
    std::string out = textf("%s://%s:%s@%s", url.scheme, escapeUserinfo(username),
                            escapeUserinfo(credential), hostPort(address, url.port));
    if (url.transport == "tcp") {
        out += "?transport=tcp";
    }
    return out;
}

std::string escapeUserinfo(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') ||
            b == '-' || b == '.' || b == '_' || b == '~') {
            out += c;
        } else {
            out += '%';
            out += hex[b >> 4];
            out += hex[b & 15];
        }
    }
    return out;
}
