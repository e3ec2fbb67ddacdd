// The ICE server list in the two forms that matter: the URLs of the configuration (RFC 7064 and
// 7065) and the strings webrtcbin takes, which must carry numeric addresses because webrtcbin
// (with libnice 0.1.21) silently ignores host names there.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "error.h"

struct IceServerUrl {
    std::string scheme;  // "stun", "stuns", "turn", "turns"
    std::string host;    // without the brackets of an IPv6 literal
    std::uint16_t port = 0;
    std::string transport;  // "udp", "tcp" or empty
    bool turn() const { return scheme == "turn" || scheme == "turns"; }
    bool operator==(const IceServerUrl&) const = default;
};

// "stun:host[:port]", "turn:host[:port][?transport=udp|tcp]"; the port defaults to 3478, or
// 5349 for the secure schemes; only TURN takes a transport.
Result<IceServerUrl> parseIceServerUrl(std::string_view url);

// "stun://address:port" for webrtcbin's stun-server property.
std::string webrtcbinStunServer(const IceServerUrl& url, std::string_view address);

// "turn://user:credential@address:port", with "?transport=tcp" for TCP, for add-turn-server.
// The user name and credential are percent-escaped: webrtcbin splits them at the first colon
// and unescapes each once.
std::string webrtcbinTurnServer(const IceServerUrl& url, std::string_view address,
                                std::string_view username, std::string_view credential);

// Percent-escapes every byte but RFC 3986's unreserved characters.
std::string escapeUserinfo(std::string_view text);
