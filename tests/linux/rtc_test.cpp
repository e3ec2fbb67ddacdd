// The webrtcbin facility against a plain webrtcbin answerer in the same process, the way a
// session uses it: offer, answer, candidates both ways, H.264 from the agent's kind of encoder,
// the "input" channel, a viewer that vanishes, and the ICE servers as a server sees them.
//
// Runs inside a network namespace of its own (scripts/netns-run): the peers meet on a private
// veth pair, and nothing reaches the machine's addresses or leaves it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "candidate.h"
#include "certificate.h"
#include "fixtures.h"
#include "gst.h"
#include "log_capture.h"
#include "rtc.h"
#include "rtc_peer.h"
#include "sdp.h"

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;

namespace {

using SteadyClock = std::chrono::steady_clock;

double millisSince(SteadyClock::time_point start) {
    return std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
}

// What the agent's handlers were given, and on which threads. Any thread; mu guards all.
struct Seen {
    std::mutex mu;
    std::vector<std::optional<LocalCandidate>> candidates;
    std::vector<IceConnectionState> ice;
    std::vector<std::pair<PeerConnectionState, SteadyClock::time_point>> states;
    int opens = 0;
    std::vector<std::string> messages;
    std::set<std::thread::id> eventThreads;
    std::set<std::thread::id> stateThreads;

    bool hasState(PeerConnectionState state) {
        std::lock_guard lock(mu);
        return std::any_of(states.begin(), states.end(),
                           [&](const auto& s) { return s.first == state; });
    }
    std::optional<SteadyClock::time_point> whenState(PeerConnectionState state) {
        std::lock_guard lock(mu);
        for (const auto& s : states) {
            if (s.first == state) {
                return s.second;
            }
        }
        return std::nullopt;
    }
};

// How a Call departs from a plain one.
struct CallOptions {
    RtcConfiguration configuration;
    // What the answerer's candidates become on their way; nullopt drops one.
    std::function<std::optional<CandidateInit>(CandidateInit)> rewrite;
    // After addRemoteCandidate has returned for one of them.
    std::function<void(const CandidateInit&)> added;
    bool sendAgentCandidates = true;
    std::function<void(SessionDescription&)> tamperAnswer;
};

// One agent peer connection wired to an answerer: the agent's candidates go to the answerer,
// the answerer's (through `rewrite`, when set) to the agent.
class Call {
public:
    using Options = CallOptions;

    explicit Call(RtcFacility& facility, Options options = {}) : options_(std::move(options)) {
        shared_->answerer = &answerer;
        shared_->sendAgentCandidates = options_.sendAgentCandidates;
        auto madeTrack = facility.newTrack(
            {.mimeType = "video/H264", .trackId = "video", .streamId = "corvane-remote"});
        auto madePc = facility.newPeerConnection(options_.configuration);
        if (!madeTrack || !madePc) {
            ADD_FAILURE() << "could not make the track or the peer connection";
            return;
        }
        track = *madeTrack;
        pc = *madePc;
        EXPECT_TRUE(pc->addTrack(track));
        auto madeChannel = pc->createDataChannel("input");
        EXPECT_TRUE(madeChannel);
        // Like the session, the call keeps no reference to its channel once the handlers are
        // set: the peer connection must keep it. The handlers may outlive this object by a
        // callback already under way, so they hold only the shared part.
        if (std::shared_ptr<DataChannel> channel = madeChannel ? *madeChannel : nullptr) {
            channel->onOpen([s = shared_] {
                std::lock_guard lock(s->seen.mu);
                ++s->seen.opens;
                s->seen.eventThreads.insert(std::this_thread::get_id());
            });
            channel->onMessage([s = shared_](std::string message) {
                std::lock_guard lock(s->seen.mu);
                s->seen.messages.push_back(std::move(message));
                s->seen.eventThreads.insert(std::this_thread::get_id());
            });
        }
        pc->onLocalCandidate([s = shared_](std::optional<LocalCandidate> candidate) {
            {
                std::lock_guard lock(s->seen.mu);
                s->seen.candidates.push_back(candidate);
                s->seen.eventThreads.insert(std::this_thread::get_id());
            }
            std::lock_guard lock(s->mu);
            if (!candidate || !s->sendAgentCandidates || !s->answerer) {
                return;
            }
            if (s->answered) {
                s->answerer->addCandidate(candidate->init);
            } else {
                s->early.push_back(candidate->init);
            }
        });
        pc->onIceConnectionStateChange([s = shared_](IceConnectionState state) {
            std::lock_guard lock(s->seen.mu);
            s->seen.ice.push_back(state);
            s->seen.eventThreads.insert(std::this_thread::get_id());
        });
        pc->onConnectionStateChange([s = shared_](PeerConnectionState state) {
            std::lock_guard lock(s->seen.mu);
            s->seen.states.emplace_back(state, SteadyClock::now());
            s->seen.stateThreads.insert(std::this_thread::get_id());
        });
    }

    ~Call() {
        feeder_ = {};
        std::lock_guard lock(shared_->mu);
        shared_->answerer = nullptr;
    }

    // Offer, answer and candidates; returns the offer as the agent reported it once set.
    Result<SessionDescription> negotiate() {
        Result<SessionDescription> offer = pc->createOffer();
        if (!offer) {
            return offer;
        }
        if (Result<void> set = pc->setLocalDescription(*offer); !set) {
            return std::unexpected(set.error());
        }
        Result<SessionDescription> local = pc->localDescription();
        if (!local) {
            return local;
        }
        Result<SessionDescription> answer = answerer.answer(*local);
        if (!answer) {
            return std::unexpected(answer.error());
        }
        if (options_.tamperAnswer) {
            options_.tamperAnswer(*answer);
        }
        remoteSetAt = SteadyClock::now();
        if (Result<void> set = pc->setRemoteDescription(*answer); !set) {
            return std::unexpected(set.error());
        }
        std::lock_guard lock(shared_->mu);
        shared_->answered = true;
        for (const CandidateInit& c : shared_->early) {
            answerer.addCandidate(c);
        }
        shared_->early.clear();
        return local;
    }

