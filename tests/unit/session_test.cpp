#include "session.h"

#include <gtest/gtest.h>

#include <future>
#include <map>

#include "fake_dialogs.h"
#include "fake_rtc.h"
#include "journal.h"
#include "log_capture.h"
#include "recording_injector.h"
#include "recording_outbox.h"
#include "signalling.h"
#include "sync.h"

namespace {

using namespace std::chrono_literals;

// Runs `done` when the scope ends, however it ends.
class Finally {
public:
    explicit Finally(std::function<void()> done) : done_(std::move(done)) {}
    ~Finally() { done_(); }
    Finally(const Finally&) = delete;
    Finally& operator=(const Finally&) = delete;

private:
    std::function<void()> done_;
};

class FakeVideo final : public VideoSource {
public:
    FakeVideo(int id, Journal& journal, std::vector<std::function<void(std::string)>>& stops)
        : id_(id), journal_(journal), stops_(stops) {}
    std::shared_ptr<SampleTrack> track() const override { return nullptr; }
    // Kept by the test, which calls it as the pipeline's own thread would when its encoder
    // dies: it outlives the source, as a late notice can.
    void onStopped(std::function<void(std::string)> call) override {
        stops_.push_back(std::move(call));
    }
    void close() override { journal_.add("enc" + std::to_string(id_) + " close"); }

private:
    int id_;
    Journal& journal_;
    std::vector<std::function<void(std::string)>>& stops_;
};

class Session : public ::testing::Test {
protected:
    SessionDeps deps() {
        return SessionDeps{
            .outbox = outbox,
            .rtc = rtc,
            .dialogs = dialogs,
            .startVideo = [this]() -> Result<std::unique_ptr<VideoSource>> {
                journal.add("startVideo");
                if (holdVideo) {
                    releaseVideo.wait();
                }
                if (videoFails) {
                    return fail("could not start ffmpeg: not found");
                }
                return std::make_unique<FakeVideo>(++videos, journal, videoStops);
            },
            .newInjector = [this]() -> Result<std::unique_ptr<InputInjector>> {
                return std::make_unique<RecordingInjector>(journal);
            },
            .config = {.iceServers = iceServers("stun.example", "relay.example", "u", "c")},
        };
    }
    // A session started as if the user had said Yes, its journal cleared.
    void startSession() {
        sm.start();
        sm.flush();
        ASSERT_EQ(rtc.peers.size(), static_cast<std::size_t>(videos));
        journal.take();
    }

    LogCapture logs;
    Journal journal;
    RecordingOutbox outbox{journal};
    FakeRtc rtc{journal};
    FakeDialogs dialogs{journal};
    // A test may hold the encoder's start until it releases it, as a slow start takes its time.
    std::atomic<bool> holdVideo{false};
    OneShotSignal releaseVideo;
    int videos = 0;
    std::vector<std::function<void(std::string)>> videoStops;  // one per video source
    bool videoFails = false;
    // What the tray heard; the callback runs on the manager's threads. Declared before the
    // manager, whose end still reports to it.
    std::mutex trayMu_;
    std::vector<bool> tray_;
    std::vector<bool> heard() {
        std::lock_guard lock(trayMu_);
        return tray_;
    }
    SessionManager sm{deps()};

    void SetUp() override {
        sm.setOnStateChange([this](bool active) {
            {
                std::lock_guard lock(trayMu_);
                tray_.push_back(active);
            }
            journal.add(active ? "tray true" : "tray false");
        });
    }
};

}  // namespace

TEST_F(Session, StartBuildsThePeerConnectionAndSendsTheOffer) {
    Journal offers;
    RecordingOutbox out(offers);
    SessionManager manager({.outbox = out,
                            .rtc = rtc,
                            .dialogs = dialogs,
                            .startVideo = deps().startVideo,
                            .newInjector = deps().newInjector,
                            .config = deps().config});
    manager.start();
    manager.flush();
    EXPECT_EQ(journal.take(),
              (std::vector<std::string>{"startVideo", "newPeerConnection servers=5", "pc1 addTrack",
                                        "pc1 createDataChannel input", "pc1 createOffer",
                                        "pc1 setLocalDescription", "pc1 localDescription"}));
    EXPECT_EQ(offers.take(), std::vector<std::string>{"sent sdp-offer"});
    EXPECT_EQ(out.offers(),
              (std::vector<SessionDescription>{{.type = SdpType::offer, .sdp = "v=0 offer1"}}));
}

