// PROVISIONAL seam of the WebRTC facility, replaced by the facility's own header at merge.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "media.h"
#include "signaling.h"

struct IceServer {
    std::string url;
    std::string username;
    std::string credential;
};

struct RtcConfig {
    std::vector<IceServer> iceServers;
};

enum class IceConnectionState { New, Checking, Connected, Completed, Disconnected, Failed, Closed };
enum class PeerConnectionState { New, Connecting, Connected, Disconnected, Failed, Closed };
inline std::string_view iceConnectionStateName(IceConnectionState state) {
    constexpr std::string_view names[] = {"new",          "checking", "connected", "completed",
                                          "disconnected", "failed",   "closed"};
    return names[static_cast<int>(state)];
}
inline std::string_view peerConnectionStateName(PeerConnectionState state) {
    constexpr std::string_view names[] = {"new",          "connecting", "connected",
                                          "disconnected", "failed",     "closed"};
    return names[static_cast<int>(state)];
}

struct LocalCandidate {
    std::string candidate;  // "candidate:..."
    std::string type;       // "host", "srflx", "prflx", "relay"
};

class DataChannel {
public:
    virtual ~DataChannel() = default;
    virtual void onOpen(std::function<void()> handler) = 0;
    virtual void onMessage(std::function<void(std::string_view bytes)> handler) = 0;
};

class PeerConnection {
public:
    virtual ~PeerConnection() = default;
    virtual Result<void> addTrack(std::shared_ptr<SampleTrack> track) = 0;
    virtual Result<std::shared_ptr<DataChannel>> createDataChannel(std::string_view label) = 0;
    virtual void onLocalCandidate(std::function<void(std::optional<LocalCandidate>)> handler) = 0;
    virtual void onIceConnectionStateChange(std::function<void(IceConnectionState)> handler) = 0;
    virtual void onConnectionStateChange(std::function<void(PeerConnectionState)> handler) = 0;
    virtual Result<SessionDescription> createOffer() = 0;
    virtual Result<void> setLocalDescription(const SessionDescription& description) = 0;
    virtual Result<SessionDescription> localDescription() = 0;
    virtual Result<void> setRemoteDescription(const SessionDescription& description) = 0;
    virtual Result<void> addIceCandidate(const CandidateInit& candidate) = 0;
    virtual void close() = 0;
};

class RtcFacility {
public:
    virtual ~RtcFacility() = default;
    virtual Result<std::shared_ptr<SampleTrack>> newTrack(const TrackSpec& spec) = 0;
    virtual Result<std::shared_ptr<PeerConnection>> newPeerConnection(const RtcConfig& config) = 0;
};
