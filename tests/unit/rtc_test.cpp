// The WebRTC facility's logic that needs no network: candidate text, ICE server strings, where
// a key frame starts in a cut-up H.264 stream, the SDP it reads and mends, state names.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "candidate.h"
#include "h264.h"
#include "ice_servers.h"
#include "rtc.h"
#include "sdp.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

}  // namespace

TEST(LocalCandidate, WrittenInTheStandardGrammar) {
    struct Case {
        const char* raw;  // as webrtcbin (libnice) hands it on
        const char* candidate;
        const char* type;
    };
    const Case cases[] = {
        {"candidate:1 1 UDP 2015363327 10.200.0.1 40197 typ host",
         "candidate:1 1 udp 2015363327 10.200.0.1 40197 typ host", "host"},
        {"candidate:5 1 TCP 1015022079 10.200.0.1 9 typ host tcptype active",
         "candidate:5 1 tcp 1015022079 10.200.0.1 9 typ host tcptype active", "host"},
        {"candidate:3 1 UDP 1686052607 203.0.113.7 61000 typ srflx raddr 10.200.0.1 rport 40197",
         "candidate:3 1 udp 1686052607 203.0.113.7 61000 typ srflx raddr 10.200.0.1 rport 40197",
         "srflx"},
        {"candidate:9 1 UDP 16777215 198.51.100.2 50000 typ relay raddr 203.0.113.7 rport 61000",
         "candidate:9 1 udp 16777215 198.51.100.2 50000 typ relay raddr 203.0.113.7 rport 61000",
         "relay"},
        {"a=candidate:2 1 udp 1845501695 10.0.0.9 5000 typ prflx raddr 0.0.0.0 rport 0\r\n",
         "candidate:2 1 udp 1845501695 10.0.0.9 5000 typ prflx raddr 0.0.0.0 rport 0", "prflx"},
        // The zone of a link-local address means nothing to the peer.
        {"candidate:4 1 UDP 2015363071 fe80::1%v0 40198 typ host",
         "candidate:4 1 udp 2015363071 fe80::1 40198 typ host", "host"},
        {"candidate:1 1 UDP 2015363327  10.200.0.1\t40197 typ host",
         "candidate:1 1 udp 2015363327 10.200.0.1 40197 typ host", "host"},
    };
    for (const Case& c : cases) {
        const LocalCandidate local = localCandidate(c.raw, 0, "0");
        EXPECT_EQ(local.init.candidate, c.candidate) << c.raw;
        EXPECT_EQ(local.typeName, c.type) << c.raw;
        EXPECT_EQ(local.init.sdpMid, "0");
        EXPECT_EQ(local.init.sdpMLineIndex, 0);
        EXPECT_FALSE(local.init.usernameFragment);
    }
}

TEST(LocalCandidate, UnreadableOnesBecomeTheBarePrefix) {
    for (const char* raw : {"", "candidate:", "candidate:1 1 UDP 2015363327 10.0.0.1 typ host",
                            "candidate:1 0 UDP 1 10.0.0.1 5000 typ host",
                            "candidate:1 1 UDP 1 10.0.0.1 70000 typ host",
                            "candidate:1 1 UDP -1 10.0.0.1 5000 typ host",
                            "candidate:1 1 UDP 1 10.0.0.1 5000 kind host",
                            "candidate:1 1 UDP 1 10.0.0.1 5000 typ local",
                            "candidate:1 1 UDP 1 10.0.0.1 5000 typ srflx raddr",
                            "candidate:1 1 UDP 1 10.0.0.1 5000 typ host\r\na=x y",
                            "candidate:1 1 UDP 1 10.0.0.1 5000 typ host ext v\na=x",
                            "candidate:1 1 UDP 1 10.0.0.1 5000 typ srflx raddr %eth0 rport 9"}) {
        const LocalCandidate local = localCandidate(raw, 1, "application0");
        EXPECT_EQ(local.init.candidate, "candidate:") << raw;
        EXPECT_EQ(local.init.sdpMid, "application0");
        EXPECT_EQ(local.init.sdpMLineIndex, 1);
    }
}

TEST(RemoteCandidate, MulticastDnsNamesAreRecognised) {
    struct Case {
        const char* address;
        bool mdns;
    };
    const Case cases[] = {
        {"3f1a6c3e-7f0b-4e6b-9a4e-2f2d1b1c0a9e.local", true},
        {"HOST.LOCAL", true},
        {"host.local.", true},
        {".local", false},
        {"10.0.0.1", false},
        {"example.localhost", false},
        {"local", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isMdnsName(c.address), c.mdns) << c.address;
    }
    Result<IceCandidate> parsed =
        parseCandidate("candidate:1 1 udp 2122260223 abc.local 54321 typ host generation 0");
    ASSERT_TRUE(parsed);
    parsed->address = "10.200.0.2";
    EXPECT_EQ(candidateAttribute(*parsed),
              "candidate:1 1 udp 2122260223 10.200.0.2 54321 typ host generation 0");
}

