// Our states and session descriptions to GStreamer's and back.
#pragma once

#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <string>

#include "description.h"
#include "error.h"
#include "gst.h"
#include "rtc.h"

namespace webrtcbin {

IceConnectionState iceStateOf(GstWebRTCICEConnectionState state);
PeerConnectionState peerStateOf(GstWebRTCPeerConnectionState state);

// Fails when `description` has no type or its text is not SDP.
Result<gst::OwnedDescription> gstDescription(const SessionDescription& description);
SessionDescription sessionDescription(const GstWebRTCSessionDescription& description);

std::string sdpText(const GstSDPMessage* sdp);

}  // namespace webrtcbin
