#include "session.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <map>

#include "log_capture.h"

namespace {

using namespace std::chrono_literals;

// One shared record of what the fakes were asked to do, in order.
struct Journal {
    std::mutex mu;
    std::vector<std::string> entries;
    void add(std::string entry) {
        std::lock_guard lock(mu);
        entries.push_back(std::move(entry));
    }
    std::vector<std::string> take() {
        std::lock_guard lock(mu);
        return std::exchange(entries, {});
    }
};

class FakeChannel final : public DataChannel {
public:
    void onOpen(std::function<void()> handler) override { open = std::move(handler); }
    std::string label() const override { return "input"; }
    void onMessage(std::function<void(std::string)> handler) override {
        message = std::move(handler);
    }
    std::function<void()> open;
    std::function<void(std::string)> message;
};

class FakePeer final : public PeerConnection {
public:
    FakePeer(int id, Journal& journal, const std::string& failing)
        : id_(id), journal_(journal), failing_(failing) {}

    Result<void> addTrack(std::shared_ptr<SampleTrack>) override { return step("addTrack"); }
    Result<std::shared_ptr<DataChannel>> createDataChannel(const std::string& label) override {
        if (Result<void> ok = step("createDataChannel " + std::string(label)); !ok) {
            return std::unexpected(ok.error());
        }
        return channel;
    }
    void onLocalCandidate(std::function<void(std::optional<LocalCandidate>)> h) override {
        candidate = std::move(h);
    }
    void onIceConnectionStateChange(std::function<void(IceConnectionState)> h) override {
        iceState = std::move(h);
    }
    void onConnectionStateChange(std::function<void(PeerConnectionState)> h) override {
        state = std::move(h);
    }
    Result<SessionDescription> createOffer() override {
        if (Result<void> ok = step("createOffer"); !ok) {
            return std::unexpected(ok.error());
        }
        return SessionDescription{SdpType::offer, "v=0 offer"};
    }
    Result<void> setLocalDescription(const SessionDescription&) override {
        return step("setLocalDescription");
    }
    Result<SessionDescription> localDescription() override {
        if (Result<void> ok = step("localDescription"); !ok) {
            return std::unexpected(ok.error());
        }
        return SessionDescription{SdpType::offer, "v=0 offer" + std::to_string(id_)};
    }
    Result<void> setRemoteDescription(const SessionDescription& d) override {
        return step("setRemoteDescription " + d.sdp);
    }
    Result<void> addRemoteCandidate(const CandidateInit& c) override {
        return step("addIceCandidate " + c.candidate);
    }
    Result<void> close() override {
        journal_.add("pc" + std::to_string(id_) + " close");
        return {};
    }

