#include "session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <map>

#include "fake_clock.h"
#include "fake_dialogs.h"
#include "fake_rtc.h"
#include "gated_injector.h"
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
            .clock = clock,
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
                if (gateInput) {
                    return std::make_unique<GatedInjector>(journal, inputGate);
                }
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
    // Consent questions time out only when a test ends the timer's sleep.
    FakeClock clock{FakeClock::Sleeps::untilStepped};
    // A test may hold the encoder's start until it releases it, as a slow start takes its time.
    std::atomic<bool> holdVideo{false};
    OneShotSignal releaseVideo;
    int videos = 0;
    std::vector<std::function<void(std::string)>> videoStops;  // one per video source
    bool videoFails = false;
    // A test may have the input injector stuck until it opens the gate.
    bool gateInput = false;
    InjectorGate inputGate;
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
                            .clock = clock,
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

// The note that the question is not one of the system's own permission prompts is true only
// where the system has such prompts (Windows); elsewhere it would mislead.
TEST_F(Session, TheConsentQuestionMentionsTheSystemsPromptsOnlyWhereItHasThem) {
    sm.onIncomingViewer();
    ASSERT_TRUE(eventually([&] { return dialogs.openQuestions() == 1; }));
    const std::string text = dialogs.lastQuestion();
    dialogs.answer(false);
    EXPECT_TRUE(text.starts_with("Allow remote control of this PC?")) << text;
    if (notASystemPrompt.empty()) {
        EXPECT_EQ(text.find("Windows"), std::string::npos) << text;
    } else {
        EXPECT_TRUE(text.ends_with(" " + std::string(notASystemPrompt))) << text;
    }
}

