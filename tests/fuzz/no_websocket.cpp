// The fuzz build has no WebSocket transport: the signalling decoders share their file with the
// connection that would dial it, and no target dials.
#include "websocket.h"

Result<std::unique_ptr<WebSocketConnection>> dialWebSocket(const std::string&) {
    return fail("the fuzz build has no WebSocket transport");
}
