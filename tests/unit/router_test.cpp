#include "router.h"

#include <gtest/gtest.h>

#include "log_capture.h"

namespace {

// Records each call; an answer or candidate as its JSON form again, or as the decoding error.
class FakeSession final : public SessionControl {
public:
    void onAnswer(Result<SessionDescription> answer) override {
        calls.push_back("answer:" +
                        (answer ? encodeSessionDescription(*answer) : answer.error().message()));
    }
    void onICECandidate(Result<CandidateInit> candidate) override {
        calls.push_back("candidate:" + (candidate ? encodeCandidateInit(*candidate)
                                                  : candidate.error().message()));
    }
    void end() override { calls.push_back("end"); }
    void onIncomingViewer() override { calls.push_back("incoming"); }
    void onViewerGone() override { calls.push_back("gone"); }
    // A session whose teardown hangs answers as the wait running out.
    bool flush(std::chrono::milliseconds) override { return !hangs; }
    std::vector<std::string> calls;
    bool hangs = false;
};

// A router over fakes. Wizards record what they read and stop at "device-claimed" or at a
// message typed "stop-wizard", which only tests send.
struct RouterFixture {
    explicit RouterFixture(bool saveFails = false)
        : router(state, session,
                 RouterHooks{.saveIdentity =
                                 [this, saveFails](const DeviceIdentity& identity) -> Result<void> {
                                 saved.push_back(identity);
                                 if (saveFails) {
                                     return fail("disk full");
                                 }
                                 return {};
                             },
                             .clearIdentity = [this]() -> Result<void> {
                                 ++cleared;
                                 return fail("ignored");
                             },
                             .runWizard =
                                 [this](PairingState& pairing) {
                                     ++wizardRuns;
                                     for (;;) {
                                         SignalMsg msg = pairing.wizardEvents.take();
                                         {
                                             std::lock_guard lock(mu);
                                             wizardSaw.push_back(msg.type + ":" + msg.pairingCode);
                                         }
                                         if (msg.type == "device-claimed" ||
                                             msg.type == "stop-wizard") {
                                             return;
                                         }
                                     }
                                 },
                             .exitProcess = [this] { ++exits; }}) {}

    // As the signalling connection hands it over.
    void route(const SignalMsg& msg) { router.route(toReceived(msg)); }

    std::vector<std::string> seen() {
        std::lock_guard lock(mu);
        return wizardSaw;
    }

