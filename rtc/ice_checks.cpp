#include "ice_checks.h"

std::optional<std::string_view> inboundCheckAgent(std::string_view message) {
    constexpr std::string_view prefix = "Agent ";
    constexpr std::string_view inbound = ": inbound STUN packet for ";
    if (!message.starts_with(prefix)) {
        return std::nullopt;
    }
    message.remove_prefix(prefix.size());
    const std::size_t end = message.find(inbound);
    if (end == 0 || end == std::string_view::npos || message.substr(0, end).contains(' ')) {
        return std::nullopt;
    }
    return message.substr(0, end);
}
