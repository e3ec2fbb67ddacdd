// PROVISIONAL: the sample track shared by the encoder and the WebRTC facility.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "error.h"

struct MediaSample {
    std::vector<std::uint8_t> data;
    std::chrono::nanoseconds duration{};
};

class SampleTrack {
public:
    virtual ~SampleTrack() = default;
    virtual Result<void> writeSample(MediaSample sample) = 0;
};

struct TrackSpec {
    std::string mimeType;
    std::string trackId;
    std::string streamId;
    bool operator==(const TrackSpec&) const = default;
};
