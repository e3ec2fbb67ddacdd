// The H.264 samples the encoder pipeline hands to the WebRTC facility's video track.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "error.h"

// One piece of the encoder's output for the track. It owns its bytes: the packetiser may keep
// a sample's parameter sets until the next NAL unit, which can come in a later sample.
struct MediaSample {
    std::vector<std::uint8_t> data;
    std::chrono::nanoseconds duration{};
};

// A sample-based local video track of the WebRTC facility. Threads: written only by the sample
// reader thread; the facility synchronises that with its own binding of the track.
class SampleTrack {
public:
    virtual ~SampleTrack() = default;
    virtual Result<void> writeSample(MediaSample sample) = 0;
};

// What a track is made from: the codec capability's MIME type (every other capability field
// empty), the track id and the stream id.
struct TrackFormat {
    std::string mimeType;
    std::string trackId;
    std::string streamId;
    bool operator==(const TrackFormat&) const = default;
};
