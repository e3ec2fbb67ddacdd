// STUN and TURN server URLs and the forms webrtcbin is handed. The user name and credential
// go inside a URL's user info, so escaping must leave no byte that could end it.
#include "ice_servers.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzzText(data, size);
    const std::string escaped = escapeUserinfo(text);
    FUZZ_CHECK(escaped.find_first_of(":@/?#[] ") == std::string::npos);
    const auto url = parseIceServerUrl(text);
    if (!url) {
        return 0;
    }
    FUZZ_CHECK(!url->host.empty() && url->port != 0);
    const std::string server = url->turn() ? webrtcbinTurnServer(*url, url->host, text, text)
                                           : webrtcbinStunServer(*url, url->host);
    // Exactly one '@', the one before the host, so the host is never taken from the secret.
    if (url->turn()) {
        FUZZ_CHECK(server.find('@') == server.rfind('@'));
    }
    FUZZ_CHECK(server.starts_with(url->turn() ? url->scheme + "://" : "stun://"));
    return 0;
}