    // Writes the frames to the track at 15 a second, numbered, from `first` on and round again.
    void feed(const std::vector<std::vector<std::uint8_t>>& frames, std::size_t first) {
        feeder_ = std::jthread([this, &frames, first](std::stop_token stop) {
            auto next = SteadyClock::now();
            for (std::uint32_t n = 0; !stop.stop_requested(); ++n) {
                const std::size_t index = (first + n) % frames.size();
                (void)track->writeSample(
                    {.data = markFrame(frames[index], static_cast<std::uint32_t>(index)),
                     .duration = std::chrono::nanoseconds(66'666'666),
                     .keyFrame = isKeyFrame(frames[index])});
                next += std::chrono::nanoseconds(66'666'666);
                std::this_thread::sleep_until(next);
            }
        });
    }

private:
    // What the agent's handlers use. mu guards answerer, answered and early.
    struct Shared {
        Seen seen;
        std::mutex mu;
        AnswerPeer* answerer = nullptr;
        bool sendAgentCandidates = true;
        bool answered = false;
        std::vector<CandidateInit> early;  // the agent's, until the answerer has the offer
    };
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
    Options options_;
    // Guards pc between takePc and the answerer's thread; the test's thread reads it freely.
    std::mutex pcMu_;

public:
    Seen& seen = shared_->seen;
    std::shared_ptr<SampleTrack> track;
    std::shared_ptr<PeerConnection> pc;
    SteadyClock::time_point remoteSetAt;
    AnswerPeer answerer{[this](CandidateInit init) {
        if (options_.rewrite) {
            std::optional<CandidateInit> changed = options_.rewrite(init);
            if (!changed) {
                return;
            }
            init = std::move(*changed);
        }
        std::shared_ptr<PeerConnection> target;
        {
            std::lock_guard lock(pcMu_);
            target = pc;
        }
        if (!target) {
            return;  // the test has taken the connection away
        }
        if (Result<void> added = target->addRemoteCandidate(init); !added) {
            ADD_FAILURE() << "addRemoteCandidate: " << added.error().message();
        }
        if (options_.added) {
            options_.added(init);
        }
    }};

    // Takes the connection away from the answerer's candidates, which may still arrive on the
    // answerer's thread.
    std::shared_ptr<PeerConnection> takePc() {
        std::lock_guard lock(pcMu_);
        return std::exchange(pc, nullptr);
    }

private:
    std::jthread feeder_;
};

class RtcTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { frames_ = testPatternFrames(90, 320, 240); }

    void SetUp() override {
        if (std::getenv("CORVANE_TEST_NETNS") == nullptr) {
            GTEST_SKIP() << "WebRTC tests run only in a network namespace of their own: "
                            "scripts/netns-run build/<preset>/tests/rtc_tests";
        }
        ASSERT_FALSE(frames_.empty()) << "ffmpeg could not make the test stream";
    }

    static std::vector<std::vector<std::uint8_t>> frames_;
};
std::vector<std::vector<std::uint8_t>> RtcTest::frames_;

std::vector<std::string> sectionsOf(const std::string& sdp) {
    std::vector<std::string> media;
    std::size_t at = 0;
    while ((at = sdp.find("m=", at)) != std::string::npos) {
        if (at == 0 || sdp[at - 1] == '\n') {
            media.push_back(sdp.substr(at, sdp.find(' ', at) - at));
        }
        at += 2;
    }
    return media;
}

}  // namespace

TEST_F(RtcTest, OfferIsVideoThenApplicationWithAFingerprintOfItsOwn) {
    std::unique_ptr<RtcFacility> facility = newRtcFacility();
    std::vector<SdpFingerprint> fingerprints;
    for (int i = 0; i < 2; ++i) {
        Call call(*facility);
        Result<SessionDescription> offer = call.pc->createOffer();
        ASSERT_TRUE(offer) << offer.error().message();
        EXPECT_EQ(offer->type, SdpType::offer);
        EXPECT_EQ(sectionsOf(offer->sdp), (std::vector<std::string>{"m=video", "m=application"}));
        // webrtcbin names the application section itself; only the video's can be chosen.
        EXPECT_EQ(mediaIds(offer->sdp), (std::vector<std::string>{"0", "application0"}));
        EXPECT_THAT(offer->sdp, HasSubstr("a=group:BUNDLE 0 application0"));
        EXPECT_THAT(offer->sdp, HasSubstr("a=rtpmap:102 H264/90000"));
        EXPECT_THAT(offer->sdp, HasSubstr("packetization-mode=1"));
        EXPECT_THAT(offer->sdp, HasSubstr("profile-level-id=42e034"));
        EXPECT_THAT(offer->sdp, HasSubstr("a=rtcp-mux"));
        EXPECT_THAT(offer->sdp, HasSubstr("a=sendrecv"));
        EXPECT_THAT(offer->sdp, ::testing::Not(HasSubstr("m=audio")));
        // Browsers report every packet's arrival only for a stream that carries transport-wide
        // sequence numbers and offers the feedback; receivers that route by SSRC or by the mid
        // extension find the stream by these.
        EXPECT_THAT(offer->sdp, HasSubstr("a=rtcp-fb:102 transport-cc"));
        EXPECT_THAT(
            offer->sdp,
            ::testing::ContainsRegex(
                "a=extmap:[0-9]+ "
                "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01"));
        EXPECT_THAT(offer->sdp, ::testing::ContainsRegex(
                                    "a=extmap:[0-9]+ urn:ietf:params:rtp-hdrext:sdes:mid"));
        EXPECT_THAT(offer->sdp, HasSubstr("a=msid:corvane-remote video"));
        EXPECT_THAT(offer->sdp,
                    ::testing::ContainsRegex("a=ssrc:[0-9]+ msid:corvane-remote video"));
        EXPECT_THAT(offer->sdp, ::testing::ContainsRegex("a=ssrc:[0-9]+ cname:"));
        const std::optional<SdpFingerprint> fingerprint = firstFingerprint(offer->sdp);
        ASSERT_TRUE(fingerprint);
        EXPECT_EQ(fingerprint->algorithm, "sha-256");
        fingerprints.push_back(*fingerprint);
    }
    EXPECT_NE(fingerprints[0], fingerprints[1]);
}

