// The signalling endpoint's URL as the transports take it apart. What parses must come out
// the same when put together again from its parts (host and port as the handshake's Host
// header and the proxy's CONNECT write them).
#include "fuzz.h"
#include "proxy.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto url = parseWebSocketUrl(fuzzText(data, size));
    if (!url) {
        return 0;
    }
    FUZZ_CHECK(!url->host.empty() && url->port != 0);
    FUZZ_CHECK(url->target.starts_with('/') && url->target.find('#') == std::string::npos);
    // A bracketed host may hold brackets of its own, which no form written back can carry.
    if (url->host.find_first_of("[]") != std::string::npos) {
        return 0;
    }
    const std::string rebuilt =
        (url->secure ? "wss://" : "ws://") + hostPort(url->host, url->port) + url->target;
    const auto again = parseWebSocketUrl(rebuilt);
    FUZZ_CHECK(again && again->secure == url->secure && again->host == url->host &&
               again->port == url->port && again->target == url->target);
    return 0;
}