TEST_F(Session, ConsentAnswers) {
    sm.onIncomingViewer();
    dialogs.answer(false);
    ASSERT_TRUE(eventually([&] { return logs.messages().size() == 1; }));
    EXPECT_EQ(logs.messages(), std::vector<std::string>{"incoming session denied"});
    EXPECT_EQ(journal.take(),
              (std::vector<std::string>{"ask Corvane Remote - Allow this connection?",
                                        "sent consent-deny"}));

    sm.onIncomingViewer();
    dialogs.answer(true);
    ASSERT_TRUE(eventually([&] { return heard().size() == 1; }));
    const std::vector<std::string> j = journal.take();
    ASSERT_GE(j.size(), 3u);
    EXPECT_EQ(j[1], "sent consent-allow");
    EXPECT_EQ(j.back(), "tray true");
    EXPECT_EQ(logs.messages()[1], "incoming session allowed - starting");
}

TEST_F(Session, AnAnswerCountsOnlyForTheViewerItWasAskedFor) {
    // Viewer A arrives and leaves; A's question, still open, is answered Yes; viewer B arrives
    // and is answered No.
    sm.onIncomingViewer();
    sm.onViewerGone();
    dialogs.answer(true);
    ASSERT_TRUE(eventually([&] { return logs.messages().size() == 1; }));
    sm.onIncomingViewer();
    dialogs.answer(false);
    ASSERT_TRUE(eventually([&] { return logs.messages().size() == 2; }));
    const std::vector<std::string> j = journal.take();
    EXPECT_EQ(std::count(j.begin(), j.end(), "sent consent-deny"), 1) << "B's own No";
    EXPECT_EQ(std::count(j.begin(), j.end(), "sent consent-allow"), 0);
    EXPECT_EQ(std::count(j.begin(), j.end(), "startVideo"), 0) << "nothing starts on A's Yes";
    EXPECT_TRUE(heard().empty());
    EXPECT_EQ(logs.messages()[0], "consent answered for a viewer that has gone - ignored (Yes)");
}

TEST_F(Session, AnsweredQuestionsGiveTheirThreadsBack) {
    for (std::size_t i = 1; i <= 20; ++i) {
        sm.onIncomingViewer();
        dialogs.answer(false);
        ASSERT_TRUE(eventually([&] { return logs.messages().size() == i; }));
    }
    // The last one, and perhaps the one before it if it had not quite ended when asked.
    EXPECT_LE(sm.userThreadsKept(), 2u);
}

TEST_F(Session, TwoQuestionsAtOnceAreAnsweredEachByItself) {
    startSession();
    sm.onIncomingViewer();
    sm.onIncomingViewer();
    dialogs.answer(false);  // one No: the running session stays
    ASSERT_TRUE(eventually([&] { return logs.messages().size() == 1; }));
    EXPECT_EQ(heard(), std::vector<bool>{true});
    dialogs.answer(true);  // then Yes: it is replaced
    ASSERT_TRUE(eventually([&] { return heard().size() == 3; }));
    sm.end();
    sm.flush();
    EXPECT_EQ(heard(), (std::vector<bool>{true, false, true, false}));
    const std::vector<std::string> j = journal.take();
    const auto at = [&](const char* entry) { return std::find(j.begin(), j.end(), entry); };
    EXPECT_LT(at("sent consent-deny"), at("sent consent-allow"));
    EXPECT_LT(at("pc1 close"), at("pc2 addTrack")) << "the old session ends first";
    EXPECT_LT(at("enc1 close"), at("startVideo"));
}