TEST_F(RtcTest, ConnectsSendsVideoFromAKeyFrameAndDeliversChannelMessages) {
    std::unique_ptr<RtcFacility> facility = newRtcFacility();
    Call call(*facility);
    // Starting mid-way between key frames, before the connection is up: nothing of this may
    // reach the viewer, and what does must begin with a key frame.
    call.feed(frames_, 10);
    Result<SessionDescription> offer = call.negotiate();
    ASSERT_TRUE(offer) << offer.error().message();
    ASSERT_TRUE(eventually([&] { return call.seen.hasState(PeerConnectionState::connected); }));
    std::printf("[ figure ] answer applied to connected: %.0f ms\n",
                std::chrono::duration<double, std::milli>(
                    *call.seen.whenState(PeerConnectionState::connected) - call.remoteSetAt)
                    .count());

    // The peer saw the certificate whose fingerprint the offer carries.
    ASSERT_TRUE(eventually([&] { return !call.answerer.remoteCertificate().empty(); }));
    Result<SdpFingerprint> shown =
        certificateFingerprint(call.answerer.remoteCertificate(), "sha-256");
    ASSERT_TRUE(shown);
    EXPECT_EQ(*shown, firstFingerprint(offer->sdp));

    ASSERT_TRUE(eventually([&] { return call.answerer.decodedFrames() >= 30; }));
    const std::vector<ReceivedUnit> units = call.answerer.units();
    ASSERT_FALSE(units.empty());
    EXPECT_TRUE(units.front().hasSps);
    ASSERT_TRUE(units.front().frameNumber);
    EXPECT_EQ(*units.front().frameNumber % 30, 0u) << "the first frame sent is a key frame";
    for (std::size_t i = 1; i < units.size(); ++i) {
        ASSERT_TRUE(units[i].frameNumber);
        EXPECT_EQ(*units[i].frameNumber, (*units[i - 1].frameNumber + 1) % frames_.size())
            << "frames arrive whole and in order";
    }

    // The channel: open once, then text and binary messages as their bytes, in order.
    ASSERT_TRUE(call.answerer.waitForChannel(10s));
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(call.seen.mu);
        return call.seen.opens == 1;
    }));
    // Beyond one SCTP chunk, within the 64 KiB a description without max-message-size allows.
    const std::string big(60'000, 'x');
    call.answerer.sendText(R"({"type":"mousemove","x":1,"y":2})");
    call.answerer.sendBinary(std::string("\x00\x01\xff{}", 5));
    call.answerer.sendText(big);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(call.seen.mu);
        return call.seen.messages.size() == 3;
    }));
    {
        std::lock_guard lock(call.seen.mu);
        EXPECT_EQ(call.seen.messages[0], R"({"type":"mousemove","x":1,"y":2})");
        EXPECT_EQ(call.seen.messages[1], std::string("\x00\x01\xff{}", 5));
        EXPECT_EQ(call.seen.messages[2], big);
        EXPECT_EQ(call.seen.opens, 1);
    }

    // Candidates: the video section's, in the standard grammar, then one end of gathering.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(call.seen.mu);
        return !call.seen.candidates.empty() && !call.seen.candidates.back();
    }));
    {
        std::lock_guard lock(call.seen.mu);
        const std::regex grammar(
            R"(candidate:\S+ 1 (udp|tcp) \d+ [0-9a-f.:]+ \d+ typ (host|srflx|prflx|relay)( \S+ \S+)*)");
        ASSERT_GE(call.seen.candidates.size(), 2u);
        for (std::size_t i = 0; i + 1 < call.seen.candidates.size(); ++i) {
            const std::optional<LocalCandidate>& c = call.seen.candidates[i];
            ASSERT_TRUE(c) << "only the last call is the end of gathering";
            EXPECT_TRUE(std::regex_match(c->init.candidate, grammar)) << c->init.candidate;
            EXPECT_EQ(c->init.sdpMid, "0");
            EXPECT_EQ(c->init.sdpMLineIndex, 0);
            EXPECT_FALSE(c->init.usernameFragment);
            EXPECT_EQ(c->typeName, "host");
        }
        EXPECT_EQ(call.seen.eventThreads.size(), 1u);
        EXPECT_EQ(call.seen.stateThreads.size(), 1u);
        EXPECT_FALSE(call.seen.eventThreads.contains(std::this_thread::get_id()));
        EXPECT_NE(*call.seen.eventThreads.begin(), *call.seen.stateThreads.begin());
    }

    const auto closing = SteadyClock::now();
    EXPECT_TRUE(call.pc->close());
    std::printf("[ figure ] close while video flows: %.0f ms\n", millisSince(closing));
    EXPECT_TRUE(eventually([&] { return call.seen.hasState(PeerConnectionState::closed); }));
    EXPECT_TRUE(call.track->writeSample({.data = frames_[0]})) << "writes after close go nowhere";
    Result<SessionDescription> late = call.pc->createOffer();
    ASSERT_FALSE(late);
    EXPECT_THAT(late.error().message(), HasSubstr("closed"));
    EXPECT_TRUE(call.pc->close()) << "closing again is harmless";
}

