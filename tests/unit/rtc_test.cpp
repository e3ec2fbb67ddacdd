// The WebRTC facility's logic that needs no network: candidate text, ICE server strings, where
// the encoder's frames end in what it writes, the SDP it reads and mends, state names.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "candidate.h"
#include "h264.h"
#include "ice_checks.h"
#include "ice_servers.h"
#include "recorded_streams.h"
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

// The encoder's writes of a stream: each frame in pieces of 32,768 bytes and then the rest.
std::vector<Bytes> encoderWrites(const std::vector<Bytes>& frames) {
    std::vector<Bytes> writes;
    for (const Bytes& frame : frames) {
        for (std::size_t at = 0; at < frame.size(); at += AccessUnitCutter::encoderWriteSize) {
            const std::size_t n = std::min(frame.size() - at, AccessUnitCutter::encoderWriteSize);
            writes.emplace_back(frame.begin() + static_cast<std::ptrdiff_t>(at),
                                frame.begin() + static_cast<std::ptrdiff_t>(at + n));
        }
    }
    return writes;
}

// The frames of a recorded stream as a parser finds them: a new one begins with a parameter
// set, SEI or delimiter after slices, or with a slice for the first macroblock after slices.
std::vector<Bytes> framesOf(std::span<const std::uint8_t> stream) {
    std::vector<std::size_t> starts;
    bool afterSlice = false;
    for (std::size_t i = 0; i + 4 < stream.size(); ++i) {
        if (stream[i] != 0 || stream[i + 1] != 0 || stream[i + 2] != 1) {
            continue;
        }
        const int type = stream[i + 3] & 0x1f;
        const bool slice = type == 1 || type == 5;
        const bool firstMbZero = (stream[i + 4] & 0x80) != 0;
        if (starts.empty() || (afterSlice && (!slice || firstMbZero))) {
            starts.push_back(i > 0 && stream[i - 1] == 0 ? i - 1 : i);
        }
        afterSlice = slice;
    }
    starts.push_back(stream.size());
    std::vector<Bytes> frames;
    for (std::size_t f = 0; f + 1 < starts.size(); ++f) {
        frames.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(starts[f]),
                            stream.begin() + static_cast<std::ptrdiff_t>(starts[f + 1]));
    }
    return frames;
}

bool hasKeyFrame(const Bytes& frame) {
    bool sps = false;
    bool idr = false;
    for (std::size_t i = 0; i + 3 < frame.size(); ++i) {
        if (frame[i] == 0 && frame[i + 1] == 0 && frame[i + 2] == 1) {
            sps = sps || (frame[i + 3] & 0x1f) == 7;
            idr = idr || (frame[i + 3] & 0x1f) == 5;
        }
    }
    return sps && idr;
}

// Recorded output of the encoder: one slice a frame; four; and two slices in frames larger than
// one of the encoder's writes. Each read is a run of whole writes, as a pipe hands them over.
// Every frame must come out whole and alone, on the read that brought its last byte: only the
// first waits for the next frame, since the slices of a frame are not known before it, unless
// the cutter was told them (as another run of the encoder showed them).
TEST(AccessUnitCutter, EachFrameLeavesWholeOnTheReadThatEndsIt) {
    struct Stream {
        const char* name;
        std::span<const std::uint8_t> bytes;
    };
    const Stream streams[] = {{"one slice", recorded::one_slice},
                              {"four slices", recorded::four_slices},
                              {"frames larger than a write", recorded::large_frames}};
    for (const Stream& stream : streams) {
        const std::vector<Bytes> frames = framesOf(stream.bytes);
        ASSERT_GE(frames.size(), 3u) << stream.name;
        const std::vector<Bytes> writes = encoderWrites(frames);
        std::vector<std::uint32_t> layout;
        {
            AccessUnitCutter learner;
            for (const Bytes& write : writes) {
                learner.take(write);
            }
            layout = learner.layout();
            ASSERT_FALSE(layout.empty());
        }
        for (const auto& [writesPerRead, told] :
             {std::pair{std::size_t{1}, false}, std::pair{std::size_t{2}, false},
              std::pair{writes.size(), false}, std::pair{std::size_t{1}, true}}) {
            const std::string where = std::string(stream.name) + ", " +
                                      std::to_string(writesPerRead) + " writes a read" +
                                      (told ? ", the slices told" : "");
            AccessUnitCutter cutter;
            if (told) {
                cutter.expectLayout(layout);
            }
            std::vector<Bytes> out;
            std::size_t written = 0;   // bytes handed to the cutter so far
            std::size_t frameEnd = 0;  // where the next frame to come out ends in the stream
            std::size_t next = 0;      // that frame's index
            for (std::size_t w = 0; w < writes.size(); w += writesPerRead) {
                Bytes read;
                for (std::size_t i = w; i < std::min(writes.size(), w + writesPerRead); ++i) {
                    read.insert(read.end(), writes[i].begin(), writes[i].end());
                }
                written += read.size();
                for (AccessUnit& unit : cutter.take(read)) {
                    ASSERT_LT(next, frames.size()) << where;
                    EXPECT_EQ(unit.keyFrame, hasKeyFrame(frames[next]))
                        << where << ", frame " << next;
                    out.push_back(std::move(unit.bytes));
                    frameEnd += frames[next++].size();
                }
                // Every frame this read completed has left, but for the very first unless the
                // slices were told.
                const std::size_t due = frameEnd + (next < frames.size() ? frames[next].size() : 0);
                if ((next > 0 || told) && next < frames.size()) {
                    EXPECT_LT(written, due) << where << ": frame " << next << " is late";
                }
            }
            if (std::optional<AccessUnit> last = cutter.finish()) {
                out.push_back(std::move(last->bytes));
            }
            EXPECT_EQ(out, frames) << where;
            EXPECT_EQ(cutter.cutsTooEarly(), 0u) << where;
        }
    }
}