TEST_F(Session, StartFailures) {
    struct Case {
        const char* failing;  // by its journal name; "video" for the encoder
        const char* logLine;
        std::vector<std::string> cleanUp;  // journal entries after the failing step
    };
    const Case cases[] = {
        {"video",
         "could not start video capture: could not start ffmpeg: not found",
         {"sent session-end",
          "error box Corvane Remote: Corvane Remote couldn't start this session: could not "
          "start ffmpeg: not found"}},
        {"newPeerConnection",
         "could not create peer connection: no WebRTC here",
         {"enc1 close", "sent session-end"}},
        {"addTrack", "could not add video track: addTrack broke", {"pc1 close", "enc1 close"}},
        {"createDataChannel",
         "could not create input data channel: createDataChannel input broke",
         {"pc1 close", "enc1 close"}},
        {"createOffer", "could not create offer: createOffer broke", {"pc1 close", "enc1 close"}},
        {"setLocalDescription",
         "could not set local description: setLocalDescription broke",
         {"pc1 close", "enc1 close"}},
        {"localDescription",
         "could not encode offer: localDescription broke",
         {"pc1 close", "enc1 close"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failing);
        Journal j;
        FakeRtc r(j);
        r.failing = c.failing == std::string("video") ? "" : c.failing;
        FakeDialogs d(j);
        int made = 0;
        std::vector<bool> heard;
        LogCapture captured;
        {
            RecordingOutbox out(j);
            SessionManager manager({.outbox = out,
                                    .rtc = r,
                                    .dialogs = d,
                                    .startVideo = [&]() -> Result<std::unique_ptr<VideoSource>> {
                                        if (c.failing == std::string("video")) {
                                            return fail("could not start ffmpeg: not found");
                                        }
                                        return std::make_unique<FakeVideo>(++made, j, videoStops);
                                    },
                                    .newInjector = [&]() -> Result<std::unique_ptr<InputInjector>> {
                                        return std::make_unique<RecordingInjector>(j);
                                    },
                                    .config = {}});
            manager.setOnStateChange([&](bool active) { heard.push_back(active); });
            manager.start();
            manager.flush();
            // The error box is shown on a thread of its own.
            ASSERT_TRUE(eventually([&] {
                const std::vector<std::string> all = j.entries();
                return std::find(all.begin(), all.end(), c.cleanUp.back()) != all.end();
            }));
            std::vector<std::string> entries = j.take();
            const auto failed = std::find_if(entries.begin(), entries.end(), [&](const auto& e) {
                return e.find(c.failing == std::string("video") ? "newPeer" : c.failing) !=
                       std::string::npos;
            });
            const std::vector<std::string> after =
                c.failing == std::string("video")
                    ? entries
                    : std::vector<std::string>(failed == entries.end() ? failed : failed + 1,
                                               entries.end());
            EXPECT_EQ(after, c.cleanUp);
            EXPECT_EQ(captured.messages(), std::vector<std::string>{c.logLine});
            manager.end();  // nothing was stored: nothing to close
            manager.flush();
            EXPECT_TRUE(j.take().empty());
        }
        EXPECT_TRUE(heard.empty());
    }
}

TEST_F(Session, ConnectionStateEndsOnlyItsOwnSession) {
    startSession();
    std::shared_ptr<FakePeer> first = rtc.peers[0];
    first->state(PeerConnectionState::connected);
    sm.flush();
    EXPECT_TRUE(journal.take().empty());

    sm.start();  // a second Yes replaces the session
    sm.flush();
    EXPECT_EQ(heard(), (std::vector<bool>{true, false, true}));
    journal.take();
    first->state(PeerConnectionState::closed);  // the old one's late notice
    sm.flush();
    EXPECT_TRUE(journal.take().empty()) << "the new session must stay";

    rtc.peers[1]->state(PeerConnectionState::disconnected);
    sm.flush();
    EXPECT_EQ(journal.take(), (std::vector<std::string>{"pc2 close", "enc2 close", "tray false"}));
    EXPECT_EQ(logs.messages().back(), "peer connection state: disconnected");
}

// An encoder that dies mid-session ends that session, and the viewer hears why, instead of
// looking at a frozen picture until its connection times out; a late notice from a session
// already replaced changes nothing.
TEST_F(Session, AVideoPipelineThatStopsEndsItsSessionWithTheReason) {
    startSession();
    sm.start();
    sm.flush();
    journal.take();
    ASSERT_EQ(videoStops.size(), 2u);
    videoStops[0]("the video encoder stopped (exit status 1: late)");
    videoStops[1]("the video encoder stopped (exit status 1: Conversion failed!)");
    ASSERT_TRUE(eventually([&] { return heard().size() == 4; }));
    EXPECT_EQ(journal.take(), (std::vector<std::string>{"sent session-end", "pc2 close",
                                                        "enc2 close", "tray false"}));
    EXPECT_EQ(
        outbox.endReasons(),
        std::vector<std::string>{"the video encoder stopped (exit status 1: Conversion failed!)"});
    EXPECT_EQ(logs.messages().back(),
              "ending the session: the video encoder stopped (exit status 1: Conversion failed!)");
}

TEST_F(Session, MessagesWithoutASessionAreDroppedSilently) {
    sm.onAnswer(decodeSessionDescription(R"({"type":"answer","sdp":"x"})"));
    sm.onICECandidate(decodeCandidateInit(R"({"candidate":"c"})"));
    // Undecodable ones too: with no session to apply them to, they are worth no log line.
    sm.onAnswer(decodeSessionDescription("[1]"));
    sm.onICECandidate(decodeCandidateInit("nope"));
    sm.end();
    sm.flush();
    EXPECT_TRUE(journal.take().empty());
    EXPECT_TRUE(logs.messages().empty());
    EXPECT_TRUE(heard().empty());
}

TEST_F(Session, AnswersAndRemoteCandidates) {
    startSession();
    sm.onAnswer(decodeSessionDescription(R"({"type":"answer","sdp":"v=0 a"})"));
    sm.onAnswer(decodeSessionDescription("[1]"));
    sm.onICECandidate(decodeCandidateInit(R"({"candidate":"candidate:1 1 udp"})"));
    sm.onICECandidate(decodeCandidateInit("nope"));
    sm.flush();
    EXPECT_EQ(journal.take(), (std::vector<std::string>{"pc1 setRemoteDescription v=0 a",
                                                        "pc1 addIceCandidate candidate:1 1 udp"}));
    const std::vector<std::string> lines = logs.messages();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].starts_with("could not decode answer: ")) << lines[0];
    EXPECT_TRUE(lines[1].starts_with("could not decode ICE candidate: ")) << lines[1];
}

