// ICE candidates: the viewer's, as parsed before they reach the ICE agent, and webrtcbin's
// own, as rewritten for the viewer. A parsed candidate written out reads back the same.
#include "candidate.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzzText(data, size);
    (void)isMdnsName(text);
    const LocalCandidate local = localCandidate(text, 0, "0");
    FUZZ_CHECK(local.init.candidate.starts_with("candidate:"));
    const auto parsed = parseCandidate(text);
    if (!parsed) {
        return 0;
    }
    // The related address and port are written as a pair (the grammar has no one without the
    // other): a missing port is written as 0, a port without an address is left out.
    IceCandidate expected = *parsed;
    expected.relatedPort =
        expected.relatedAddress ? std::optional(expected.relatedPort.value_or(0)) : std::nullopt;
    const std::string written = candidateAttribute(*parsed);
    const auto again = parseCandidate(written);
    FUZZ_CHECK(again && *again == expected);
    FUZZ_CHECK(candidateAttribute(*again) == written);
    return 0;
}
