// The signalling message decoder, and the two shapes a message carries (a session description
// in "sdp", a candidate-init in "candidate"): what the server or a viewer sends reaches them.
// Whatever decodes must encode, and the encoding must read back as the same message.
#include "fuzz.h"
#include "messages.h"
#include "signalling.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzzText(data, size);
    // The agent encodes only descriptions of its own, which always have a type.
    if (const auto description = decodeSessionDescription(text); description && description->type) {
        const auto again = decodeSessionDescription(encodeSessionDescription(*description));
        FUZZ_CHECK(again && *again == *description);
    }
    if (const auto candidate = decodeCandidateInit(text)) {
        const auto again = decodeCandidateInit(encodeCandidateInit(*candidate));
        FUZZ_CHECK(again && *again == *candidate);
    }
    const auto msg = decodeSignalMsg(text);
    if (!msg) {
        return 0;
    }
    // The nested values as the agent reads them once the message is taken apart.
    if (!msg->sdp.empty()) {
        (void)decodeSessionDescription(msg->sdp);
    }
    if (!msg->candidate.empty()) {
        (void)decodeCandidateInit(msg->candidate);
    }
    (void)toReceived(*msg);
    const auto encoded = encodeSignalMsg(*msg);
    FUZZ_CHECK(encoded.has_value());
    const auto again = decodeSignalMsg(*encoded);
    FUZZ_CHECK(again.has_value());
    // Raw nested values come back compacted, so compare the encodings.
    const auto reencoded = encodeSignalMsg(*again);
    FUZZ_CHECK(reencoded && *reencoded == *encoded);
    return 0;
}
