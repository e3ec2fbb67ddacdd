// A remote session of the real Windows agent up to the encoder: the consent box, the encoder's
// start and its error box, and what the website hears.
#include "agent_session.h"

using namespace agent_session;

TEST_F(AgentSession, ANoLeavesEverythingAsItWas) {
    start(tmp.path());
    server.send(R"({"type":"incoming-viewer"})");
    HWND box = waitForBox(consentTitle);
    ASSERT_NE(box, nullptr) << log();
    PostMessageW(box, WM_COMMAND, IDNO, 0);
    EXPECT_EQ(nextType(), "consent-deny");
    EXPECT_TRUE(eventually([&] { return hasLogLine(log(), "incoming session denied"); })) << log();
    EXPECT_TRUE(agent_->running());
}

TEST_F(AgentSession, WithoutTheEncoderTheUserIsToldAndTheViewerHearsTheEnd) {
    start(tmp / "empty");  // no ffmpeg.exe on PATH, none beside the agent
    ASSERT_NO_FATAL_FAILURE(allowViewer());
    EXPECT_EQ(nextType(), "session-end");
    HWND error = waitForBox(errorTitle);
    ASSERT_NE(error, nullptr) << log();
    EXPECT_EQ(
        boxText(error).rfind("Corvane Remote couldn't start this session: ffmpeg.exe not found", 0),
        0u)
        << boxText(error);
    EXPECT_TRUE(hasLogLine(log(), "incoming session allowed - starting")) << log();
    PostMessageW(error, WM_COMMAND, IDOK, 0);
    EXPECT_TRUE(eventually([] { return FindWindowW(nullptr, errorTitle) == nullptr; }));
    EXPECT_TRUE(agent_->running());
}
