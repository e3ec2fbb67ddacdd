// The H.264 samples the encoder pipeline hands to the WebRTC facility's video track.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "error.h"

// One frame of the encoder's output for the track: an H.264 access unit in Annex B form, which
// it owns.
struct MediaSample {
    std::vector<std::uint8_t> data;
    std::chrono::nanoseconds duration{};
    bool keyFrame = false;  // a viewer can start decoding here
};

// The encoder's quality steps, the full quality first: the rate it is held to, the buffer that
// rate is kept over (a third of a second, so that no frame is much above its share), and the
// constant quality factor, each step some 4 higher (about two thirds of the bits). The first is
// what the encoder's own arguments say.
struct QualityStep {
    std::int64_t maxBps;
    std::int64_t bufferBits;
    int crf;
};
inline constexpr std::array<QualityStep, 4> qualitySteps{{
    {.maxBps = 3'000'000, .bufferBits = 1'000'000, .crf = 26},
    {.maxBps = 1'500'000, .bufferBits = 500'000, .crf = 30},
    {.maxBps = 700'000, .bufferBits = 240'000, .crf = 34},
    {.maxBps = 350'000, .bufferBits = 120'000, .crf = 38},
}};

// A sample-based local video track of the WebRTC facility. Threads: written only by the sample
// reader thread, asked for key frames only by the capture thread; the facility synchronises
// both with its own binding of the track.
class SampleTrack {
public:
    virtual ~SampleTrack() = default;
    virtual Result<void> writeSample(MediaSample sample) = 0;
    // Whether a viewer has wanted a key frame since the last call: one that has just connected,
    // or one whose picture broke. Asked once a frame, before the frame is encoded.
    virtual bool takeKeyFrameRequest() { return false; }
    // `wake` is called, on any thread, each time a request is made, so that the capture thread
    // need not wait for its next frame to take it. An empty function ends the calls, and returns
    // once none is running.
    virtual void onKeyFrameWanted(std::function<void()> wake) { (void)wake; }
    // The least time the connection wants between two frames now, so that what is sent stays
    // within the rate it can carry (as the viewer's feedback tells); up to one frame period
    // means every frame. Asked once a frame period; a key frame a viewer asked for goes out
    // regardless.
    virtual std::chrono::nanoseconds frameSpacing() { return std::chrono::nanoseconds(0); }
    // Which of qualitySteps the encoder is to use now, for a link that carries too little even
    // at a reduced frame rate. Asked once a frame period, after frameSpacing().
    virtual std::size_t qualityStep() { return 0; }
};

// What a track is made from: the codec capability's MIME type (every other capability field
// empty), the track id and the stream id.
struct TrackFormat {
    std::string mimeType;
    std::string trackId;
    std::string streamId;
    bool operator==(const TrackFormat&) const = default;
};

// What a session needs of its video pipeline: the track to add and a way to stop it.
class VideoSource {
public:
    virtual ~VideoSource() = default;
    virtual std::shared_ptr<SampleTrack> track() const = 0;
    // `call` is called at most once, on a thread of the pipeline, with what the viewer can be
    // told, if the pipeline stops by itself (its encoder dies); it must not call back into the
    // source. Set once.
    virtual void onStopped(std::function<void(std::string)> call) { (void)call; }
    // Stops the pipeline; called once.
    virtual void close() = 0;
};