    LogCapture log;
    PairingState state;
    FakeSession session;
    std::vector<DeviceIdentity> saved;
    int cleared = 0;
    std::atomic<int> wizardRuns{0};
    int exits = 0;
    std::mutex mu;
    std::vector<std::string> wizardSaw;
    Router router;
};

bool waitFor(const std::function<bool()>& condition) {
    for (int i = 0; i < 500 && !condition(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

}  // namespace

TEST(Router, SessionAndLifeMessages) {
    struct Case {
        SignalMsg msg;
        std::vector<std::string> calls;
        std::vector<std::string> log;
        int exits;
    };
    const Case cases[] = {
        {{.type = "sdp-answer", .sdp = R"({"type":"answer","sdp":"v=0"})"},
         {R"(answer:{"type":"answer","sdp":"v=0"})"},
         {},
         0},
        {{.type = "ice-candidate", .candidate = R"({"candidate":"candidate:1"})"},
         {R"(candidate:{"candidate":"candidate:1","sdpMid":null,"sdpMLineIndex":null,)"
          R"("usernameFragment":null})"},
         {},
         0},
        // What cannot be decoded still reaches the session, which alone knows whether it matters.
        {{.type = "sdp-answer", .sdp = "[1]"},
         {"answer:" + decodeSessionDescription("[1]").error().message()},
         {},
         0},
        {{.type = "session-end"}, {"gone"}, {}, 0},
        {{.type = "device-disconnected"}, {"end"}, {}, 0},
        {{.type = "viewer-disconnected"}, {"gone"}, {}, 0},
        {{.type = "replaced-by-new-viewer"}, {"gone"}, {}, 0},
        {{.type = "incoming-viewer"}, {"incoming"}, {}, 0},
        {{.type = "error", .message = "bad hello"}, {}, {"signaling error: bad hello"}, 0},
        {{.type = "error"}, {}, {"signaling error: "}, 0},
        // The server's text cannot forge a line of its own.
        {{.type = "error", .message = "x\n2026/01/01 00:00:00 paired"},
         {},
         {"signaling error: x\\n2026/01/01 00:00:00 paired"},
         0},
        {{.type = "device-shutdown"},
         {"end"},
         {"shutdown requested from the website - quitting"},
         1},
        {{.type = "Session-End"}, {}, {}, 0},
        {{.type = "no-such-type"}, {}, {}, 0},
        {{}, {}, {}, 0},
    };
    for (const Case& c : cases) {
        RouterFixture f;
        f.route(c.msg);
        EXPECT_EQ(f.session.calls, c.calls) << c.msg.type;
        EXPECT_EQ(f.log.messages(), c.log) << c.msg.type;
        EXPECT_EQ(f.exits, c.exits) << c.msg.type;
        EXPECT_FALSE(f.state.pairingResolved.raised()) << c.msg.type;
        EXPECT_EQ(f.wizardRuns, 0) << c.msg.type;
    }
}

TEST(Router, AShutdownEndsTheProcessAlsoWhenTheSessionDoesNotEnd) {
    RouterFixture f;
    f.session.hangs = true;
    f.route({.type = "device-shutdown"});
    EXPECT_EQ(f.exits, 1);
    EXPECT_EQ(f.log.messages(),
              (std::vector<std::string>{
                  "shutdown requested from the website - quitting",
                  "the session has not ended after 5 s - going on without waiting for it"}));
}

TEST(Router, FirstRunRegistersSavesPairsAndResolves) {
    RouterFixture f;
    f.route({.type = "device-registered", .deviceSecret = "s3cret", .pairingCode = "K7P2QX9D"});
    EXPECT_EQ(f.state.identity, (DeviceIdentity{"", "s3cret"}));
    EXPECT_EQ(f.saved, std::vector<DeviceIdentity>{(DeviceIdentity{"", "s3cret"})});
    f.route({.type = "device-claimed"});
    ASSERT_TRUE(waitFor([&] { return f.seen().size() == 2; }));
    EXPECT_EQ(f.seen(),
              (std::vector<std::string>{"device-registered:K7P2QX9D", "device-claimed:"}));
    EXPECT_TRUE(f.state.pairingResolved.raised());
    EXPECT_EQ(f.wizardRuns, 1);
    for (const std::string& line : f.log.messages()) {
        EXPECT_EQ(line.find("s3cret"), std::string::npos) << "the secret reached the log";
    }
}

TEST(Router, FailedSaveIsLoggedAndTheIdentityStaysInMemory) {
    RouterFixture f(true);
    f.route({.type = "device-registered", .deviceSecret = "s3cret", .pairingCode = "A"});
    EXPECT_EQ(f.state.identity, (DeviceIdentity{"", "s3cret"}));
    EXPECT_EQ(f.log.messages(),
              std::vector<std::string>{"could not save device identity: disk full"});
    f.state.wizardEvents.put({.type = "stop-wizard"});
}

TEST(Router, RegistrationWithoutSecretStillStartsTheWizard) {
    RouterFixture f;
    f.state.identity = DeviceIdentity{"id", "old"};
    f.route({.type = "device-registered", .pairingCode = "CODE"});
    EXPECT_EQ(f.state.identity, (DeviceIdentity{"id", "old"}));
    EXPECT_TRUE(f.saved.empty());
    ASSERT_TRUE(waitFor([&] { return f.seen().size() == 1; }));
    EXPECT_EQ(f.seen()[0], "device-registered:CODE");
    f.state.wizardEvents.put({.type = "stop-wizard"});
}

TEST(Router, DeviceReady) {
    {
        RouterFixture f;
        f.route({.type = "device-ready", .paired = true});
        EXPECT_TRUE(f.state.pairingResolved.raised());
        EXPECT_EQ(f.wizardRuns, 0);
        EXPECT_EQ(f.state.wizardEvents.size(), 0u) << "a paired device-ready is never queued";
    }
    {
        RouterFixture f;
        f.route({.type = "device-ready", .pairingCode = "ONE"});
        f.route({.type = "device-ready", .pairingCode = "TWO"});
        ASSERT_TRUE(waitFor([&] { return f.seen().size() == 2; }));
        EXPECT_EQ(f.wizardRuns, 1) << "one wizard at a time";
        EXPECT_FALSE(f.state.pairingResolved.raised());
        f.route({.type = "device-ready", .paired = true});
        EXPECT_TRUE(f.state.pairingResolved.raised());
        f.state.wizardEvents.put({.type = "stop-wizard"});
    }
}

TEST(Router, AClaimOfAnEarlierRoundNeverReachesTheNextWizard) {
    RouterFixture f;
    f.route({.type = "device-claimed"});
    EXPECT_TRUE(f.state.pairingResolved.raised());
    f.route({.type = "device-unpaired"});
    f.route({.type = "device-registered", .pairingCode = "NEWCODE1"});
    ASSERT_TRUE(waitFor([&] { return f.seen().size() == 1; }));
    EXPECT_EQ(f.seen()[0], "device-registered:NEWCODE1") << "the new code shows";
    f.state.wizardEvents.put({.type = "stop-wizard"});
}

TEST(Router, StaleMessagesNeverStopTheSignallingThread) {
    RouterFixture f;
    // No wizard runs: twelve claims must not block, and the newest eight are kept.
    for (int i = 0; i < 12; ++i) {
        f.route({.type = "device-claimed", .pairingCode = std::to_string(i)});
    }
    EXPECT_EQ(f.state.wizardEvents.size(), 8u);
    f.route({.type = "device-unpaired"});
    f.route({.type = "device-registered", .pairingCode = "NEWCODE1"});
    ASSERT_TRUE(waitFor([&] { return !f.seen().empty(); }));
    EXPECT_EQ(f.seen()[0], "device-registered:NEWCODE1");
    f.state.wizardEvents.put({.type = "stop-wizard"});
}

TEST(Router, UnpairedForgetsTheIdentityAndPairsAgainDuringASession) {
    RouterFixture f;
    f.state.identity = DeviceIdentity{"", "s3cret"};
    f.route({.type = "incoming-viewer"});
    f.route({.type = "device-unpaired"});
    EXPECT_EQ(f.cleared, 1);
    EXPECT_FALSE(f.state.identity);
    EXPECT_TRUE(f.state.wizardStarted);
    EXPECT_EQ(f.session.calls, std::vector<std::string>{"incoming"}) << "the session goes on";
    EXPECT_EQ(
        f.log.messages(),
        std::vector<std::string>{
            "this device was unpaired from its account - clearing local identity and re-pairing"});
    ASSERT_TRUE(waitFor([&] { return f.wizardRuns == 1; }));
    f.state.wizardEvents.put({.type = "stop-wizard"});
}