TEST(IceServerUrl, Parsed) {
    struct Case {
        const char* url;
        IceServerUrl parsed;
    };
    const Case cases[] = {
        {"stun:stun.example.org:19302", {"stun", "stun.example.org", 19302, ""}},
        {"stun:stun.example.org", {"stun", "stun.example.org", 3478, ""}},
        {"STUN:10.0.0.1:80", {"stun", "10.0.0.1", 80, ""}},
        {"turn:relay.example.org:443?transport=tcp", {"turn", "relay.example.org", 443, "tcp"}},
        {"turn:relay.example.org:80?transport=udp", {"turn", "relay.example.org", 80, "udp"}},
        {"turns:relay.example.org", {"turns", "relay.example.org", 5349, ""}},
        {"turn:[2001:db8::1]:3478", {"turn", "2001:db8::1", 3478, ""}},
        {"stun:[2001:db8::1]", {"stun", "2001:db8::1", 3478, ""}},
    };
    for (const Case& c : cases) {
        Result<IceServerUrl> parsed = parseIceServerUrl(c.url);
        ASSERT_TRUE(parsed) << c.url << ": " << parsed.error().message();
        EXPECT_EQ(*parsed, c.parsed) << c.url;
    }
}

TEST(IceServerUrl, Refused) {
    for (const char* url :
         {"", "stun", "http:example.org", "stun:", "stun:host:", "stun:host:0", "stun:host:65536",
          "stun:host:x", "stun://host:3478", "stun:host:3478?transport=tcp",
          "turn:host:3478?transport=sctp", "turn:host:3478?foo=bar", "turn:user@host:3478",
          "turn:[2001:db8::1", "turn:[2001:db8::1]x"}) {
        EXPECT_FALSE(parseIceServerUrl(url)) << url;
    }
}

TEST(IceServerUrl, WebrtcbinFormsCarryTheAddressAndEscapedCredentials) {
    const IceServerUrl stun{"stun", "stun.example.org", 19302, ""};
    EXPECT_EQ(webrtcbinStunServer(stun, "192.0.2.1"), "stun://192.0.2.1:19302");
    EXPECT_EQ(webrtcbinStunServer(stun, "2001:db8::1"), "stun://[2001:db8::1]:19302");

    const IceServerUrl udp{"turn", "relay.example.org", 80, ""};
    const IceServerUrl tcp{"turn", "relay.example.org", 443, "tcp"};
    EXPECT_EQ(webrtcbinTurnServer(udp, "192.0.2.2", "user", "secret"),
              "turn://user:secret@192.0.2.2:80");
    EXPECT_EQ(webrtcbinTurnServer(tcp, "192.0.2.2", "user", "secret"),
              "turn://user:secret@192.0.2.2:443?transport=tcp");
    // webrtcbin splits at the first colon and unescapes each part once.
    EXPECT_EQ(webrtcbinTurnServer(udp, "192.0.2.2", "1700000000:us:er", "a/b+c=@%?#"),
              "turn://1700000000%3Aus%3Aer:a%2Fb%2Bc%3D%40%25%3F%23@192.0.2.2:80");
    EXPECT_EQ(webrtcbinTurnServer(udp, "192.0.2.2", "user", ""), "turn://user:@192.0.2.2:80");
    EXPECT_EQ(escapeUserinfo("AZaz09-._~ \xc3\xa9"), "AZaz09-._~%20%C3%A9");
}

