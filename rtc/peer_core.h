// One webrtcbin peer connection: its pipeline, the operations of rtc.h's PeerConnection, and what
// it reports. peer_core.cpp builds it and runs the operations; peer_core_events.cpp holds what
// GStreamer and the watchdog call, and the reports to the caller's handlers.
#pragma once

#include <gst/gst.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "certificate.h"
#include "data_channel.h"
#include "error.h"
#include "gst.h"
#include "hub.h"
#include "rtc.h"
#include "sdp.h"
#include "verdict.h"
#include "video_input.h"

namespace webrtcbin {

// One peer connection; the public object (WebrtcbinPeerConnection) owns it, and GStreamer's
// handlers reach it through weak references.
//
// Threads: the operations on the callers' threads (see rtc.h); the GStreamer handlers on
// webrtcbin's and the streaming threads; watch() on the watchdog thread; deliver...() on the
// callback threads. mu_ guards everything declared after it; lastInbound_ is atomic and shared
// with a pad probe and libnice's thread (ice_watch.h). signals_ is touched only while the
// connection is built and by close(), which runs once. set_state(NULL) in close() stops every
// GStreamer thread that could call our handlers, so none runs once close() has returned.
class PeerCore : public std::enable_shared_from_this<PeerCore> {
public:
    PeerCore(std::shared_ptr<Hub> hub, DtlsCertificate certificate)
        : hub_(std::move(hub)), certificate_(std::move(certificate)) {}

    ~PeerCore() {
        (void)close();
        // The pipeline goes last, with the watchdog already gone.
    }

    Result<void> build(const RtcConfiguration& configuration);

    Result<void> addTrack(std::shared_ptr<SampleTrack> track);
    Result<std::shared_ptr<DataChannel>> createDataChannel(const std::string& label);
    Result<SessionDescription> createOffer();
    Result<void> setLocalDescription(const SessionDescription& description);
    Result<SessionDescription> localDescription();
    Result<void> setRemoteDescription(const SessionDescription& description);
    Result<void> addRemoteCandidate(const CandidateInit& candidate);
    Result<void> close();

    // The public object is going: no handler is called from now on.
    void release() {
        std::lock_guard lock(mu_);
        released_ = true;
    }
    void setOnCandidate(std::function<void(std::optional<LocalCandidate>)> handler) {
        std::lock_guard lock(mu_);
        onCandidate_ = std::move(handler);
    }
    void setOnIce(std::function<void(IceConnectionState)> handler) {
        std::lock_guard lock(mu_);
        onIce_ = std::move(handler);
    }
    void setOnState(std::function<void(PeerConnectionState)> handler) {
        std::lock_guard lock(mu_);
        onState_ = std::move(handler);
    }

    // Whether a data channel's event still goes to its handler: not after close, and only once
    // the peer has shown the certificate its description announced.
    bool channelEventsAllowed();

private:
    using Weak = std::weak_ptr<PeerCore>;

    Result<void> configureIceServers(const RtcConfiguration& configuration);
    Result<void> ensureOpen();
    void addCandidateNow(guint mline, const std::string& candidate);
    std::shared_ptr<WebrtcbinTrack> lockedTrack() {
        std::lock_guard lock(mu_);
        return track_.lock();
    }

    // GStreamer handlers.
    static void iceCandidateGathered(GstElement*, guint mline, gchar* candidate, gpointer data);
    static void statesChanged(GstElement*, GParamSpec*, gpointer data);
    static void gatheringChanged(GstElement*, GParamSpec*, gpointer data);
    static void elementAdded(GstBin*, GstBin*, GstElement* element, gpointer data);
    static GstBusSyncReply busMessage(GstBus*, GstMessage* message, gpointer);

    void watch(std::stop_token stop);
    // Asks webrtcbin for the viewer's receiver reports, answered on webrtcbin's thread, and
    // logs how the link goes now and then. Watchdog thread, without mu_.
    void readFeedback(const std::shared_ptr<VideoInput>& video, bool logNow);
    static void statsAnswered(GstPromise* promise, gpointer data);
    void verifyPeerLocked();
    void reportLocked();
    ConnectionVerdict verdictLocked() const;

    template <class F>
    void postEvent(F deliver) {
        hub_->events.post([weak = weak_from_this(), deliver = std::move(deliver)]() mutable {
            if (auto self = weak.lock()) {
                deliver(*self);
            }
        });
    }

    const std::shared_ptr<Hub> hub_;
    const DtlsCertificate certificate_;
    gst::Owned<GstElement> pipeline_;
    GstElement* webrtc_ = nullptr;  // owned by pipeline_
    std::vector<gst::SignalConnection> signals_;
    const std::shared_ptr<std::atomic<std::int64_t>> lastInbound_ =
        std::make_shared<std::atomic<std::int64_t>>(0);
    std::shared_ptr<void> iceChecks_;  // counts the peer's ICE checks into lastInbound_
    // Shared with the video and the retransmission sender, whichever webrtcbin makes first.
    const std::shared_ptr<RetransmitGate> retransmits_ = std::make_shared<RetransmitGate>();
    std::jthread watchdog_;

    std::mutex mu_;
    std::condition_variable_any wake_;  // the watchdog's
    bool closed_ = false;
    bool released_ = false;
    std::function<void(std::optional<LocalCandidate>)> onCandidate_;
    std::function<void(IceConnectionState)> onIce_;
    std::function<void(PeerConnectionState)> onState_;
    std::vector<std::string> mids_;
    std::optional<SdpFingerprint> remoteFingerprint_;
    gst::Owned<GstElement> dtlsDecoder_;
    PeerTrust trust_ = PeerTrust::unknown;
    PeerConnectionState peerState_ = PeerConnectionState::new_;  // as webrtcbin has it
    IceConnectionState iceState_ = IceConnectionState::new_;     // as webrtcbin has it
    bool silent_ = false;
    bool videoBroken_ = false;  // the video chain has stopped with an error
    int mdnsLookups_ = 0;       // .local candidates waiting on the resolver thread
    bool mdnsDropTold_ = false;
    bool gatheringDone_ = false;
    std::vector<std::string> turnServers_;  // the URLs of those webrtcbin took
    bool relayGathered_ = false;
    PeerConnectionState reportedPeer_ = PeerConnectionState::new_;
    IceConnectionState reportedIce_ = IceConnectionState::new_;
    std::shared_ptr<VideoInput> video_;
    std::weak_ptr<WebrtcbinTrack> track_;
    // Kept until close, as a browser keeps them: a caller that set its handlers and let go of
    // a channel still hears it open and its messages.
    std::vector<std::shared_ptr<WebrtcbinChannel>> channels_;
};

}  // namespace webrtcbin
