// Where a viewer can start decoding an H.264 Annex B byte stream that arrives in pieces cut at
// arbitrary places.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

// Lets a stream through from its first sequence parameter set on, which opens the key frame
// that follows it; everything before is dropped, so the decoder never starts from a missing
// reference. A start code cut between two pieces is still found.
//
// Threads: one at a time; the owner synchronises.
class KeyFrameGate {
public:
    // The bytes of `piece` to send: none while still waiting; the stream from the parameter
    // set's start code when it is found (a start code begun in the previous piece is repeated
    // in full); afterwards `piece` itself.
    std::optional<std::vector<std::uint8_t>> pass(std::vector<std::uint8_t> piece);

    // Waits for the next parameter set again.
    void close();
    bool isOpen() const { return open_; }

private:
    bool open_ = false;
    // The last bytes of the pieces dropped so far: a start code and its NAL header may begin there.
    std::array<std::uint8_t, 3> tail_{};
    std::size_t tailSize_ = 0;
};