// Pieces of a stream cut at read boundaries: an IDR frame's parameter sets may start anywhere.
TEST(KeyFrameGate, OpensAtTheFirstParameterSetWhereverThePiecesAreCut) {
    const Bytes p = {0, 0, 0, 1, 0x41, 0x9a, 0x10};            // a P slice
    const Bytes key = {0, 0, 0, 1,    0x67, 0x42, 0xc0, 0x1f,  // SPS
                       0, 0, 0, 1,    0x68, 0xce, 0x3c, 0x80,  // PPS
                       0, 0, 1, 0x65, 0x88, 0x84};             // IDR slice
    struct Case {
        const char* name;
        std::vector<Bytes> pieces;
        std::vector<std::optional<Bytes>> passed;
    };
    auto concat = [](Bytes a, const Bytes& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const Bytes pThenKey = concat(p, key);
    auto from = [&](const Bytes& b, std::size_t i) { return Bytes(b.begin() + i, b.end()); };
    const Case cases[] = {
        {"no parameter set", {p, p}, {std::nullopt, std::nullopt}},
        {"an IDR slice alone does not open it",
         {{0, 0, 1, 0x65, 0x88}, p},
         {std::nullopt, std::nullopt}},
        {"key frame first", {key, p}, {from(key, 1), p}},
        {"key frame inside a piece", {pThenKey, p}, {from(pThenKey, 8), p}},
        {"cut inside the start code",
         {Bytes(pThenKey.begin(), pThenKey.begin() + 9), from(pThenKey, 9)},
         {std::nullopt, Bytes{0,    0,    1,    0x67, 0x42, 0xc0, 0x1f, 0,    0,    0,   1,
                              0x68, 0xce, 0x3c, 0x80, 0,    0,    1,    0x65, 0x88, 0x84}}},
        {"cut before the NAL header",
         {Bytes(pThenKey.begin(), pThenKey.begin() + 11), from(pThenKey, 11)},
         {std::nullopt, from(pThenKey, 8)}},
        {"one byte at a time",
         {{0}, {0}, {1}, {0x67}, {0x42}},
         {std::nullopt, std::nullopt, std::nullopt, Bytes{0, 0, 1, 0x67}, Bytes{0x42}}},
        {"start code bytes spread over dropped pieces",
         {{0x41, 0}, {0}, {1, 0x67, 0x42}},
         {std::nullopt, std::nullopt, Bytes{0, 0, 1, 0x67, 0x42}}},
    };
    for (const Case& c : cases) {
        KeyFrameGate gate;
        ASSERT_EQ(c.pieces.size(), c.passed.size());
        for (std::size_t i = 0; i < c.pieces.size(); ++i) {
            EXPECT_EQ(gate.pass(c.pieces[i]), c.passed[i]) << c.name << ", piece " << i;
        }
    }
}

TEST(KeyFrameGate, ClosingWaitsForTheNextKeyFrameAndForgetsOldBytes) {
    KeyFrameGate gate;
    EXPECT_TRUE(gate.pass({0, 0, 1, 0x67, 1}));
    EXPECT_TRUE(gate.isOpen());
    gate.close();
    EXPECT_FALSE(gate.pass({0, 0}));
    gate.close();  // the two zeros above must not complete a start code now
    EXPECT_FALSE(gate.pass({1, 0x67}));
    EXPECT_EQ(gate.pass({0, 0, 1, 0x67}), (Bytes{0, 0, 1, 0x67}));
}

TEST(Sdp, MediaIdsFingerprintsAndTheirReplacement) {
    const std::string sdp =
        "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 application0\r\n"
        "m=video 9 UDP/TLS/RTP/SAVPF 102\r\na=mid:0\r\n"
        "a=fingerprint:sha-256 00:F7:05\r\n"
        "m=application 0 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:application0\r\n"
        "a=fingerprint:sha-256 00:F7:05\r\n"
        "m=audio 9 UDP/TLS/RTP/SAVPF 0\r\n";
    EXPECT_EQ(mediaIds(sdp), (std::vector<std::string>{"0", "application0", ""}));
    EXPECT_EQ(firstFingerprint(sdp), (SdpFingerprint{"sha-256", "00:F7:05"}));
    EXPECT_EQ(firstFingerprint("a=fingerprint:SHA-1 ab:cd\n"), (SdpFingerprint{"sha-1", "AB:CD"}));
    EXPECT_FALSE(firstFingerprint("v=0\r\na=fingerprint:sha-256\r\n"));

    const std::string mended = withFingerprint(sdp, {"sha-256", "AA:BB"});
    std::string expected = sdp;
    for (std::size_t at; (at = expected.find("00:F7:05")) != std::string::npos;) {
        expected.replace(at, 8, "AA:BB");
    }
    EXPECT_EQ(mended, expected);
    EXPECT_EQ(withFingerprint("a=fingerprint:sha-1 00\na=x", {"sha-256", "01"}),
              "a=fingerprint:sha-256 01\na=x");
}

TEST(StateNames, AsTheBrowserSpellsThem) {
    EXPECT_EQ(iceConnectionStateName(IceConnectionState::new_), "new");
    EXPECT_EQ(iceConnectionStateName(IceConnectionState::checking), "checking");
    EXPECT_EQ(iceConnectionStateName(IceConnectionState::connected), "connected");
    EXPECT_EQ(iceConnectionStateName(IceConnectionState::completed), "completed");
    EXPECT_EQ(iceConnectionStateName(IceConnectionState::disconnected), "disconnected");
    EXPECT_EQ(iceConnectionStateName(IceConnectionState::failed), "failed");
    EXPECT_EQ(iceConnectionStateName(IceConnectionState::closed), "closed");
    EXPECT_EQ(peerConnectionStateName(PeerConnectionState::new_), "new");
    EXPECT_EQ(peerConnectionStateName(PeerConnectionState::connecting), "connecting");
    EXPECT_EQ(peerConnectionStateName(PeerConnectionState::connected), "connected");
    EXPECT_EQ(peerConnectionStateName(PeerConnectionState::disconnected), "disconnected");
    EXPECT_EQ(peerConnectionStateName(PeerConnectionState::failed), "failed");
    EXPECT_EQ(peerConnectionStateName(PeerConnectionState::closed), "closed");
}
