// What a peer connection reports, decided from what is known about it: whether it was closed,
// whether the peer's DTLS certificate matched the fingerprint its description announced,
// whether the peer has gone silent, and what webrtcbin itself says. Kept free of GStreamer so
// that both builds test it.
#pragma once

#include "rtc.h"

// The certificate the peer showed in the DTLS handshake against the one its description
// announced; webrtcbin accepts any, so the facility compares them itself.
enum class PeerTrust { unknown, matched, mismatched };

struct ConnectionFacts {
    bool closed = false;  // by close(), on our side
    PeerTrust trust = PeerTrust::unknown;
    bool silent = false;                                   // nothing heard for the silence limit
    PeerConnectionState peer = PeerConnectionState::new_;  // as webrtcbin has it
    IceConnectionState ice = IceConnectionState::new_;     // as webrtcbin has it
    bool videoBroken = false;  // the video chain stopped with an error: nothing more is sent
};

struct ConnectionVerdict {
    PeerConnectionState peer = PeerConnectionState::new_;
    IceConnectionState ice = IceConnectionState::new_;
    bool videoFlows = false;     // samples reach the peer
    bool channelEvents = false;  // data channels' open and message events reach their handlers
    bool operator==(const ConnectionVerdict&) const = default;
};

// Closing wins over everything. Until the peer's certificate has matched, the connection never
// reports "connected" and nothing passes to or from it; a mismatch fails it. A connected peer
// that has gone silent counts as disconnected, as browsers count it, long before ICE notices.
// A connection whose video has stopped for good fails: it has nothing left to show.
ConnectionVerdict connectionVerdict(const ConnectionFacts& facts);