TEST_F(Session, LocalCandidatesGoOutWithTheVideoSectionsMid) {
    startSession();
    // Built member by member: GCC 12 at -O3 misreads the nested optional in an aggregate.
    LocalCandidate local;
    local.init.candidate = "candidate:1 1 udp 2122260223 10.0.0.1 5000 typ host";
    local.init.sdpMid = "video0";
    local.typeName = "host";
    rtc.peers[0]->candidate(local);
    rtc.peers[0]->candidate(std::nullopt);  // end of gathering: nothing to send
    EXPECT_EQ(journal.take(), std::vector<std::string>{"sent ice-candidate"});
    const std::vector<CandidateInit> sent = outbox.candidates();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].candidate, "candidate:1 1 udp 2122260223 10.0.0.1 5000 typ host");
    EXPECT_EQ(sent[0].sdpMid, "0");
    EXPECT_EQ(sent[0].sdpMLineIndex, 0);
    EXPECT_EQ(sent[0].usernameFragment, std::nullopt);
    EXPECT_EQ(logs.messages().back(), "gathered local ICE candidate: type=host");
}

TEST_F(Session, InputReachesTheInjectorAndIsLetGoAtTheEnd) {
    startSession();
    FakeChannel& channel = *rtc.peers[0]->channel;
    channel.open();
    EXPECT_EQ(logs.messages().back(), "input channel open");
    channel.message(R"({"type":"keydown","code":"ShiftLeft"})");
    const std::string binary = R"({"type":"mousedown","x":0.5,"y":0.5,"button":0})";
    channel.message(binary);
    EXPECT_EQ(journal.take(),
              (std::vector<std::string>{"key ShiftLeft down", "mouse 0xC001 32768 32768 0x0",
                                        "mouse 0x0002 0 0 0x0"}));
    sm.end();
    sm.flush();
    EXPECT_EQ(journal.take(),
              (std::vector<std::string>{"pc1 close", "enc1 close", "mouse 0x0004 0 0 0x0",
                                        "key ShiftLeft up", "tray false"}));
    channel.message(R"({"type":"keydown","code":"KeyA"})");  // after the end: dropped
    EXPECT_TRUE(journal.take().empty());
}