// The encoder's level follows the picture size (4 for 1920x1080, 5 for 2560x1440), and the
// payloader refuses a stream above the level the transceiver offered; a refused stream must end
// the connection with a line that says why, never leave a viewer looking at nothing.
TEST_F(RtcTest, StreamsOfTheLevelsScreensNeedReachTheViewerAndOneAboveTheOfferFailsSaying) {
    struct Case {
        int width;
        int height;
        const char* level;  // forced into the parameter set; empty: the encoder's own
        bool sent;
    };
    const Case cases[] = {
        {1920, 1080, "", true},
        {2560, 1440, "", true},
        {320, 240, "6.2", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(textf("%dx%d level %s", c.width, c.height, std::string_view(c.level)));
        const std::vector<std::vector<std::uint8_t>> frames =
            testPatternFrames(31, c.width, c.height, c.level);
        ASSERT_FALSE(frames.empty());
        LogCapture log;
        std::unique_ptr<RtcFacility> facility = newRtcFacility();
        Call call(*facility);
        call.feed(frames, 0);
        ASSERT_TRUE(call.negotiate());
        if (c.sent) {
            EXPECT_TRUE(eventually([&] { return call.answerer.decodedFrames() >= 10; }));
            EXPECT_FALSE(call.seen.hasState(PeerConnectionState::failed));
            continue;
        }
        EXPECT_TRUE(eventually([&] { return call.seen.hasState(PeerConnectionState::failed); }));
        EXPECT_EQ(call.answerer.decodedFrames(), 0u);
        const std::vector<std::string> lines = log.messages();
        EXPECT_THAT(lines, Contains(HasSubstr("H.264 level 6.2, above the 5.2")));
        EXPECT_THAT(lines, Contains(HasSubstr("the video cannot be sent any more: error from "
                                              "video-source")));
    }
}

// The encoder makes a key frame when asked: the track asks once the connection is up, so the
// viewer need not wait for the next periodic one, and when the viewer reports a lost picture,
// at most once per half second however often it reports.
TEST_F(RtcTest, AKeyFrameIsAskedForOnConnectingAndWhenTheViewerLosesThePicture) {
    std::atomic<int> wakes = 0;
    std::unique_ptr<RtcFacility> facility = newRtcFacility();
    Call call(*facility);
    // Each request also wakes whoever takes them, so that it need not wait for its next frame.
    call.track->onKeyFrameWanted([&] { ++wakes; });
    EXPECT_FALSE(call.track->takeKeyFrameRequest()) << "asked before any connection";
    call.feed(frames_, 0);
    ASSERT_TRUE(call.negotiate());
    ASSERT_TRUE(eventually([&] { return call.track->takeKeyFrameRequest(); }));
    EXPECT_FALSE(call.track->takeKeyFrameRequest()) << "one request is taken once";
    EXPECT_EQ(wakes, 1);

    ASSERT_TRUE(eventually([&] { return call.answerer.decodedFrames() >= 1; }));
    ASSERT_TRUE(call.answerer.askForKeyFrame());
    ASSERT_TRUE(eventually([&] { return call.track->takeKeyFrameRequest(); }));
    EXPECT_EQ(wakes, 2);
    const auto acted = SteadyClock::now();
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(call.answerer.askForKeyFrame());
        std::this_thread::sleep_for(50ms);
        if (call.track->takeKeyFrameRequest()) {
            EXPECT_GE(SteadyClock::now() - acted, 500ms) << "acted on again too soon";
        }
    }
}

// The viewer's receiver reports reach the connection's rate controller, and the log says what
// the link does.
TEST_F(RtcTest, TheViewersReportsOnTheVideoReachTheAgent) {
    LogCapture log;
    std::unique_ptr<RtcFacility> facility = newRtcFacility();
    Call call(*facility);
    call.feed(frames_, 0);
    ASSERT_TRUE(call.negotiate());
    const std::regex line(
        "link to the viewer: target [0-9]+ kbit/s, sending [0-9]+ kbit/s.*, received [0-9]+ "
        "kbit/s, lost [0-9]+ %, round trip [0-9]+ ms, jitter [0-9]+ ms.*");
    std::string seen;
    EXPECT_TRUE(eventually(
        [&] {
            for (const std::string& l : log.messages()) {
                if (std::regex_search(l, line)) {
                    seen = l;
                    return true;
                }
            }
            return false;
        },
        10s));
    std::printf("[ figure ] %s\n", seen.c_str());
    // Within what a 15 fps test pattern needs: nothing is held back on this link.
    EXPECT_EQ(call.track->frameSpacing(), 0ns);
}

// A pipeline that outlives its connection keeps webrtcbin's ICE thread and sockets with it.
TEST_F(RtcTest, AClosedConnectionLeavesNoPipelineBehind) {
    std::unique_ptr<RtcFacility> facility = newRtcFacility();
    const int before = gst::livePipelines();
    for (int i = 0; i < 2; ++i) {
        Call call(*facility);
        call.feed(frames_, 0);
        ASSERT_TRUE(call.negotiate());
        ASSERT_TRUE(eventually([&] { return call.answerer.decodedFrames() >= 5; }));
        EXPECT_TRUE(call.pc->close());
        EXPECT_EQ(gst::livePipelines(), before + 1) << "kept while the connection object lives";
    }
    EXPECT_TRUE(eventually([&] { return gst::livePipelines() == before; }));
}

