// ICE candidates as text: reading the attribute that webrtcbin and browsers write, and writing
// it back in the form the agent sends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.h"
#include "rtc.h"

struct IceCandidate {
    std::string foundation;
    std::uint32_t component = 0;
    std::string transport;  // lower case: "udp", "tcp"
    std::uint32_t priority = 0;
    std::string address;  // an IP address without a zone suffix, or a host name
    std::uint16_t port = 0;
    std::string type;  // "host", "srflx", "prflx", "relay"
    std::optional<std::string> relatedAddress;
    std::optional<std::uint16_t> relatedPort;
    std::vector<std::pair<std::string, std::string>> extensions;  // e.g. {"tcptype", "passive"}
    bool operator==(const IceCandidate&) const = default;
};

// Reads a candidate attribute, with or without "a=" and "candidate:" in front. Transport names
// are taken in any letter case, an address's zone suffix ("%eth0") is dropped.
Result<IceCandidate> parseCandidate(std::string_view text);

// "candidate:" and the attribute in RFC 8839's grammar: foundation, component, transport,
// priority, address, port, "typ" and the type, "raddr"/"rport" when there is a related
// address, then the extensions.
std::string candidateAttribute(const IceCandidate& candidate);

// What the agent hands on for a candidate that webrtcbin gathered on media line `mlineIndex`
// (identified as `mid`): the rewritten attribute, or "candidate:" alone when it cannot be read.
LocalCandidate localCandidate(std::string_view raw, std::uint16_t mlineIndex,
                              std::optional<std::string> mid);

// Whether `address` is a multicast-DNS name (ends in ".local"), which the ICE agent cannot use
// until it is resolved.
bool isMdnsName(std::string_view address);
