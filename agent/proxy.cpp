#include "proxy.h"

Result<WebSocketUrl> parseWebSocketUrl(std::string_view) { return fail("not built yet"); }

Result<ProxyChoice> chooseProxy(std::string_view, std::uint16_t, const EnvLookup&) {
    return ProxyChoice{};
}
