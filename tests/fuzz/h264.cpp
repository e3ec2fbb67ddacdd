// The access-unit cutter on an H.264 byte stream read in pieces: whatever the bytes and however
// they are cut, each unit it hands on starts at a start code, is flagged a key frame exactly
// when it carries a sequence parameter set and an IDR slice, and the units follow each other
// in the stream without a gap when nothing was cut too early. The first input byte chooses the
// cuts.
#include <algorithm>
#include <vector>

#include "fuzz.h"
#include "h264.h"

namespace {

bool startsWithStartCode(const std::vector<std::uint8_t>& unit) {
    const std::uint8_t three[] = {0, 0, 1};
    const std::uint8_t four[] = {0, 0, 0, 1};
    return (unit.size() >= 3 && std::equal(three, three + 3, unit.begin())) ||
           (unit.size() >= 4 && std::equal(four, four + 4, unit.begin()));
}

bool carriesKeyFrame(const std::vector<std::uint8_t>& unit) {
    bool sps = false;
    bool idr = false;
    for (std::size_t i = 0; i + 3 < unit.size(); ++i) {
        if (unit[i] == 0 && unit[i + 1] == 0 && unit[i + 2] == 1) {
            sps = sps || (unit[i + 3] & 0x1f) == 7;
            idr = idr || (unit[i + 3] & 0x1f) == 5;
        }
    }
    return sps && idr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::size_t cut = data[0] % 16;  // 0: the whole stream at once
    const std::vector<std::uint8_t> stream(data + 1, data + size);
    AccessUnitCutter cutter;
    std::vector<AccessUnit> units;
    const std::size_t step = cut == 0 ? std::max<std::size_t>(stream.size(), 1) : cut;
    for (std::size_t at = 0; at < stream.size(); at += step) {
        const std::size_t n = std::min(step, stream.size() - at);
        for (AccessUnit& unit : cutter.take({stream.data() + at, n})) {
            units.push_back(std::move(unit));
        }
    }
    if (std::optional<AccessUnit> last = cutter.finish()) {
        units.push_back(std::move(*last));
    }
    std::vector<std::uint8_t> joined;
    for (const AccessUnit& unit : units) {
        FUZZ_CHECK(startsWithStartCode(unit.bytes));
        FUZZ_CHECK(unit.keyFrame == carriesKeyFrame(unit.bytes));
        joined.insert(joined.end(), unit.bytes.begin(), unit.bytes.end());
    }
    if (cutter.cutsTooEarly() == 0 && !joined.empty()) {
        const auto from = std::search(stream.begin(), stream.end(), joined.begin(),
                                      joined.begin() + std::min<std::ptrdiff_t>(4, joined.size()));
        FUZZ_CHECK(from != stream.end());
        FUZZ_CHECK(static_cast<std::size_t>(stream.end() - from) >= joined.size());
        FUZZ_CHECK(std::equal(joined.begin(), joined.end(), from));
    }
    return 0;
}
