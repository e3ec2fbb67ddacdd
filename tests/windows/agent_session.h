// The paired Windows agent started from the desktop against the signalling test server, and
// the message boxes it shows: the fixture of the session tests.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "config.h"
#include "signal_server.h"
#include "support.h"
#include "trusted_ca.h"

namespace agent_session {

using namespace std::chrono_literals;

const wchar_t* const consentTitle = L"Corvane Remote - Allow this connection?";
const wchar_t* const errorTitle = L"Corvane Remote";

// A message box of another process once it shows, or null.
inline HWND waitForBox(const wchar_t* title) {
    HWND box = nullptr;
    eventually(
        [&] { return (box = FindWindowW(nullptr, title)) != nullptr && IsWindowVisible(box); },
        30s);
    return box;
}

inline std::string boxText(HWND box) {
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
        // Whichever tests ran before, the agent must trust this build's test server.
        trustCertificateAuthority(SignalServer::caPath());
        CreateDirectoryW(widen(tmp / "CorvaneRemote").c_str(), nullptr);
        writeFile(tmp / "CorvaneRemote\\device.json", R"({"device_secret":"s3cret"})");
        ScopedEnv searchPath("PATH", path);
        // From its install directory, so that the process started is the one that runs.
        agent_.emplace(installedAgent(tmp.path()),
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

}  // namespace agent_session
