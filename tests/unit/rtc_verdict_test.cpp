// What a peer connection reports, and what it lets through, for every state of the things it
// depends on: the peer's certificate, silence, closing and webrtcbin's own states. The facility's
// network tests reach only the rows a real peer happens to produce; here each row is checked.
#include <gtest/gtest.h>

#include <string>

#include "rtc.h"
#include "verdict.h"

namespace {

using P = PeerConnectionState;
using I = IceConnectionState;
using T = PeerTrust;

constexpr P allPeerStates[] = {P::new_,         P::connecting, P::connected,
                               P::disconnected, P::failed,     P::closed};
constexpr I allIceStates[] = {I::new_,         I::checking, I::connected, I::completed,
                              I::disconnected, I::failed,   I::closed};
constexpr T allTrusts[] = {T::unknown, T::matched, T::mismatched};

std::string described(const ConnectionFacts& f) {
    const char* trust = f.trust == T::unknown   ? "unknown"
                        : f.trust == T::matched ? "matched"
                                                : "mismatched";
    return std::string(f.closed ? "closed, " : "") + (f.videoBroken ? "video stopped, " : "") +
           "trust " + trust + (f.silent ? ", silent" : "") + ", webrtcbin " +
           std::string(peerConnectionStateName(f.peer)) + "/" +
           std::string(iceConnectionStateName(f.ice));
}

void expectVerdict(const ConnectionFacts& facts, const ConnectionVerdict& want) {
    const ConnectionVerdict got = connectionVerdict(facts);
    SCOPED_TRACE(described(facts));
    EXPECT_EQ(peerConnectionStateName(got.peer), peerConnectionStateName(want.peer));
    EXPECT_EQ(iceConnectionStateName(got.ice), iceConnectionStateName(want.ice));
    EXPECT_EQ(got.videoFlows, want.videoFlows);
    EXPECT_EQ(got.channelEvents, want.channelEvents);
}

}  // namespace

TEST(ConnectionVerdict, Table) {
    struct Case {
        const char* why;
        ConnectionFacts facts;   // closed, trust, silent, webrtcbin's peer and ICE states
        ConnectionVerdict want;  // reported peer and ICE states, video flows, channel events pass
    };
    const Case cases[] = {
        {"nothing has happened yet",
         {false, T::unknown, false, P::new_, I::new_},
         {P::new_, I::new_, false, false}},
        {"ICE checks before the handshake",
         {false, T::unknown, false, P::connecting, I::checking},
         {P::connecting, I::checking, false, false}},
        // No media and no "connected" before the peer's certificate matches the answer.
        {"webrtcbin connected, the peer's certificate not yet checked",
         {false, T::unknown, false, P::connected, I::connected},
         {P::connecting, I::connected, false, false}},
        {"certificate unchecked and the peer silent: still connecting",
         {false, T::unknown, true, P::connected, I::completed},
         {P::connecting, I::disconnected, false, false}},
        {"certificate matched while webrtcbin still connects",
         {false, T::matched, false, P::connecting, I::checking},
         {P::connecting, I::checking, false, true}},
        {"certificate matched and connected",
         {false, T::matched, false, P::connected, I::connected},
         {P::connected, I::connected, true, true}},
        {"certificate matched, ICE completed",
         {false, T::matched, false, P::connected, I::completed},
         {P::connected, I::completed, true, true}},
        // A peer that shows another certificate than its answer announced is not the viewer.
        {"mismatch fails a connected peer",
         {false, T::mismatched, false, P::connected, I::connected},
         {P::failed, I::connected, false, false}},
        {"mismatch fails whatever webrtcbin says",
         {false, T::mismatched, false, P::connecting, I::checking},
         {P::failed, I::checking, false, false}},
        {"mismatch outranks silence",
         {false, T::mismatched, true, P::connected, I::connected},
         {P::failed, I::disconnected, false, false}},
        // Silence counts as disconnected long before ICE notices, and stops the video.
        {"silent while connected",
         {false, T::matched, true, P::connected, I::connected},
         {P::disconnected, I::disconnected, false, true}},
        {"silent while ICE completed",
         {false, T::matched, true, P::connected, I::completed},
         {P::disconnected, I::disconnected, false, true}},
        {"silent while ICE checks again: ICE keeps its own state",
         {false, T::matched, true, P::connected, I::checking},
         {P::disconnected, I::checking, false, true}},
        {"silent while not connected: both keep webrtcbin's states",
         {false, T::matched, true, P::connecting, I::checking},
         {P::connecting, I::checking, false, true}},
        {"webrtcbin's own disconnection",
         {false, T::matched, false, P::disconnected, I::disconnected},
         {P::disconnected, I::disconnected, false, true}},
        {"webrtcbin's own failure",
         {false, T::matched, false, P::failed, I::failed},
         {P::failed, I::failed, false, true}},
        // A video chain stopped by an error (a stream the payloader refuses) has nothing more
        // to show: the connection fails rather than leave the viewer a frozen picture.
        {"the video stopped while connected",
         {false, T::matched, false, P::connected, I::connected, true},
         {P::failed, I::connected, false, true}},
        {"the video stopped before the peer's certificate was checked",
         {false, T::unknown, false, P::connected, I::connected, true},
         {P::failed, I::connected, false, false}},
        {"closed after the video stopped",
         {true, T::matched, false, P::connected, I::connected, true},
         {P::closed, I::closed, false, false}},
        // Closing wins over everything.
        {"closed while live",
         {true, T::matched, false, P::connected, I::completed},
         {P::closed, I::closed, false, false}},
        {"closed after a mismatch and silence",
         {true, T::mismatched, true, P::connected, I::connected},
         {P::closed, I::closed, false, false}},
        {"closed before anything happened",
         {true, T::unknown, false, P::new_, I::new_},
         {P::closed, I::closed, false, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        expectVerdict(c.facts, c.want);
    }
}

// The guarantees the table's rows illustrate, over every combination of the facts.
TEST(ConnectionVerdict, GuaranteesHoldForEveryCombination) {
    for (const bool closed : {false, true}) {
        for (const T trust : allTrusts) {
            for (const bool silent : {false, true}) {
                for (const P peer : allPeerStates) {
                    for (const I ice : allIceStates) {
                        const ConnectionFacts facts{closed, trust, silent, peer, ice};
                        const ConnectionVerdict got = connectionVerdict(facts);
                        SCOPED_TRACE(described(facts));
                        if (closed) {
                            EXPECT_EQ(got, (ConnectionVerdict{P::closed, I::closed, false, false}));
                            continue;
                        }
                        if (trust == T::mismatched) {
                            EXPECT_EQ(got.peer, P::failed);
                        }
                        // Video and "connected" only for a vouched-for peer that is heard.
                        EXPECT_EQ(got.videoFlows, got.peer == P::connected);
                        if (got.peer == P::connected) {
                            EXPECT_TRUE(trust == T::matched && !silent && peer == P::connected);
                        }
                        EXPECT_EQ(got.channelEvents, trust == T::matched);
                    }
                }
            }
        }
    }
}