TEST(AccessUnitCutter, WhatItCannotKnowWaitsForTheNextFrame) {
    const Bytes p = {0, 0, 0, 1, 0x41, 0x9a, 0x10, 0x22};  // a P slice
    const Bytes key = {0,    0,    0,    1, 0x67, 0x42, 0xc0, 0x1f, 0,    0,
                       0,    1,    0x68,                                          // SPS, PPS
                       0xce, 0x3c, 0x80, 0, 0,    1,    0x65, 0x88, 0x84, 0x21};  // IDR slice
    auto concat = [](std::initializer_list<Bytes> parts) {
        Bytes all;
        for (const Bytes& part : parts) {
            all.insert(all.end(), part.begin(), part.end());
        }
        return all;
    };
    auto cut = [](std::initializer_list<Bytes> reads) {
        AccessUnitCutter cutter;
        std::vector<std::vector<Bytes>> perRead;
        for (const Bytes& read : reads) {
            perRead.emplace_back();
            for (AccessUnit& unit : cutter.take(read)) {
                perRead.back().push_back(std::move(unit.bytes));
            }
        }
        return perRead;
    };
    using Out = std::vector<std::vector<Bytes>>;

    // The first frame: its slices could go on.
    EXPECT_EQ(cut({key, p}), (Out{{}, {key, p}}));
    // Bytes before the first start code go, and a start code may straddle two reads.
    EXPECT_EQ(cut({{7, 7, 0},
                   concat({Bytes(key.begin() + 1, key.end()), {0, 0}}),
                   {0, 1, 0x41, 0x9a, 0x10, 0x22}}),
              (Out{{}, {}, {key, p}}));
    // A read that ends on a zero byte, or inside the start code of the next NAL unit.
    EXPECT_EQ(cut({key, concat({p, {0}}), {0x10}}), (Out{{}, {key}, {concat({p, {0, 0x10}})}}));
    EXPECT_EQ(cut({key, p, {0, 0, 1}, {0x41, 0x9a, 0x33}}),
              (Out{{}, {key, p}, {}, {{0, 0, 1, 0x41, 0x9a, 0x33}}}));
    // A frame of exactly 32,768 bytes: the pieces of a larger one would end the same way.
    Bytes exact(AccessUnitCutter::encoderWriteSize, 0x55);
    std::copy(p.begin(), p.end(), exact.begin());
    EXPECT_EQ(cut({key, p, exact, p}), (Out{{}, {key, p}, {}, {exact, p}}));
    // Fewer slices than the frames so far: the last one has not begun.
    const Bytes twoSlices = concat({key, {0, 0, 1, 0x65, 0x40, 0x77}});  // first_mb 1
    const Bytes secondSlice = {0, 0, 1, 0x41, 0x40, 0x66};
    EXPECT_EQ(cut({twoSlices, p, secondSlice, p}),
              (Out{{}, {twoSlices}, {concat({p, secondSlice})}, {}}));
}

TEST(SequenceParameterSet, FromProfileOnUpToTheNextStartCode) {
    const Bytes key = {0, 0, 0, 1, 0x67, 0x42, 0xc0, 0x1f, 0, 0, 0, 1, 0x68, 0xce, 0, 0, 1, 0x65};
    const std::span<const std::uint8_t> sps = sequenceParameterSet(key);
    EXPECT_EQ(Bytes(sps.begin(), sps.end()), (Bytes{0x42, 0xc0, 0x1f}));
    EXPECT_TRUE(sequenceParameterSet(Bytes{0, 0, 1, 0x41, 0x9a}).empty());
    EXPECT_TRUE(sequenceParameterSet(Bytes{0, 0, 1}).empty());
}