    std::shared_ptr<FakeChannel> channel = std::make_shared<FakeChannel>();
    std::function<void(std::optional<LocalCandidate>)> candidate;
    std::function<void(IceConnectionState)> iceState;
    std::function<void(PeerConnectionState)> state;

private:
    Result<void> step(const std::string& what) {
        journal_.add("pc" + std::to_string(id_) + " " + what);
        if (what.starts_with(failing_) && !failing_.empty()) {
            return fail(what + " broke");
        }
        return {};
    }
    int id_;
    Journal& journal_;
    std::string failing_;
};

class FakeRtc final : public RtcFacility {
public:
    explicit FakeRtc(Journal& journal) : journal_(journal) {}
    Result<std::shared_ptr<SampleTrack>> newTrack(const TrackFormat&) override { return nullptr; }
    Result<std::shared_ptr<PeerConnection>> newPeerConnection(
        const RtcConfiguration& config) override {
        journal_.add("newPeerConnection servers=" + std::to_string(config.iceServers.size()));
        if (failing == "newPeerConnection") {
            return fail("no WebRTC here");
        }
        peers.push_back(
            std::make_shared<FakePeer>(static_cast<int>(peers.size()) + 1, journal_, failing));
        return peers.back();
    }
    std::string failing;  // the step that fails, by its journal name
    std::vector<std::shared_ptr<FakePeer>> peers;

private:
    Journal& journal_;
};

class FakeVideo final : public VideoSource {
public:
    FakeVideo(int id, Journal& journal) : id_(id), journal_(journal) {}
    std::shared_ptr<SampleTrack> track() const override { return nullptr; }
    void close() override { journal_.add("enc" + std::to_string(id_) + " close"); }

private:
    int id_;
    Journal& journal_;
};

// Answers consent questions from a script; a question with no scripted answer waits.
class FakeDialogs final : public Dialogs {
public:
    explicit FakeDialogs(Journal& journal) : journal_(journal) {}
    bool askYesNo(std::string_view title, std::string_view) override {
        journal_.add("ask " + std::string(title));
        std::unique_lock lock(mu_);
        answered_.wait(lock, [&] { return !answers_.empty(); });
        const bool yes = answers_.front();
        answers_.pop_front();
        return yes;
    }
    void showError(std::string_view title, std::string_view text) override {
        journal_.add("error box " + std::string(title) + ": " + std::string(text));
    }
    void answer(bool yes) {
        std::lock_guard lock(mu_);
        answers_.push_back(yes);
        answered_.notify_all();
    }

private:
    Journal& journal_;
    std::mutex mu_;
    std::condition_variable answered_;
    std::deque<bool> answers_;
};

class RecordingInjector final : public InputInjector {
public:
    explicit RecordingInjector(Journal& journal) : journal_(journal) {}
    void sendMouseInput(std::uint32_t flags, std::int32_t, std::int32_t, std::uint32_t) override {
        journal_.add("mouse " + std::to_string(flags));
    }
    void sendKeybdInput(std::uint16_t vk, bool up) override {
        journal_.add("key " + std::to_string(vk) + (up ? " up" : " down"));
    }

private:
    Journal& journal_;
};

class Session : public ::testing::Test {
protected:
    SessionDeps deps() {
        return SessionDeps{
            .send = [this](const SignalMsg& m) { sent("sent " + m.type); },
            .rtc = rtc,
            .dialogs = dialogs,
            .startVideo = [this]() -> Result<std::unique_ptr<VideoSource>> {
                journal.add("startVideo");
                if (videoFails) {
                    return fail("could not start ffmpeg: not found");
                }
                return std::make_unique<FakeVideo>(++videos, journal);
            },
            .newInjector = [this]() -> Result<std::unique_ptr<InputInjector>> {
                return std::make_unique<RecordingInjector>(journal);
            },
            .config = {.iceServers = iceServers("stun.example", "relay.example", "u", "c")},
        };
    }
    void sent(std::string entry) { journal.add(std::move(entry)); }

    // A session started as if the user had said Yes, its journal cleared.
    void startSession() {
        sm.start();
        ASSERT_EQ(rtc.peers.size(), static_cast<std::size_t>(videos));
        journal.take();
    }

    LogCapture logs;
    Journal journal;
    FakeRtc rtc{journal};
    FakeDialogs dialogs{journal};
    int videos = 0;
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
    std::vector<SignalMsg> offers;
    SessionManager manager({.send = [&](const SignalMsg& m) { offers.push_back(m); },
                            .rtc = rtc,
                            .dialogs = dialogs,
                            .startVideo = deps().startVideo,
                            .newInjector = deps().newInjector,
                            .config = deps().config});
    manager.start();
    EXPECT_EQ(journal.take(),
              (std::vector<std::string>{"startVideo", "newPeerConnection servers=5", "pc1 addTrack",
                                        "pc1 createDataChannel input", "pc1 createOffer",
                                        "pc1 setLocalDescription", "pc1 localDescription"}));
    ASSERT_EQ(offers.size(), 1u);
    EXPECT_EQ(offers[0].type, "sdp-offer");
    EXPECT_EQ(offers[0].sdp, R"({"type":"offer","sdp":"v=0 offer1"})");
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
            SessionManager manager({.send = [&](const SignalMsg& m) { j.add("sent " + m.type); },
                                    .rtc = r,
                                    .dialogs = d,
                                    .startVideo = [&]() -> Result<std::unique_ptr<VideoSource>> {
                                        if (c.failing == std::string("video")) {
                                            return fail("could not start ffmpeg: not found");
                                        }
                                        return std::make_unique<FakeVideo>(++made, j);
                                    },
                                    .newInjector = [&]() -> Result<std::unique_ptr<InputInjector>> {
                                        return std::make_unique<RecordingInjector>(j);
                                    },
                                    .config = {}});
            manager.setOnStateChange([&](bool active) { heard.push_back(active); });
            manager.start();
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
            EXPECT_TRUE(j.take().empty());
        }
        EXPECT_TRUE(heard.empty());
    }
}

