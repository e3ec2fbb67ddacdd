// What the WebRTC facility reads from and mends in a session description the viewer sent:
// the media identifications and the DTLS fingerprint it checks the peer's certificate
// against. Mending the fingerprint must leave the media sections as they were and be what is
// read back.
#include <algorithm>

#include "fuzz.h"
#include "sdp.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzzText(data, size);
    const auto ids = mediaIds(text);
    const auto found = firstFingerprint(text);
    const SdpFingerprint ours{"sha-256", "0A:1B:2C:3D"};
    const std::string mended = withFingerprint(text, ours);
    FUZZ_CHECK(std::count(mended.begin(), mended.end(), '\n') ==
               std::count(text.begin(), text.end(), '\n'));
    FUZZ_CHECK(mediaIds(mended) == ids);
    if (found) {
        FUZZ_CHECK(firstFingerprint(mended) == ours);
        FUZZ_CHECK(withFingerprint(mended, *found) == withFingerprint(text, *found));
    }
    return 0;
}
