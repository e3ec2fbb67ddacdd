// The facility of builds without GStreamer: the session learns why it cannot go on.
#include <gtest/gtest.h>

#include "rtc.h"

TEST(NullRtcFacility, NoPeerConnectionWithAClearReason) {
    std::unique_ptr<RtcFacility> facility = newRtcFacility();
    auto pc = facility->newPeerConnection({.iceServers = {{.url = "stun:stun.example.org"}}});
    ASSERT_FALSE(pc);
    EXPECT_EQ(pc.error().message(), "WebRTC is not available in this build (no GStreamer)");
    // The encoder still gets its track, so it fails for reasons of its own, if any.
    auto track = facility->newTrack(
        {.mimeType = "video/H264", .trackId = "video", .streamId = "corvane-remote"});
    ASSERT_TRUE(track);
    EXPECT_TRUE((*track)->writeSample({.data = {0, 0, 1, 0x67}}));
}
