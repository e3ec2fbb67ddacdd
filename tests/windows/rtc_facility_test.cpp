// The webrtcbin facility of the Windows build (GStreamer compiled into the program) under Wine:
// its elements are there without any plugin on disk, and an offer is made the way the viewer's
// browser expects it.
#include <gtest/gtest.h>

#include "rtc.h"
#include "sdp.h"

TEST(WebrtcbinFacility, OffersVideoThenApplicationFromTheBuiltInElements) {
    std::unique_ptr<RtcFacility> facility = newRtcFacility();
    auto track = facility->newTrack(
        {.mimeType = "video/H264", .trackId = "video", .streamId = "corvane-remote"});
    ASSERT_TRUE(track) << track.error().message();
    auto pc = facility->newPeerConnection({});
    ASSERT_TRUE(pc) << pc.error().message();
    ASSERT_TRUE((*pc)->addTrack(*track));
    ASSERT_TRUE((*pc)->createDataChannel("input"));

    Result<SessionDescription> offer = (*pc)->createOffer();
    ASSERT_TRUE(offer) << offer.error().message();
    EXPECT_EQ(mediaIds(offer->sdp), (std::vector<std::string>{"0", "application0"}));
    for (const char* line : {"a=rtpmap:102 H264/90000", "a=sctp-port:5000"}) {
        EXPECT_NE(offer->sdp.find(line), std::string::npos) << line << " in\n" << offer->sdp;
    }
    const std::optional<SdpFingerprint> fingerprint = firstFingerprint(offer->sdp);
    ASSERT_TRUE(fingerprint);
    EXPECT_EQ(fingerprint->algorithm, "sha-256");
    EXPECT_TRUE((*pc)->close());
}