TEST_F(Session, ConnectionStateEndsOnlyItsOwnSession) {
    startSession();
    std::shared_ptr<FakePeer> first = rtc.peers[0];
    first->state(PeerConnectionState::connected);
    EXPECT_TRUE(journal.take().empty());

    sm.start();  // a second Yes replaces the session
    EXPECT_EQ(heard(), (std::vector<bool>{true, false, true}));
    journal.take();
    first->state(PeerConnectionState::closed);  // the old one's late notice
    EXPECT_TRUE(journal.take().empty()) << "the new session must stay";

    rtc.peers[1]->state(PeerConnectionState::disconnected);
    EXPECT_EQ(journal.take(), (std::vector<std::string>{"pc2 close", "enc2 close", "tray false"}));
    EXPECT_EQ(logs.messages().back(), "peer connection state: disconnected");
}

TEST_F(Session, MessagesWithoutASessionAreDroppedSilently) {
    sm.onAnswer(SignalMsg{.type = "sdp-answer", .sdp = R"({"type":"answer","sdp":"x"})"});
    sm.onICECandidate(SignalMsg{.type = "ice-candidate", .candidate = R"({"candidate":"c"})"});
    sm.end();
    EXPECT_TRUE(journal.take().empty());
    EXPECT_TRUE(logs.messages().empty());
    EXPECT_TRUE(heard().empty());
}

TEST_F(Session, AnswersAndRemoteCandidates) {
    startSession();
    sm.onAnswer(SignalMsg{.type = "sdp-answer", .sdp = R"({"type":"answer","sdp":"v=0 a"})"});
    sm.onAnswer(SignalMsg{.type = "sdp-answer", .sdp = "[1]"});
    sm.onICECandidate(
        SignalMsg{.type = "ice-candidate", .candidate = R"({"candidate":"candidate:1 1 udp"})"});
    sm.onICECandidate(SignalMsg{.type = "ice-candidate", .candidate = "nope"});
    EXPECT_EQ(journal.take(), (std::vector<std::string>{"pc1 setRemoteDescription v=0 a",
                                                        "pc1 addIceCandidate candidate:1 1 udp"}));
    const std::vector<std::string> lines = logs.messages();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].starts_with("could not decode answer: ")) << lines[0];
    EXPECT_TRUE(lines[1].starts_with("could not decode ICE candidate: ")) << lines[1];
}

TEST_F(Session, LocalCandidatesGoOutWithTheVideoSectionsMid) {
    std::vector<SignalMsg> out;
    SessionManager manager({.send = [&](const SignalMsg& m) { out.push_back(m); },
                            .rtc = rtc,
                            .dialogs = dialogs,
                            .startVideo = deps().startVideo,
                            .newInjector = deps().newInjector,
                            .config = {}});
    manager.start();
    out.clear();
    // Built member by member: GCC 12 at -O3 misreads the nested optional in an aggregate.
    LocalCandidate local;
    local.init.candidate = "candidate:1 1 udp 2122260223 10.0.0.1 5000 typ host";
    local.init.sdpMid = "video0";
    local.typeName = "host";
    rtc.peers[0]->candidate(local);
    rtc.peers[0]->candidate(std::nullopt);  // end of gathering: nothing to send
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].type, "ice-candidate");
    EXPECT_EQ(out[0].candidate,
              R"({"candidate":"candidate:1 1 udp 2122260223 10.0.0.1 5000 typ host",)"
              R"("sdpMid":"0","sdpMLineIndex":0,"usernameFragment":null})");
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
    EXPECT_EQ(journal.take(), (std::vector<std::string>{"key 160 down", "mouse 49153", "mouse 2"}));
    sm.end();
    EXPECT_EQ(journal.take(), (std::vector<std::string>{"pc1 close", "enc1 close", "mouse 4",
                                                        "key 160 up", "tray false"}));
    channel.message(R"({"type":"keydown","code":"KeyA"})");  // after the end: dropped
    EXPECT_TRUE(journal.take().empty());
}

TEST_F(Session, TeardownRacesWithItsOwnStateNotice) {
    for (int round = 0; round < 20; ++round) {
        sm.start();
        std::shared_ptr<FakePeer> peer = rtc.peers.back();
        std::jthread notice([&] { peer->state(PeerConnectionState::failed); });
        sm.end();
    }
    const std::vector<bool> tray = heard();
    const std::size_t trues = std::count(tray.begin(), tray.end(), true);
    const std::size_t falses = std::count(tray.begin(), tray.end(), false);
    EXPECT_EQ(trues, 20u);
    EXPECT_EQ(falses, 20u) << "each stored session is torn down exactly once";
}
