// The video of a peer connection: the track the encoder's samples are written to, and the chain
// that carries them into webrtcbin:
//
//   appsrc (H.264 byte stream, live, time-stamped on arrival) -> h264parse -> alignment=au
//     -> rtph264pay (MTU 1200, no repeated parameter sets, one packet list per NAL unit)
//     -> webrtcbin (max-bundle) pad sink_0
//
// The appsrc caps carry no alignment: samples are cut at read boundaries, not at frames (saying
// "au" there made the parser cut frames bigger than one read and spoilt the picture without a
// word). The parser rebuilds NAL units and frames across samples, so a NAL unit that straddles
// two reads still goes out whole, where a packetiser working sample by sample would send its two
// halves as two broken units. That costs one frame of delay: a frame ends only where the next
// one's first start code arrives.
#pragma once

#include <gst/gst.h>

#include <memory>
#include <mutex>

#include "error.h"
#include "gst.h"
#include "h264.h"
#include "track.h"

namespace webrtcbin {

// The appsrc end of one peer connection's video chain.
//
// Threads: push() on the sample reader thread; setFlowing() on whichever thread reports a state
// change; attach() on the thread that adds the track. mu_ guards flowing_ and gate_.
class VideoInput {
public:
    explicit VideoInput(gst::Owned<GstElement> appsrc) : appsrc_(std::move(appsrc)) {}

    // Builds the chain in `pipeline`, started, and links it to webrtcbin's sink_0, which makes
    // the connection's one video transceiver.
    static Result<std::shared_ptr<VideoInput>> attach(GstElement* pipeline, GstElement* webrtc);

    void push(MediaSample sample);

    // Samples pass only while the connection is up; each time it comes up the stream starts
    // again at a key frame. Queued samples are never kept for later: they would burst out on
    // connecting and put the viewer far behind.
    void setFlowing(bool flowing);

private:
    gst::Owned<GstElement> appsrc_;
    std::mutex mu_;
    bool flowing_ = false;
    KeyFrameGate gate_;
};

// Threads: writeSample() on the sample reader thread; bind()/unbind() on the threads that add
// the track to a peer connection or close it. mu_ guards input_.
class WebrtcbinTrack final : public SampleTrack {
public:
    Result<void> writeSample(MediaSample sample) override {
        std::shared_ptr<VideoInput> input;
        {
            std::lock_guard lock(mu_);
            input = input_;
        }
        if (input) {
            input->push(std::move(sample));
        }
        return {};
    }

    Result<void> bind(std::shared_ptr<VideoInput> input) {
        std::lock_guard lock(mu_);
        if (input_) {
            return fail("the track is already sent on another peer connection");
        }
        input_ = std::move(input);
        return {};
    }

    void unbind(const VideoInput* input) {
        std::lock_guard lock(mu_);
        if (input_.get() == input) {
            input_.reset();
        }
    }

private:
    std::mutex mu_;
    std::shared_ptr<VideoInput> input_;
};

}  // namespace webrtcbin