// A read that ends inside a frame where the encoder's writes never do: the frame goes out cut.
// The cutter sees it when the rest arrives without a start code, drops the rest, and from then
// on trusts only the next frame's start.
TEST(AccessUnitCutter, AFrameCutInsideAWriteIsCountedAndCuttingWaitsFromThenOn) {
    const std::vector<Bytes> frames = framesOf(recorded::large_frames);
    ASSERT_EQ(frames.size(), 3u);
    const Bytes& second = frames[1];
    const std::size_t cutAt = 30'000;  // past the start of its last slice, on a nonzero byte
    ASSERT_NE(second[cutAt - 1], 0);
    AccessUnitCutter cutter;
    EXPECT_TRUE(cutter.take(frames[0]).empty());
    std::vector<AccessUnit> out = cutter.take(std::span(second).first(cutAt));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].bytes, frames[0]);
    EXPECT_EQ(out[1].bytes, Bytes(second.begin(), second.begin() + cutAt));
    EXPECT_TRUE(cutter.take(std::span(second).subspan(cutAt)).empty());
    EXPECT_TRUE(cutter.take(frames[2]).empty()) << "cut early again";
    EXPECT_EQ(cutter.cutsTooEarly(), 1u);
    const std::optional<AccessUnit> last = cutter.finish();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->bytes, frames[2]);
    EXPECT_TRUE(last->keyFrame);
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

// A browser without an H.264 decoder answers the video section with port 0; the data section
// alone (or a video section with any other port) is no rejection.
TEST(Sdp, RejectedVideo) {
    struct Case {
        const char* sdp;
        bool rejects;
    };
    const Case cases[] = {
        {"v=0\r\nm=video 0 UDP/TLS/RTP/SAVPF 0\r\na=mid:0\r\n"
         "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n",
         true},
        {"v=0\nm=video 0/2 RTP/AVP 96\n", true},
        {"v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 102\r\n", false},
        {"v=0\r\nm=video 0 UDP/TLS/RTP/SAVPF 0\r\nm=video 9 UDP/TLS/RTP/SAVPF 102\r\n", false},
        {"v=0\r\nm=application 0 UDP/DTLS/SCTP webrtc-datachannel\r\n", false},
        {"v=0\r\nm=video 90 UDP/TLS/RTP/SAVPF 102\r\n", false},
        {"", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(rejectsVideo(c.sdp), c.rejects) << c.sdp;
    }
}

// webrtcbin names the transceiver where the track id belongs, and writes no section-level line.
TEST(Sdp, TheVideoSectionNamesItsStreamAndTrackInBothForms) {
    const std::string sdp =
        "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 102 96\r\na=mid:0\r\n"
        "a=ssrc-group:FID 11 22\r\na=ssrc:11 msid:user1@host webrtctransceiver0\r\n"
        "a=ssrc:11 cname:user1@host\r\na=ssrc:22 msid:user1@host webrtctransceiver0\r\n"
        "m=application 0 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:application0\r\n"
        "a=ssrc:33 msid:other thing\r\n";
    EXPECT_EQ(withMediaStream(sdp, "corvane-remote", "video"),
              "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 102 96\r\na=mid:0\r\n"
              "a=msid:corvane-remote video\r\n"
              "a=ssrc-group:FID 11 22\r\na=ssrc:11 msid:corvane-remote video\r\n"
              "a=ssrc:11 cname:user1@host\r\na=ssrc:22 msid:corvane-remote video\r\n"
              "m=application 0 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:application0\r\n"
              "a=ssrc:33 msid:other thing\r\n");
    // Applied again (a description set twice), nothing doubles.
    const std::string once = withMediaStream(sdp, "s", "t");
    EXPECT_EQ(withMediaStream(once, "s", "t"), once);
}

TEST(IceChecks, TheAgentOfEachInboundStunLineAndNoOtherLine) {
    struct Case {
        const char* message;
        std::optional<std::string_view> agent;
    };
    const Case cases[] = {
        {"Agent 0x613000007200: inbound STUN packet for 1/1 (stream/component) from "
         "[10.200.0.1]:45271 (144 octets) :",
         "0x613000007200"},
        // mingw's C library prints pointers without 0x.
        {"Agent 000001F3A2B4C5D0: inbound STUN packet for 1/1 (stream/component) from "
         "[fe80::1]:1 (28 octets) :",
         "000001F3A2B4C5D0"},
        {"Agent 0x613000007200 : STUN-CC REQ [fe80::1]:58439 --> [fe80::2]:54229", std::nullopt},
        {"Valid STUN packet received.", std::nullopt},
        {"Agent : inbound STUN packet for 1/1", std::nullopt},
        {"Agent 0x1 and more: inbound STUN packet for 1/1", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(inboundCheckAgent(c.message), c.agent) << c.message;
    }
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
