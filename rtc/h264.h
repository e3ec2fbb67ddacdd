// The encoder's H.264 Annex B output, cut into access units (frames) as it is read, so each
// frame goes to the packetiser the moment its last byte is here rather than when the next
// frame begins, a whole frame period later.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

struct AccessUnit {
    std::vector<std::uint8_t> bytes;  // from its first start code to its last byte
    // Parameter sets and an IDR slice: a decoder can start here.
    bool keyFrame = false;
};

// The sequence parameter set an access unit carries, from profile_idc on (without its NAL header)
// up to the next start code; empty when it carries none.
std::span<const std::uint8_t> sequenceParameterSet(std::span<const std::uint8_t> unit);

// Where a frame ends is known for certain only when the next one begins. The cutter also ends it
// earlier, when all three of these hold after a read:
//   - its slices are those of the last whole frame (the encoder cuts every frame into the same
//     slices, so the last slice has begun);
//   - the read ended on a nonzero byte (every NAL unit ends in its stop bit);
//   - the frame's bytes so far are not a multiple of 32,768.
// The last rests on how the encoder writes: each frame in one go, in pieces of 32,768 bytes and
// then the rest, and a pipe hands a reader whole writes. A read that ends between two pieces of
// one frame has a multiple of 32,768 bytes of it; one that ends with the frame does not, unless
// the frame is an exact multiple, which then waits for the next frame like any other.
//
// Threads: one at a time; the owner synchronises.
class AccessUnitCutter {
public:
    static constexpr std::size_t encoderWriteSize = 32'768;
    // A frame larger than this is dropped, and so is anything before the first start code.
    static constexpr std::size_t maxUnitBytes = 8 * 1024 * 1024;

    // The bytes of one read; returns the frames they complete, in order.
    std::vector<AccessUnit> take(std::span<const std::uint8_t> read);
    // The stream has ended: the frame under way, if any, is whole.
    std::optional<AccessUnit> finish();

    // Where the slices of the last whole frame began; empty before the first.
    const std::vector<std::uint32_t>& layout() const { return layout_; }
    // Until a whole frame has shown its own, the cutter takes these for the slices of the last
    // whole frame: another run of the same encoder cut its frames so, and the first frame (the
    // key frame a viewer waits for) can then leave as soon as it is whole.
    void expectLayout(std::vector<std::uint32_t> layout);

    // How many frames were ended early and then had a slice arrive after all: the encoder's
    // writes were not what the cutter relies on, and it waits for the next frame from then on.
    std::size_t cutsTooEarly() const { return cutsTooEarly_; }

private:
    struct Nal {
        std::uint8_t type;
        std::uint32_t firstMb;  // slices only
    };

    // Parses what follows the start code at `at`; false when its bytes have not all come yet.
    bool scanNal(std::size_t at, std::vector<AccessUnit>& done);
    void endUnit(std::size_t end, std::vector<AccessUnit>& done, bool certain);
    bool lastSliceBegun() const;
    void cutTooEarly();

    std::vector<std::uint8_t> buffer_;  // the frame under way from its first byte, and what follows
    std::size_t scanned_ = 0;           // where the search for the next start code resumes
    std::vector<Nal> nals_;             // the frame's NAL units so far
    std::vector<std::uint32_t> layout_;  // where the slices of the last whole frame began
    bool endedEarly_ = false;            // the last frame was ended before the next began
    bool trustWrites_ = true;
    std::size_t cutsTooEarly_ = 0;
};
