// The key-frame gate on an H.264 byte stream that arrives in pieces cut anywhere: the bytes
// it lets through, put together, are the stream from its first sequence parameter set on,
// however the stream was cut. The first input byte chooses the cuts.
#include <algorithm>
#include <vector>

#include "fuzz.h"
#include "h264.h"

namespace {

// Where the whole stream's first sequence parameter set starts, the size when it has none.
std::size_t firstParameterSet(const std::vector<std::uint8_t>& stream) {
    for (std::size_t i = 0; i + 3 < stream.size(); ++i) {
        if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1 &&
            (stream[i + 3] & 0x1f) == 7) {
            return i;
        }
    }
    return stream.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::size_t cut = data[0] % 16;  // 0: the whole stream at once
    const std::vector<std::uint8_t> stream(data + 1, data + size);
    KeyFrameGate gate;
    std::vector<std::uint8_t> passed;
    const std::size_t step = cut == 0 ? std::max<std::size_t>(stream.size(), 1) : cut;
    for (std::size_t at = 0; at < stream.size(); at += step) {
        const std::size_t n = std::min(step, stream.size() - at);
        const auto out = gate.pass({stream.begin() + at, stream.begin() + at + n});
        if (out) {
            passed.insert(passed.end(), out->begin(), out->end());
        }
    }
    const std::size_t start = firstParameterSet(stream);
    FUZZ_CHECK(gate.isOpen() == (start < stream.size()));
    FUZZ_CHECK(passed == std::vector<std::uint8_t>(stream.begin() + start, stream.end()));
    return 0;
}