// As the session does it: the state handler closes the connection and drops the last
// reference to it, on the facility's state thread.
TEST_F(RtcTest, AViewerThatVanishesIsDisconnectedWithinSeconds) {
    std::unique_ptr<RtcFacility> facility = newRtcFacility();
    Call call(*facility);
    call.feed(frames_, 0);
    ASSERT_TRUE(call.negotiate());
    ASSERT_TRUE(eventually([&] { return call.answerer.decodedFrames() >= 15; }));
    ASSERT_TRUE(call.seen.hasState(PeerConnectionState::connected));

    struct Teardown {
        std::mutex mu;
        std::shared_ptr<PeerConnection> pc;
        std::optional<SteadyClock::time_point> disconnected;
        double closeMs = 0;
    };
    auto teardown = std::make_shared<Teardown>();
    teardown->pc = call.takePc();
    teardown->pc->onConnectionStateChange([teardown](PeerConnectionState state) {
        if (state != PeerConnectionState::disconnected) {
            return;
        }
        std::shared_ptr<PeerConnection> pc;
        {
            std::lock_guard lock(teardown->mu);
            pc = std::move(teardown->pc);
            teardown->disconnected = SteadyClock::now();
        }
        const auto closing = SteadyClock::now();
        EXPECT_TRUE(pc->close());
        pc.reset();
        std::lock_guard lock(teardown->mu);
        teardown->closeMs = millisSince(closing);
    });

    const auto gone = SteadyClock::now();
    call.answerer.vanish();
    ASSERT_TRUE(eventually(
        [&] {
            std::lock_guard lock(teardown->mu);
            return teardown->closeMs > 0;
        },
        20s));
    std::lock_guard lock(teardown->mu);
    std::printf("[ figure ] viewer gone to disconnected: %.0f ms; close and release: %.0f ms\n",
                std::chrono::duration<double, std::milli>(*teardown->disconnected - gone).count(),
                teardown->closeMs);
}

// A viewer whose stack sends media-path packets only every few seconds still sends and answers
// ICE checks: those keep the connection, and once they stop too, the connection ends within the
// same seconds as for a viewer that sends nothing.
TEST_F(RtcTest, AViewerHeardOnlyThroughItsIceChecksIsKeptAndLetGoOnceThoseStop) {
    std::unique_ptr<RtcFacility> facility = newRtcFacility();
    Call call(*facility);
    call.feed(frames_, 0);
    ASSERT_TRUE(call.negotiate());
    ASSERT_TRUE(eventually([&] { return call.answerer.decodedFrames() >= 15; }));
    std::vector<sockaddr_in> targets;
    {
        std::lock_guard lock(call.seen.mu);
        for (const std::optional<LocalCandidate>& c : call.seen.candidates) {
            Result<IceCandidate> parsed =
                c ? parseCandidate(c->init.candidate) : Result<IceCandidate>(fail("end"));
            sockaddr_in to{};
            if (parsed && parsed->transport == "udp" &&
                inet_pton(AF_INET, parsed->address.c_str(), &to.sin_addr) == 1) {
                to.sin_family = AF_INET;
                to.sin_port = htons(parsed->port);
                targets.push_back(to);
            }
        }
    }
    ASSERT_FALSE(targets.empty());
    // The viewer's media path goes silent; its ICE checks go on, one a second, as a bare
    // binding request to each of the agent's addresses.
    call.answerer.vanish();
    const int sock = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(sock, 0);
    auto check = [&] {
        std::uint8_t request[20] = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xa4, 0x42};
        for (std::size_t i = 8; i < sizeof request; ++i) {
            request[i] = static_cast<std::uint8_t>(std::rand());
        }
        for (const sockaddr_in& to : targets) {
            (void)sendto(sock, request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&to),
                         sizeof to);
        }
    };
    for (int i = 0; i < 9; ++i) {
        check();
        std::this_thread::sleep_for(1s);
    }
    EXPECT_FALSE(call.seen.hasState(PeerConnectionState::disconnected))
        << "kept alive by its checks alone";
    const auto stopped = SteadyClock::now();
    EXPECT_TRUE(
        eventually([&] { return call.seen.hasState(PeerConnectionState::disconnected); }, 10s));
    const auto disconnected = call.seen.whenState(PeerConnectionState::disconnected);
    ASSERT_TRUE(disconnected);
    std::printf("[ figure ] last ICE check to disconnected: %.0f ms\n",
                std::chrono::duration<double, std::milli>(*disconnected - stopped).count());
    EXPECT_LT(*disconnected - stopped, 6500ms);
    close(sock);
}

TEST_F(RtcTest, APeerWhoseCertificateDoesNotMatchItsAnswerIsRefused) {
    LogCapture log;
    std::unique_ptr<RtcFacility> facility = newRtcFacility();
    Call call(*facility, {.tamperAnswer = [](SessionDescription& answer) {
        const std::optional<SdpFingerprint> real = firstFingerprint(answer.sdp);
        ASSERT_TRUE(real);
        SdpFingerprint forged = *real;
        forged.value[0] = forged.value[0] == 'A' ? 'B' : 'A';
        answer.sdp = withFingerprint(answer.sdp, forged);
    }});
    call.feed(frames_, 0);
    ASSERT_TRUE(call.negotiate());
    ASSERT_TRUE(eventually([&] { return call.seen.hasState(PeerConnectionState::failed); }));
    ASSERT_TRUE(call.answerer.waitForChannel(10s)) << "the transport itself did come up";
    call.answerer.sendText("let me in");
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(call.seen.hasState(PeerConnectionState::connected));
    EXPECT_EQ(call.answerer.decodedFrames(), 0u);
    std::lock_guard lock(call.seen.mu);
    EXPECT_EQ(call.seen.opens, 0);
    EXPECT_TRUE(call.seen.messages.empty());
    EXPECT_THAT(log.messages(), ::testing::Contains(HasSubstr("does not match the fingerprint")));
}

