// A build without WebRTC: an allowed session with an encoder ends where the peer connection
// would be made, with the reason in the log and no box.
#include "agent_session.h"

using namespace agent_session;

TEST_F(AgentSession, WithAnEncoderTheMissingWebRtcEndsTheSessionWithoutABox) {
    // The stand-in as ffmpeg.exe on PATH; it writes its pid where the test can find it.
    const std::string bin = tmp / "bin";
    CreateDirectoryW(widen(bin).c_str(), nullptr);
    ASSERT_TRUE(CopyFileW(widen(nativePath(STAND_IN_ENCODER)).c_str(),
                          widen(bin + "\\ffmpeg.exe").c_str(), FALSE));
    ScopedEnv record("CORVANE_STAND_IN_RECORD", tmp / "encoder.txt");
    start(bin);
    ASSERT_NO_FATAL_FAILURE(allowViewer());
    EXPECT_EQ(nextType(), "session-end");
    EXPECT_TRUE(eventually([&] {
        return hasLogLine(log(),
                          "could not create peer connection: WebRTC is not available in "
                          "this build \\(no GStreamer\\)");
    })) << log();

    // The encoder was started, and closed with the session.
    const std::string recorded = readFile(tmp / "encoder.txt");
    ASSERT_EQ(recorded.rfind("pid:", 0), 0u) << "the encoder never started: " << log();
    const auto pid = static_cast<DWORD>(std::stoul(recorded.substr(4)));
    EXPECT_TRUE(eventually([&] {
        UniqueHandle process(OpenProcess(SYNCHRONIZE, FALSE, pid));
        return !process || WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0;
    })) << "the encoder outlived the session";
    Sleep(500);
    EXPECT_EQ(FindWindowW(nullptr, errorTitle), nullptr) << "no box is shown for this failure";
    EXPECT_TRUE(agent_->running());
}
