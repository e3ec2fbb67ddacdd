// A remote session of the real Windows agent as far as this build goes: the consent box, the
// encoder's start and its error box, and what the website hears. The cross build has no WebRTC,
// so an allowed session with an encoder ends where the peer connection would be made.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "config.h"
#include "signal_server.h"
#include "support.h"

namespace {

using namespace std::chrono_literals;

const wchar_t* const consentTitle = L"Corvane Remote - Allow this connection?";
const wchar_t* const errorTitle = L"Corvane Remote";

// A message box of another process once it shows, or null.
HWND waitForBox(const wchar_t* title) {
    HWND box = nullptr;
    eventually(
        [&] { return (box = FindWindowW(nullptr, title)) != nullptr && IsWindowVisible(box); },
        30s);
    return box;
}

std::string boxText(HWND box) {
    wchar_t text[512] = {};
    GetDlgItemTextW(box, 0xFFFF, text, 512);  // a message box's text is its static 0xFFFF
    return narrow(text);
}

// The paired agent, started from the desktop, with `path` as its PATH.
class AgentSession : public ::testing::Test {
protected:
    void start(const std::string& path) {
        ASSERT_FALSE(agentExe().empty()) << "CORVANE_AGENT_EXE is not set";
        ASSERT_FALSE(portAccepts(config::singleInstancePort))
            << "127.0.0.1:" << config::singleInstancePort << " is already taken";
        CreateDirectoryW(widen(tmp / "CorvaneRemote").c_str(), nullptr);
        writeFile(tmp / "CorvaneRemote\\device.json", R"({"device_secret":"s3cret"})");
        ScopedEnv searchPath("PATH", path);
        agent_.emplace(agentExe(),
                       ChildOptions{tmp / "agent.out", tmp / "agent.err", "", DETACHED_PROCESS});
        ASSERT_TRUE(server.waitHandshake(30s));
        const std::optional<std::string> hello = server.waitMessage(30s);
        ASSERT_TRUE(hello);
        EXPECT_EQ(nlohmann::json::parse(*hello).value("device_secret", ""), "s3cret");
        server.send(R"({"type":"device-ready","paired":true})");
    }

    // A viewer arrives and the user answers Yes in the consent box.
    void allowViewer() {
        server.send(R"({"type":"incoming-viewer"})");
        HWND consent = waitForBox(consentTitle);
        ASSERT_NE(consent, nullptr) << log();
        PostMessageW(consent, WM_COMMAND, IDYES, 0);
        EXPECT_EQ(nextType(), "consent-allow");
    }

    // The type of the next message from the agent.
    std::string nextType() {
        const std::optional<std::string> message = server.waitMessage(30s);
        return message ? nlohmann::json::parse(*message).value("type", "") : "(none)";
    }

    void TearDown() override {
        // A box a failed check left open would keep the agent's thread waiting, not the test.
        if (agent_) {
            agent_->terminate();
        }
    }

    std::string log() { return readFile(tmp / "agent.out"); }

    TempDir tmp;
    ScopedEnv appData{"AppData", tmp.path()};
    SignalServer server = SignalServer::start(ListenMode::normal, agentSignalPort());
    std::optional<Child> agent_;
};

}  // namespace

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
