#include "verdict.h"

namespace {

PeerConnectionState reportedPeer(const ConnectionFacts& facts) {
    if (facts.closed) {
        return PeerConnectionState::closed;
    }
    if (facts.trust == PeerTrust::mismatched || facts.videoBroken) {
        return PeerConnectionState::failed;
    }
    if (facts.peer == PeerConnectionState::connected && facts.trust != PeerTrust::matched) {
        return PeerConnectionState::connecting;
    }
    if (facts.peer == PeerConnectionState::connected && facts.silent) {
        return PeerConnectionState::disconnected;
    }
    return facts.peer;
}

IceConnectionState reportedIce(const ConnectionFacts& facts) {
    if (facts.closed) {
        return IceConnectionState::closed;
    }
    if (facts.silent && (facts.ice == IceConnectionState::connected ||
                         facts.ice == IceConnectionState::completed)) {
        return IceConnectionState::disconnected;
    }
    return facts.ice;
}

}  // namespace

ConnectionVerdict connectionVerdict(const ConnectionFacts& facts) {
    const PeerConnectionState peer = reportedPeer(facts);
    return ConnectionVerdict{
        .peer = peer,
        .ice = reportedIce(facts),
        // Video goes exactly while the connection reports connected.
        .videoFlows = peer == PeerConnectionState::connected,
        .channelEvents = !facts.closed && facts.trust == PeerTrust::matched,
    };
}
