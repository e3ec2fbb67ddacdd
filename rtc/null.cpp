// The facility of builds without GStreamer: tracks can be made (the encoder needs one to run),
// but no peer connection, so every session ends before it begins, with a clear reason.
#include "rtc.h"

namespace {

class DiscardingTrack final : public SampleTrack {
public:
    Result<void> writeSample(MediaSample) override { return {}; }
};

class NullFacility final : public RtcFacility {
public:
    Result<std::shared_ptr<SampleTrack>> newTrack(const TrackFormat&) override {
        return std::make_shared<DiscardingTrack>();
    }
    Result<std::shared_ptr<PeerConnection>> newPeerConnection(const RtcConfiguration&) override {
        return fail("WebRTC is not available in this build (no GStreamer)");
    }
};

}  // namespace

std::unique_ptr<RtcFacility> newRtcFacility(RtcOptions) {
    return std::make_unique<NullFacility>();
}
