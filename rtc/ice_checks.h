// The viewer's ICE checks as signs that it is still there. libnice answers them itself and
// tells nobody, but for one line of its debug output per STUN message that reaches a
// connection's sockets ("Agent 0x...: inbound STUN packet for 1/1 ..."); that line is what
// counts them.
#pragma once

#include <optional>
#include <string_view>

// The agent named by a libnice debug message that reports an inbound STUN message, as libnice
// printed its address; nullopt for every other message.
std::optional<std::string_view> inboundCheckAgent(std::string_view message);