TEST_F(Session, TeardownRacesWithItsOwnStateNotice) {
    for (int round = 0; round < 20; ++round) {
        sm.start();
        sm.flush();
        std::shared_ptr<FakePeer> peer = rtc.peers.back();
        std::jthread notice([&] { peer->state(PeerConnectionState::failed); });
        sm.end();
    }
    sm.flush();
    const std::vector<bool> tray = heard();
    const std::size_t trues = std::count(tray.begin(), tray.end(), true);
    const std::size_t falses = std::count(tray.begin(), tray.end(), false);
    EXPECT_EQ(trues, 20u);
    EXPECT_EQ(falses, 20u) << "each stored session is torn down exactly once";
}

// The start-failure box waits for the person at the PC, who may take minutes to click OK. The
// website's messages meanwhile must be handled at once: the signalling thread that delivers them
// would otherwise read nothing and answer no ping until the click.
TEST_F(Session, TheStartFailureBoxKeepsNobodyWaiting) {
    videoFails = true;
    dialogs.holdBoxes();
    const Finally closeBoxes([&] { dialogs.closeBoxes(); });  // a failed check must not hang
    sm.start();
    ASSERT_TRUE(eventually([&] { return journal.entries().size() == 3; }));
    EXPECT_EQ(journal.take(),
              (std::vector<std::string>{"startVideo", "sent session-end",
                                        "error box Corvane Remote: Corvane Remote couldn't start "
                                        "this session: could not start ffmpeg: not found"}));
    videoFails = false;

    // As the router would, on the signalling thread.
    auto signalling = std::async(std::launch::async, [&] {
        sm.onViewerGone();
        sm.onIncomingViewer();
        sm.onAnswer(decodeSessionDescription(R"({"type":"answer","sdp":"v=0 a"})"));
        sm.end();
    });
    ASSERT_EQ(signalling.wait_for(2s), std::future_status::ready)
        << "the signalling thread waited for the box";
    // The session thread is free as well: the next viewer's Yes starts while the box is open.
    dialogs.answer(true);
    ASSERT_TRUE(eventually([&] { return heard() == std::vector<bool>{true}; }));
}

// A viewer that leaves while its session is still being built (the encoder starting, the ICE
// servers' names being looked up) ends that session as soon as the build is done.
TEST_F(Session, AViewerThatLeavesDuringAStartEndsItWhenTheStartReturns) {
    holdVideo = true;
    const Finally release([&] { releaseVideo.raise(); });
    sm.onIncomingViewer();
    dialogs.answer(true);
    ASSERT_TRUE(eventually([&] {
        const std::vector<std::string> j = journal.entries();
        return !j.empty() && j.back() == "startVideo";
    }));
    auto signalling = std::async(std::launch::async, [&] { sm.onViewerGone(); });
    ASSERT_EQ(signalling.wait_for(2s), std::future_status::ready);
    releaseVideo.raise();
    sm.flush();
    EXPECT_EQ(heard(), (std::vector<bool>{true, false}));
    const std::vector<std::string> j = journal.take();
    ASSERT_GE(j.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(j.end() - 4, j.end()),
              (std::vector<std::string>{"tray true", "pc1 close", "enc1 close", "tray false"}));
}
