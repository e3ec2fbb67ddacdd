#include "gst_convert.h"

#include <optional>

namespace webrtcbin {

namespace {

std::optional<GstWebRTCSDPType> sdpTypeOf(std::optional<SdpType> type) {
    if (!type) {
        return std::nullopt;
    }
    switch (*type) {
        case SdpType::offer:
            return GST_WEBRTC_SDP_TYPE_OFFER;
        case SdpType::pranswer:
            return GST_WEBRTC_SDP_TYPE_PRANSWER;
        case SdpType::answer:
            return GST_WEBRTC_SDP_TYPE_ANSWER;
        case SdpType::rollback:
            return GST_WEBRTC_SDP_TYPE_ROLLBACK;
    }
    return std::nullopt;
}

}  // namespace

IceConnectionState iceStateOf(GstWebRTCICEConnectionState state) {
    switch (state) {
        case GST_WEBRTC_ICE_CONNECTION_STATE_NEW:
            return IceConnectionState::new_;
        case GST_WEBRTC_ICE_CONNECTION_STATE_CHECKING:
            return IceConnectionState::checking;
        case GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED:
            return IceConnectionState::connected;
        case GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED:
            return IceConnectionState::completed;
        case GST_WEBRTC_ICE_CONNECTION_STATE_FAILED:
            return IceConnectionState::failed;
        case GST_WEBRTC_ICE_CONNECTION_STATE_DISCONNECTED:
            return IceConnectionState::disconnected;
        case GST_WEBRTC_ICE_CONNECTION_STATE_CLOSED:
            return IceConnectionState::closed;
    }
    return IceConnectionState::new_;
}

PeerConnectionState peerStateOf(GstWebRTCPeerConnectionState state) {
    switch (state) {
        case GST_WEBRTC_PEER_CONNECTION_STATE_NEW:
            return PeerConnectionState::new_;
        case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING:
            return PeerConnectionState::connecting;
        case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED:
            return PeerConnectionState::connected;
        case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED:
            return PeerConnectionState::disconnected;
        case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED:
            return PeerConnectionState::failed;
        case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED:
            return PeerConnectionState::closed;
    }
    return PeerConnectionState::new_;
}

Result<gst::OwnedDescription> gstDescription(const SessionDescription& description) {
    const std::optional<GstWebRTCSDPType> type = sdpTypeOf(description.type);
    if (!type) {
        return fail("the session description has no type");
    }
    GstSDPMessage* raw = nullptr;
    if (gst_sdp_message_new_from_text(description.sdp.c_str(), &raw) != GST_SDP_OK) {
        return fail("the session description is not valid SDP");
    }
    return gst::OwnedDescription(gst_webrtc_session_description_new(*type, raw));
}

SessionDescription sessionDescription(const GstWebRTCSessionDescription& description) {
    SessionDescription out{.sdp = sdpText(description.sdp)};
    switch (description.type) {
        case GST_WEBRTC_SDP_TYPE_OFFER:
            out.type = SdpType::offer;
            break;
        case GST_WEBRTC_SDP_TYPE_PRANSWER:
            out.type = SdpType::pranswer;
            break;
        case GST_WEBRTC_SDP_TYPE_ANSWER:
            out.type = SdpType::answer;
            break;
        case GST_WEBRTC_SDP_TYPE_ROLLBACK:
            out.type = SdpType::rollback;
            break;
    }
    return out;
}

std::string sdpText(const GstSDPMessage* sdp) {
    gst::OwnedString text(gst_sdp_message_as_text(sdp));
    return text ? std::string(text.get()) : std::string();
}

}  // namespace webrtcbin
