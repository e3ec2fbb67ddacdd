// device.json as loading reads it: a file people may have edited (or saved with a byte-order
// mark). A stored identity must survive being written back and read again.
#include "fuzz.h"
#include "identity.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto identity = decodeDeviceIdentity(fuzzText(data, size));
    if (identity && *identity) {
        FUZZ_CHECK(!(*identity)->deviceSecret.empty());
        const auto again = decodeDeviceIdentity(encodeDeviceIdentity(**identity));
        FUZZ_CHECK(again && *again == *identity);
    }
    return 0;
}