// The answerer's candidates reach the agent only as ".local" names, and the agent's never reach
// the answerer: the two connect only if the agent resolves the names and uses the addresses.
// The resolver thread serves every connection: one viewer's .local names are bounded (8 wait at
// once, the rest dropped and said once) and dropped when its connection closes, so that they
// never hold up the next viewer's.
TEST_F(RtcTest, MulticastDnsLookupsAreBoundedAndEndWithTheirConnection) {
    LogCapture log;
    std::atomic<int> lookups = 0;
    RtcOptions options{.resolve = [&](const std::string&) -> Result<std::string> {
        ++lookups;
        std::this_thread::sleep_for(100ms);
        return fail("no such name");
    }};
    std::unique_ptr<RtcFacility> facility = newRtcFacility(options);
    {
        Call call(*facility, {.sendAgentCandidates = false});
        ASSERT_TRUE(call.negotiate());
        for (int i = 0; i < 12; ++i) {
            EXPECT_TRUE(call.pc->addRemoteCandidate(
                {.candidate =
                     textf("candidate:%d 1 udp 2122260223 viewer-%d.local 9 typ host", i, i),
                 .sdpMLineIndex = 0}));
        }
        EXPECT_THAT(log.messages(),
                    Contains(HasSubstr("more than 8 .local ICE candidates waiting for an address: "
                                       "dropped \"viewer-8.local\"")));
        std::this_thread::sleep_for(150ms);  // one or two looked up meanwhile
        EXPECT_TRUE(call.pc->close());
    }
    const int atClose = lookups;
    std::this_thread::sleep_for(1s);
    EXPECT_LE(lookups - atClose, 1) << "only the lookup under way when it closed";
    EXPECT_LT(lookups, 8);
}

TEST_F(RtcTest, MulticastDnsCandidatesAreResolvedWithoutHoldingUpTheCaller) {
    LogCapture log;
    std::mutex mu;
    std::map<std::string, std::string> names;  // name -> address
    std::set<std::string> returned;            // names whose addRemoteCandidate has returned
    std::condition_variable cv;
    RtcOptions options{.resolve = [&](const std::string& host) -> Result<std::string> {
        std::unique_lock lock(mu);
        // A resolver that takes until the caller has moved on: a caller that waited for it
        // would never get here.
        if (!cv.wait_for(lock, 5s, [&] { return returned.contains(host); })) {
            return fail("the caller waited for the lookup");
        }
        const auto found = names.find(host);
        return found == names.end() ? fail("unknown name") : Result<std::string>(found->second);
    }};
    std::unique_ptr<RtcFacility> facility = newRtcFacility(options);
    int counter = 0;
    Call call(*facility,
              {.rewrite = [&](CandidateInit init) -> std::optional<CandidateInit> {
                   Result<IceCandidate> c = parseCandidate(init.candidate);
                   if (!c || c->transport != "udp" || c->address.find(':') != std::string::npos) {
                       return std::nullopt;
                   }
                   const std::string name = textf("answerer-%d.local", ++counter);
                   {
                       std::lock_guard lock(mu);
                       names[name] = c->address;
                   }
                   c->address = name;
                   init.candidate = candidateAttribute(*c);
                   return init;
               },
               .added =
                   [&](const CandidateInit& init) {
                       std::lock_guard lock(mu);
                       returned.insert(parseCandidate(init.candidate)->address);
                       cv.notify_all();
                   },
               .sendAgentCandidates = false});
    ASSERT_TRUE(call.negotiate());
    ASSERT_TRUE(eventually([&] { return call.seen.hasState(PeerConnectionState::connected); }));

    // A name that does not resolve is dropped with a log line; the call returns at once.
    {
        std::lock_guard lock(mu);
        returned.insert("nowhere.local");
    }
    const auto adding = SteadyClock::now();
    EXPECT_TRUE(call.pc->addRemoteCandidate(
        {.candidate = "candidate:9 1 udp 2122260223 nowhere.local 9 typ host",
         .sdpMLineIndex = 0}));
    // Well below the resolver's 5 s, and above what a loaded machine takes to queue the call.
    EXPECT_LT(millisSince(adding), 3000);
    EXPECT_TRUE(eventually([&] {
        const auto m = log.messages();
        return std::any_of(m.begin(), m.end(), [](const std::string& line) {
            return line.find("dropped remote ICE candidate for \"nowhere.local\"") !=
                   std::string::npos;
        });
    }));
}

namespace {

// A STUN/TURN server that knows just enough to see what the agent's ICE agent sends: it
// answers an unauthenticated TURN allocation with 401 (realm, nonce) and records the user name
// and integrity of the authenticated one, and records STUN binding requests.
class FakeIceServer {
public:
    explicit FakeIceServer(std::uint16_t port) {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        inet_pton(AF_INET, "10.200.0.1", &address.sin_addr);
        if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ADD_FAILURE() << "bind " << port << ": " << std::strerror(errno);
        }
        timeval tick{.tv_sec = 0, .tv_usec = 100'000};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
        thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
    }
    ~FakeIceServer() {
        thread_ = {};
        close(fd_);
    }

    struct Allocation {
        std::string username;
        std::vector<std::uint8_t> message;  // up to the integrity attribute
        std::vector<std::uint8_t> integrity;
    };
    std::optional<Allocation> allocation() {
        std::lock_guard lock(mu_);
        return allocation_;
    }
    int bindings() {
        std::lock_guard lock(mu_);
        return bindings_;
    }

