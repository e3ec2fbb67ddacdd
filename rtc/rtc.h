// The WebRTC facility: the peer connection towards the viewer's browser, the sample-based
// H.264 track that feeds its video, and the data channel that carries the viewer's input. The
// session manager uses only this interface; rtc/webrtcbin.cpp implements it on GStreamer's
// webrtcbin, rtc/null.cpp stands in where GStreamer is absent, and tests use a fake.
//
// Threads. The operations may be called from any thread but GStreamer's own, since some wait
// for webrtcbin's answer; the handlers below may call them too. Callbacks never run on the
// caller's thread:
//   - the event thread (one per facility) runs, one at a time and in the order they happened,
//     the local-candidate, ICE-state, data-channel-open and data-channel-message handlers of
//     every peer connection. They must not block for long: one slow handler delays the others.
//   - the state thread (one per facility) runs the peer-connection-state handlers, in order. A
//     handler there may wait for a lock, close the peer connection or destroy it; it delays
//     only later state changes.
// A handler that is replaced or whose object is destroyed is not called afterwards (one already
// running finishes). close() delivers "closed" for both states, then nothing more but those.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "description.h"
#include "error.h"
#include "track.h"

// One entry of the ICE server list: "stun:host:port", "turn:host:port" or
// "turn:host:port?transport=tcp" ("stuns"/"turns" likewise). A TURN entry needs a user name and
// a credential; `credential` unset means none at all. One with an empty credential is left out
// with a log line.
struct IceServer {
    std::string url;
    std::string username;
    std::optional<std::string> credential;
    bool operator==(const IceServer&) const = default;
};

struct RtcConfiguration {
    std::vector<IceServer> iceServers;
};

enum class IceConnectionState {
    new_,
    checking,
    connected,
    completed,
    disconnected,
    failed,
    closed
};
enum class PeerConnectionState { new_, connecting, connected, disconnected, failed, closed };

constexpr std::string_view iceConnectionStateName(IceConnectionState state) {
    switch (state) {
        case IceConnectionState::new_:
            return "new";
        case IceConnectionState::checking:
            return "checking";
        case IceConnectionState::connected:
            return "connected";
        case IceConnectionState::completed:
            return "completed";
        case IceConnectionState::disconnected:
            return "disconnected";
        case IceConnectionState::failed:
            return "failed";
        case IceConnectionState::closed:
            return "closed";
    }
    return "unknown";
}

constexpr std::string_view peerConnectionStateName(PeerConnectionState state) {
    switch (state) {
        case PeerConnectionState::new_:
            return "new";
        case PeerConnectionState::connecting:
            return "connecting";
        case PeerConnectionState::connected:
            return "connected";
        case PeerConnectionState::disconnected:
            return "disconnected";
        case PeerConnectionState::failed:
            return "failed";
        case PeerConnectionState::closed:
            return "closed";
    }
    return "unknown";
}

// A gathered local candidate: `init.candidate` is "candidate:" and the attribute in RFC 8839's
// grammar (or "candidate:" alone when it could not be read), with the media section it belongs
// to and no user-name fragment; `typeName` is "host", "srflx", "prflx" or "relay".
struct LocalCandidate {
    CandidateInit init;
    std::string typeName;
    bool operator==(const LocalCandidate&) const = default;
};

// The agent's end of a data channel. It only receives: the viewer sends input, the agent never
// answers on the channel.
class DataChannel {
public:
    virtual ~DataChannel() = default;
    virtual std::string label() const = 0;
    // Event thread, once, when the channel is open.
    virtual void onOpen(std::function<void()> handler) = 0;
    // Event thread, one message at a time in arrival order; text and binary messages alike
    // arrive as their bytes.
    virtual void onMessage(std::function<void(std::string)> handler) = 0;
};

class PeerConnection {
public:
    // Closes the connection if close() was not called.
    virtual ~PeerConnection() = default;

    // Sends `track`, which must come from the same facility, as the connection's one video
    // transceiver (send and receive, media identification "0"). Until the connection is up its
    // samples are dropped; from then on they flow from the first key frame.
    virtual Result<void> addTrack(std::shared_ptr<SampleTrack> track) = 0;
    // Ordered and reliable, announced in-band, no sub-protocol. The peer connection keeps the
    // channel until it closes, so a caller may let go of it once its handlers are set.
    virtual Result<std::shared_ptr<DataChannel>> createDataChannel(const std::string& label) = 0;
    virtual Result<SessionDescription> createOffer() = 0;
    // Starts gathering: local candidates reach onLocalCandidate from here on.
    virtual Result<void> setLocalDescription(const SessionDescription& description) = 0;
    // The local description as it stands, with the candidates gathered so far.
    virtual Result<SessionDescription> localDescription() = 0;
    virtual Result<void> setRemoteDescription(const SessionDescription& description) = 0;
    // An empty candidate (the end of the peer's candidates) changes nothing. A candidate whose
    // address is a ".local" name returns at once; it is added once the name resolves, or
    // dropped (and logged) when it does not.
    virtual Result<void> addRemoteCandidate(const CandidateInit& candidate) = 0;
    // Stops everything at once without a goodbye to the peer; further calls fail. Samples
    // written to the track afterwards go nowhere.
    virtual Result<void> close() = 0;

    // Event thread: once per gathered candidate in gathering order, then once with none when
    // gathering is complete.
    virtual void onLocalCandidate(std::function<void(std::optional<LocalCandidate>)> handler) = 0;
    // Event thread.
    virtual void onIceConnectionStateChange(std::function<void(IceConnectionState)> handler) = 0;
    // State thread. "disconnected" also comes when nothing has arrived from the peer for a few
    // seconds, as browsers do, since ICE itself takes most of a minute to notice. A handler that
    // compares connections should hold a weak_ptr, not an address, which a new connection may
    // reuse.
    virtual void onConnectionStateChange(std::function<void(PeerConnectionState)> handler) = 0;
};

// The factory. It outlives every track and peer connection it made; destroying it stops its
// callback threads, so it must not be destroyed on one of them.
class RtcFacility {
public:
    virtual ~RtcFacility() = default;
    // MIME type "video/H264" (any letter case), with a track id and a stream id.
    virtual Result<std::shared_ptr<SampleTrack>> newTrack(const TrackFormat& format) = 0;
    // Fails when a TURN entry lacks its user name or credential. Host names of the ICE servers
    // are resolved here, all at the same time and bounded to a few seconds; one that does not
    // resolve is left out.
    virtual Result<std::shared_ptr<PeerConnection>> newPeerConnection(
        const RtcConfiguration& configuration) = 0;
};

// What the facility needs from outside; tests replace it.
struct RtcOptions {
    // A host name to one numeric address, through the operating system's resolver (multicast
    // DNS for ".local" names where the system supports it). Empty: the facility's own. Called
    // from several threads at once.
    std::function<Result<std::string>(const std::string& host)> resolve;
    // How long the connection may hear nothing from the peer before it counts as disconnected.
    std::chrono::milliseconds silenceLimit{5000};
};

// The facility of this build: webrtcbin where GStreamer was found, otherwise one whose peer
// connections cannot be created.
std::unique_ptr<RtcFacility> newRtcFacility(RtcOptions options = {});