// A question ends without the person's answer when its viewer goes, when a newer viewer's
// replaces it, or after a minute unanswered; only the last is a No the site hears, since the
// others would reach a viewer that came after.
TEST_F(Session, AQuestionClosesByItselfWhenItsAnswerNoLongerMatters) {
    const std::string asked = "ask Corvane Remote - Allow this connection?";
    const std::string closed = "closed Corvane Remote - Allow this connection?";
    struct Case {
        const char* name;
        std::function<void(SessionManager&, FakeClock&)> act;
        std::vector<std::string> journal;
        std::string logLine;
    };
    const Case cases[] = {
        {"the viewer goes",
         [](SessionManager& m, FakeClock&) { m.onViewerGone(); },
         {asked, closed},
         "consent question closed: its viewer has gone"},
        {"a newer viewer comes",
         [](SessionManager& m, FakeClock&) { m.onIncomingViewer(); },
         {asked, closed, asked},
         "consent question replaced by a newer viewer's - it counts as No"},
        {"nobody answers for a minute",
         [](SessionManager&, FakeClock& timer) { ASSERT_TRUE(timer.endSleep()); },
         {asked, closed, "sent consent-deny"},
         "consent question unanswered for 60 s - it counts as No"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Journal j;
        RecordingOutbox out(j);
        FakeDialogs d(j);
        FakeClock timer(FakeClock::Sleeps::untilStepped);
        LogCapture captured;
        std::vector<std::string> entries;
        {
            SessionDeps made = deps();
            SessionManager manager({.outbox = out,
                                    .rtc = rtc,
                                    .dialogs = d,
                                    .clock = timer,
                                    .startVideo = made.startVideo,
                                    .newInjector = made.newInjector,
                                    .config = {}});
            manager.onIncomingViewer();
            ASSERT_TRUE(eventually([&] { return d.openQuestions() == 1; }));
            c.act(manager, timer);
            ASSERT_TRUE(eventually([&] { return j.entries().size() == c.journal.size(); }));
            manager.flush();
            entries = j.take();
            EXPECT_EQ(timer.durations().front(), consentTimeout);
        }
        // The box closes on its own thread: the order beside the session's messages is open.
        std::vector<std::string> want = c.journal;
        std::sort(entries.begin(), entries.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(entries, want);
        const std::vector<std::string> lines = captured.messages();
        EXPECT_EQ(std::count(lines.begin(), lines.end(), c.logLine), 1) << c.logLine;
        EXPECT_EQ(d.openQuestions(), 0) << "the manager closes what is left when it goes";
    }
}

// What the website sends decides nothing about how many boxes and threads the PC gets: a burst
// of viewers leaves one question, about the last of them.
TEST_F(Session, AFloodOfViewersLeavesOneQuestion) {
    for (int i = 0; i < 300; ++i) {
        sm.onIncomingViewer();
    }
    sm.flush();
    ASSERT_TRUE(eventually([&] {
        sm.flush();
        return journal.entries().size() == 3 && dialogs.openQuestions() == 1;
    }));
    EXPECT_EQ(journal.take(),
              (std::vector<std::string>{"ask Corvane Remote - Allow this connection?",
                                        "closed Corvane Remote - Allow this connection?",
                                        "ask Corvane Remote - Allow this connection?"}));
    EXPECT_LE(sm.userThreadsKept(), 2u);
    sm.onViewerGone();
    ASSERT_TRUE(eventually([&] { return dialogs.openQuestions() == 0; }));
    sm.flush();
    EXPECT_EQ(journal.take(),
              std::vector<std::string>{"closed Corvane Remote - Allow this connection?"});
    // A Yes given now finds no question: nobody is let in.
    dialogs.answer(true);
    sm.flush();
    EXPECT_TRUE(heard().empty());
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

TEST_F(Session, ANewViewersYesReplacesTheRunningSession) {
    startSession();
    sm.onIncomingViewer();
    sm.onIncomingViewer();  // the first question goes, and says nothing to the site
    ASSERT_TRUE(eventually([&] { return journal.entries().size() == 3; }));
    dialogs.answer(true);
    ASSERT_TRUE(eventually([&] { return heard().size() == 3; }));
    sm.end();
    sm.flush();
    EXPECT_EQ(heard(), (std::vector<bool>{true, false, true, false}));
    const std::vector<std::string> j = journal.take();
    const auto at = [&](const char* entry) { return std::find(j.begin(), j.end(), entry); };
    EXPECT_EQ(at("sent consent-deny"), j.end());
    EXPECT_LT(at("sent consent-allow"), at("pc1 close"));
    EXPECT_LT(at("pc1 close"), at("pc2 addTrack")) << "the old session ends first";
    EXPECT_LT(at("enc1 close"), at("startVideo"));
}

TEST_F(Session, StartFailures) {
    struct Case {
        const char* failing;  // by its journal name; "video" for the encoder
        const char* logLine;
        std::vector<std::string> cleanUp;  // journal entries after the failing step
        std::string told;                  // what the viewer hears
    };
    const Case cases[] = {
        {"video",
         "could not start video capture: could not start ffmpeg: not found",
         {"sent session-end",
          "error box Corvane Remote: Corvane Remote couldn't start this session: could not "
          "start ffmpeg: not found"},
         "The PC could not start video: could not start ffmpeg: not found"},
        {"newPeerConnection",
         "could not create peer connection: no WebRTC here",
         {"enc1 close", "sent session-end"},
         "The PC could not start the session: no WebRTC here"},
        {"addTrack",
         "could not add video track: addTrack broke",
         {"pc1 close", "enc1 close", "sent session-end"},
         "The PC could not start the session: could not add video track: addTrack broke"},
        {"createDataChannel",
         "could not create input data channel: createDataChannel input broke",
         {"pc1 close", "enc1 close", "sent session-end"},
         "The PC could not start the session: could not create input data channel: "
         "createDataChannel input broke"},
        {"createOffer",
         "could not create offer: createOffer broke",
         {"pc1 close", "enc1 close", "sent session-end"},
         "The PC could not start the session: could not create offer: createOffer broke"},
        {"setLocalDescription",
         "could not set local description: setLocalDescription broke",
         {"pc1 close", "enc1 close", "sent session-end"},
         "The PC could not start the session: could not set local description: "
         "setLocalDescription broke"},
        {"localDescription",
         "could not encode offer: localDescription broke",
         {"pc1 close", "enc1 close", "sent session-end"},
         "The PC could not start the session: could not encode offer: localDescription broke"},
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
                                    .clock = clock,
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
            EXPECT_EQ(out.endReasons(), std::vector<std::string>{c.told});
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

TEST_F(Session, AConnectionWhoseCloseHangsIsLeftBehindAndTheNextViewerIsAsked) {
    startSession();
    rtc.peers[0]->holdClose = true;
    sm.endByUser();
    // The session thread goes on after the wait for the close: the end is told, the tray goes
    // back, and the next viewer's question comes.
    EXPECT_TRUE(sm.flush(connectionCloseWait + std::chrono::seconds(20)));
    EXPECT_EQ(heard().back(), false);
    const auto lines = logs.messages();
    EXPECT_NE(
        std::find(lines.begin(), lines.end(),
                  "the connection has not closed after 3 s - going on without waiting for it"),
        lines.end());
    sm.onIncomingViewer();
    EXPECT_TRUE(eventually([&] { return dialogs.openQuestions() == 1; }));
    dialogs.answer(false);
    rtc.peers[0]->releaseClose.raise();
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
    sm.onICECandidate(decodeCandidateInit(R"({"candidate":"candidate:1 1 udp"})"));
    sm.onICECandidate(decodeCandidateInit("nope"));
    sm.flush();
    EXPECT_EQ(journal.take(), (std::vector<std::string>{"pc1 setRemoteDescription v=0 a",
                                                        "pc1 addIceCandidate candidate:1 1 udp"}));
    const std::vector<std::string> lines = logs.messages();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("could not decode ICE candidate: ")) << lines[0];
}

// A session whose answer cannot be applied would show a frozen picture until the viewer's
// connection timed out, its encoder running all the while: it ends at once, with the reason.
TEST_F(Session, AnAnswerThatCannotBeAppliedEndsTheSessionWithTheReason) {
    struct Case {
        const char* name;
        Result<SessionDescription> answer;  // as the router decoded it
        const char* failing;
        std::vector<std::string> applied;  // the peer's journal entries before the end
        std::string logStart;
        std::string told;
    };
    const Case cases[] = {
        {"no H.264 decoder in the browser",
         SessionDescription{.type = SdpType::answer,
                            .sdp = "v=0\r\nm=video 0 UDP/TLS/RTP/SAVPF 0\r\na=mid:0\r\n"
                                   "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"},
         "",
         {},
         "the viewer's answer rejects the video (port 0): its browser has no H.264 decoder for "
         "WebRTC - ending the session",
         "Your browser cannot show this PC's video: it has no H.264 decoder for WebRTC"},
        {"refused by the facility",
         SessionDescription{.type = SdpType::answer, .sdp = "v=0 a"},
         "setRemoteDescription",
         {"setRemoteDescription v=0 a"},
         "could not set remote description: setRemoteDescription",
         "The PC could not use your browser's answer: setRemoteDescription"},
        {"undecodable",
         decodeSessionDescription("[1]"),
         "",
         {},
         "could not decode answer: ",
         "The PC could not use your browser's answer: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rtc.failing = c.failing;
        startSession();
        const std::size_t logged = logs.messages().size();
        sm.onAnswer(c.answer);
        sm.flush();
        std::vector<std::string> want;
        for (const std::string& step : c.applied) {
            want.push_back("pc" + std::to_string(videos) + " " + step);
        }
        want.insert(want.end(), {"sent session-end", "pc" + std::to_string(videos) + " close",
                                 "enc" + std::to_string(videos) + " close", "tray false"});
        EXPECT_EQ(journal.take(), want);
        ASSERT_FALSE(outbox.endReasons().empty());
        EXPECT_TRUE(outbox.endReasons().back().starts_with(c.told)) << outbox.endReasons().back();
        const std::vector<std::string> lines = logs.messages();
        ASSERT_EQ(lines.size(), logged + 1);
        EXPECT_TRUE(lines.back().starts_with(c.logStart)) << lines.back();
    }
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
    ASSERT_TRUE(eventually([&] { return journal.entries().size() == 3; }));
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

// A desktop that no longer keeps up with the viewer's presses ends the session rather than
// replay them minutes late, and the viewer is told why.
TEST_F(Session, InputThatOutrunsThePCEndsTheSession) {
    gateInput = true;
    startSession();
    FakeChannel& channel = *rtc.peers[0]->channel;
    channel.message(R"({"type":"keydown","code":"ShiftLeft"})");
    inputGate.waitUntilHeld();
    for (std::size_t i = 0; i <= RemoteInput::defaultMaxPendingChanges; ++i) {
        channel.message(R"({"type":"keydown","code":"KeyA"})");
    }
    ASSERT_TRUE(eventually([&] { return !outbox.endReasons().empty(); }));
    inputGate.open();
    sm.flush();
    EXPECT_EQ(outbox.endReasons(), std::vector<std::string>{std::string(inputFlooded)});
    // The press held in the gate lands once it opens, and is let go; when that happens against
    // the closing of the peer connection and the encoder is up to the threads.
    std::vector<std::string> entries = journal.take();
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.back(), "tray false");
    EXPECT_LT(std::ranges::find(entries, "key ShiftLeft down"),
              std::ranges::find(entries, "key ShiftLeft up"));
    std::ranges::sort(entries);
    EXPECT_EQ(entries,
              (std::vector<std::string>{"enc1 close", "key ShiftLeft down", "key ShiftLeft up",
                                        "pc1 close", "sent session-end", "tray false"}));
    EXPECT_EQ(logs.messages().back(),
              "ending the session: The viewer's input came faster than this PC could take it");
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