    static constexpr const char* realm = "corvane.test";

private:
    void serve(std::stop_token stop) {
        std::vector<std::uint8_t> buffer(2048);
        while (!stop.stop_requested()) {
            sockaddr_in from{};
            socklen_t fromSize = sizeof from;
            const ssize_t n = recvfrom(fd_, buffer.data(), buffer.size(), 0,
                                       reinterpret_cast<sockaddr*>(&from), &fromSize);
            if (n < 20) {
                continue;
            }
            const std::vector<std::uint8_t> msg(buffer.begin(), buffer.begin() + n);
            const int type = msg[0] << 8 | msg[1];
            if (type == 0x0001) {
                std::lock_guard lock(mu_);
                ++bindings_;
                continue;
            }
            if (type != 0x0003) {
                continue;
            }
            std::optional<std::string> username;
            std::optional<std::size_t> integrityAt;
            for (std::size_t i = 20; i + 4 <= msg.size();) {
                const int attr = msg[i] << 8 | msg[i + 1];
                const std::size_t size = msg[i + 2] << 8 | msg[i + 3];
                if (attr == 0x0006) {
                    username.emplace(msg.begin() + i + 4, msg.begin() + i + 4 + size);
                } else if (attr == 0x0008) {
                    integrityAt = i;
                }
                i += 4 + (size + 3) / 4 * 4;
            }
            if (username && integrityAt) {
                std::lock_guard lock(mu_);
                allocation_ =
                    Allocation{*username,
                               {msg.begin(), msg.begin() + *integrityAt},
                               {msg.begin() + *integrityAt + 4, msg.begin() + *integrityAt + 24}};
                continue;
            }
            // 401 Unauthorized with a realm and a nonce.
            std::vector<std::uint8_t> body;
            auto attribute = [&](int t, const std::string& value) {
                body.push_back(static_cast<std::uint8_t>(t >> 8));
                body.push_back(static_cast<std::uint8_t>(t));
                body.push_back(static_cast<std::uint8_t>(value.size() >> 8));
                body.push_back(static_cast<std::uint8_t>(value.size()));
                body.insert(body.end(), value.begin(), value.end());
                body.resize((body.size() + 3) / 4 * 4);
            };
            attribute(0x0009, std::string("\0\0\x04\x01Unauthorized", 16));
            attribute(0x0014, realm);
            attribute(0x0015, "nonce-1");
            std::vector<std::uint8_t> reply = {0x01, 0x13,
                                               static_cast<std::uint8_t>(body.size() >> 8),
                                               static_cast<std::uint8_t>(body.size())};
            reply.insert(reply.end(), msg.begin() + 4, msg.begin() + 20);
            reply.insert(reply.end(), body.begin(), body.end());
            sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from),
                   fromSize);
        }
    }

    int fd_ = -1;
    std::mutex mu_;
    std::optional<Allocation> allocation_;
    int bindings_ = 0;
    std::jthread thread_;
};

// Whether `integrity` is the long-term credential's HMAC-SHA1 over `message` (whose length
// field must then count the integrity attribute).
bool integrityMatches(const FakeIceServer::Allocation& a, const std::string& credential) {
    const std::string keyText = a.username + ":" + FakeIceServer::realm + ":" + credential;
    unsigned char key[EVP_MAX_MD_SIZE];
    size_t keySize = 0;
    if (!EVP_Q_digest(nullptr, "MD5", nullptr, keyText.data(), keyText.size(), key, &keySize)) {
        return false;
    }
    std::vector<std::uint8_t> message = a.message;
    const std::size_t length = message.size() - 20 + 24;
    message[2] = static_cast<std::uint8_t>(length >> 8);
    message[3] = static_cast<std::uint8_t>(length);
    unsigned char mac[EVP_MAX_MD_SIZE];
    size_t macSize = 0;
    if (!EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA1", nullptr, key, keySize, message.data(),
                   message.size(), mac, sizeof mac, &macSize)) {
        return false;
    }
    return macSize == a.integrity.size() && std::equal(mac, mac + macSize, a.integrity.begin());
}

}  // namespace

// webrtcbin ignores host names in its server strings and splits the TURN user and credential
// at the first colon, so what arrives at the servers is the real test of both.
TEST_F(RtcTest, IceServersAreReachedByAddressWithTheirCredentialsIntact) {
    FakeIceServer stun(3478);
    FakeIceServer turn(3479);
    // The four hosts are looked up at the same time: each lookup waits, up to ten seconds, until
    // all four are under way, so lookups made one after another would all time out.
    std::mutex mu;
    std::condition_variable allAsked;
    std::vector<std::string> lookedUp;
    std::unique_ptr<RtcFacility> facility =
        newRtcFacility({.resolve = [&](const std::string& host) -> Result<std::string> {
            std::unique_lock lock(mu);
            lookedUp.push_back(host);
            allAsked.notify_all();
            if (!allAsked.wait_for(lock, 10s, [&] { return lookedUp.size() >= 4; })) {
                return fail("the lookups were made one after another");
            }
            return host.ends_with(".test") ? Result<std::string>("10.200.0.1")
                                           : fail("no such host");
        }});
    const std::string user = "1700000000:us@er%";
    const std::string credential = "pa:ss/?#&=+ %41";
    Call call(*facility,
              {.configuration =
                   {{{.url = "stun:stun.test:3478"},
                     {.url = "stun:second.test:3478"},
                     {.url = "stun:unknown.invalid:3478"},
                     {.url = "turn:relay.test:3479", .username = user, .credential = credential},
                     {.url = "turn:unknown.invalid:3479", .username = "u", .credential = "c"}}},
               .sendAgentCandidates = false});
    ASSERT_TRUE(call.pc);
    Result<SessionDescription> offer = call.pc->createOffer();
    ASSERT_TRUE(offer);
    ASSERT_TRUE(call.pc->setLocalDescription(*offer));
    ASSERT_TRUE(eventually([&] { return turn.allocation().has_value(); }));
    EXPECT_EQ(turn.allocation()->username, user);
    EXPECT_TRUE(integrityMatches(*turn.allocation(), credential));
    EXPECT_TRUE(eventually([&] { return stun.bindings() > 0; }));
    std::lock_guard lock(mu);
    // One lookup per host.
    std::sort(lookedUp.begin(), lookedUp.end());
    EXPECT_EQ(lookedUp, (std::vector<std::string>{"relay.test", "second.test", "stun.test",
                                                  "unknown.invalid"}));
}

