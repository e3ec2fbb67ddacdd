#include "websocket.h"

Result<std::unique_ptr<WebSocketConnection>> dialWebSocket(const std::string&) {
    return fail("websocket transport not built yet");
}