// libnice reads past the end of an empty TURN key once the relay asks for it, which would end
// the agent: such an entry stays out, and the log says why.
TEST_F(RtcTest, ATurnServerWithAnEmptyCredentialIsLeftOutAndSaidSo) {
    FakeIceServer turn(3481);
    LogCapture log;
    std::unique_ptr<RtcFacility> facility = newRtcFacility(
        {.resolve = [](const std::string&) -> Result<std::string> { return "10.200.0.1"; }});
    Call call(
        *facility,
        {.configuration = {{{.url = "turn:relay.test:3481", .username = "u", .credential = ""}}},
         .sendAgentCandidates = false});
    ASSERT_TRUE(call.pc);
    Result<SessionDescription> offer = call.pc->createOffer();
    ASSERT_TRUE(offer);
    ASSERT_TRUE(call.pc->setLocalDescription(*offer));
    EXPECT_EQ(log.messages(), std::vector<std::string>{"TURN server \"turn:relay.test:3481\" left "
                                                       "out: its credential is empty"});
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(turn.allocation()) << "the relay was asked all the same";
}

TEST_F(RtcTest, WhatTheFacilityRefuses) {
    std::unique_ptr<RtcFacility> facility = newRtcFacility(
        {.resolve = [](const std::string&) -> Result<std::string> { return "10.200.0.1"; }});
    struct Case {
        IceServer server;
        const char* error;  // empty: accepted
    };
    const Case cases[] = {
        {{.url = "turn:relay.test:3478", .credential = "secret"}, "has no user name"},
        {{.url = "turn:relay.test:3478", .username = "user"}, "has no credential"},
        {{.url = "turn:relay.test:3478", .username = "user", .credential = ""}, ""},
        {{.url = "stun:relay.test:3478"}, ""},
        {{.url = "relay.test:3478"}, "unknown scheme"},
    };
    for (const Case& c : cases) {
        auto pc = facility->newPeerConnection({.iceServers = {c.server}});
        if (*c.error == '\0') {
            EXPECT_TRUE(pc) << c.server.url << ": " << pc.error().message();
        } else {
            ASSERT_FALSE(pc) << c.server.url;
            EXPECT_THAT(pc.error().message(), HasSubstr(c.error));
        }
    }

    EXPECT_FALSE(facility->newTrack({.mimeType = "video/VP8", .trackId = "video"}));
    auto track = facility->newTrack({.mimeType = "video/h264", .trackId = "video"});
    ASSERT_TRUE(track);
    auto first = facility->newPeerConnection({});
    auto second = facility->newPeerConnection({});
    ASSERT_TRUE(first && second);
    EXPECT_TRUE((*first)->addTrack(*track));
    EXPECT_FALSE((*first)->addTrack(*track)) << "one video track per connection";
    EXPECT_FALSE((*second)->addTrack(*track)) << "a track feeds one connection";
    class ForeignTrack final : public SampleTrack {
        Result<void> writeSample(MediaSample) override { return {}; }
    };
    EXPECT_FALSE((*second)->addTrack(std::make_shared<ForeignTrack>()));
    // A candidate that cannot be read, or that names no media section, is an error.
    EXPECT_FALSE(
        (*first)->addRemoteCandidate({.candidate = "candidate:1 1 udp", .sdpMLineIndex = 0}));
    EXPECT_FALSE((*first)->addRemoteCandidate(
        {.candidate = "candidate:1 1 udp 1 10.200.0.2 5000 typ host", .sdpMid = "7"}));
    EXPECT_TRUE((*first)->addRemoteCandidate({.candidate = "", .sdpMid = "0"}));
    EXPECT_FALSE((*first)->setRemoteDescription({.type = SdpType::answer, .sdp = "not sdp"}));
    EXPECT_FALSE((*first)->setRemoteDescription({.sdp = "v=0\r\n"}));
}

TEST(DtlsCertificate, FreshEcdsaKeyAndCertificateEachTime) {
    Result<DtlsCertificate> a = newDtlsCertificate();
    Result<DtlsCertificate> b = newDtlsCertificate();
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->pem, b->pem);
    EXPECT_NE(a->fingerprint, b->fingerprint);
    EXPECT_THAT(a->pem, HasSubstr("-----BEGIN CERTIFICATE-----"));
    EXPECT_THAT(a->pem, HasSubstr("-----BEGIN PRIVATE KEY-----"));
    EXPECT_EQ(certificateFingerprint(a->pem, "sha-256"), a->fingerprint);
    EXPECT_EQ(a->fingerprint.value.size(), 32u * 3 - 1);
    Result<SdpFingerprint> sha1 = certificateFingerprint(a->pem, "sha-1");
    ASSERT_TRUE(sha1);
    EXPECT_EQ(sha1->value.size(), 20u * 3 - 1);
    EXPECT_FALSE(certificateFingerprint(a->pem, "md5"));
    EXPECT_FALSE(certificateFingerprint("no pem here", "sha-256"));
}
