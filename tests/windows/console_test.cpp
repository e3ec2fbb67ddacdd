// The real agent's pairing console, read back by a second process attached to it.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "config.h"
#include "pairing_rows.h"
#include "signal_server.h"
#include "support.h"
#include "trusted_ca.h"

namespace {

const std::string code = "K7Q2M9XP";

// The console keeps no trailing blanks apart from the text: compare without them.
std::vector<std::string> trimmed(std::vector<std::string> rows) {
    for (std::string& row : rows) {
        row.erase(row.find_last_not_of(' ') + 1);
    }
    return rows;
}

// Rows that the console wrapped, as the one text they were written as.
std::string joined(const std::vector<std::string>& rows) {
    std::string text;
    for (const std::string& row : rows) {
        text += row;
    }
    return text;
}

const std::regex dot(R"(\.)");

std::vector<std::string> splitRows(const std::string& text) {
    std::vector<std::string> rows;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        rows.push_back(text.substr(start, end - start));
    }
    return rows;
}

// Where the agent is started from: its install directory (a later start), or a download
// folder, from which it installs itself and hands over to the installed copy (the first start).
enum class StartedFrom { installDir, downloads };

class PairingConsole : public ::testing::Test {
protected:
    void start(StartedFrom from) {
        ASSERT_FALSE(agentExe().empty()) << "CORVANE_AGENT_EXE is not set";
        ASSERT_FALSE(portAccepts(config::singleInstancePort))
            << "127.0.0.1:" << config::singleInstancePort << " is already taken";
        // Whichever tests ran before, the agent must trust this build's test server.
        trustCertificateAuthority(SignalServer::caPath());
        // Without the test's console, as a program started from the desktop has none.
        const ChildOptions options{tmp / "agent.out", tmp / "agent.err", "", DETACHED_PROCESS};
        if (from == StartedFrom::installDir) {
            agent_.emplace(installedAgent(tmp.path()), options);
            pid_ = agent_->pid();
        } else {
            CreateDirectoryW(widen(tmp / "Downloads").c_str(), nullptr);
            const std::string downloaded = tmp / "Downloads\\Corvane-Remote.exe";
            ASSERT_TRUE(CopyFileW(widen(agentExe()).c_str(), widen(downloaded).c_str(), FALSE));
            Child first(downloaded, options);
            ASSERT_EQ(first.wait(), 0u) << readFile(tmp / "agent.out");
            const std::vector<DWORD> copies = processesOf(installed());
            ASSERT_EQ(copies.size(), 1u) << readFile(tmp / "agent.out");
            pid_ = copies.front();
        }
        ASSERT_TRUE(server.waitHandshake(std::chrono::seconds(30)));
        ASSERT_TRUE(server.waitMessage());
        server.send(R"({"type":"device-registered","device_secret":"s3cret","pairing_code":")" +
                    code + R"(","expires_at":"2026-12-15T23:59:00Z"})");
    }

    void TearDown() override { endProcessesOf(installed()); }

    std::string installed() const { return tmp / "CorvaneRemote\\Corvane-Remote.exe"; }
    bool agentRunning() const { return processesOf(installed()).size() == 1; }

    // The agent console's rows, or nothing when it has no console.
    std::optional<std::vector<std::string>> rows() {
        const std::string out = tmp / "rows.txt";
        DeleteFileW(widen(out).c_str());
        Child reader = readConsoleRows(pid_, out);
        readerStatus_ = reader.wait();
        if (readerStatus_ != 0u) {
            return std::nullopt;
        }
        return splitRows(readFile(out));
    }

    // The window of the agent's console, or null when it has none.
    HWND consoleWindow() {
        const std::string out = tmp / "window.txt";
        DeleteFileW(widen(out).c_str());
        Child reader = readConsoleWindow(pid_, out);
        if (reader.wait() != 0u) {
            return nullptr;
        }
        return reinterpret_cast<HWND>(std::stoull(readFile(out)));
    }

    TempDir tmp;
    ScopedEnv appData{"AppData", tmp.path()};
    SignalServer server = SignalServer::start(ListenMode::normal, agentSignalPort());
    std::optional<Child> agent_;
    DWORD pid_ = 0;                      // of the agent that shows the console
    std::optional<DWORD> readerStatus_;  // of the last reader, for failure messages
};

class ClaimedConsole : public PairingConsole, public ::testing::WithParamInterface<StartedFrom> {};

}  // namespace

// The console's window, not only the agent's hold on it, must go: the first start of every
// user is the one from a download folder, through the installed copy.
TEST_P(ClaimedConsole, ShowsTheCodeAndClosesOnceClaimed) {
    start(GetParam());
    const std::vector<std::string> expected =
        trimmed(pairingConsoleRows(code, config::websiteName));
    std::vector<std::string> shown;
    const std::regex spinner(R"(  [|/\\-])");
    ASSERT_TRUE(eventually([&] {
        shown = rows().value_or(std::vector<std::string>{});
        return shown.size() == expected.size() + 1 && std::regex_match(shown.back(), spinner);
    })) << "rows: "
        << shown.size() << ", reader's exit code: " << readerStatus_.value_or(-1)
        << "\nagent's log:\n"
        << readFile(tmp / "agent.out");
    shown.pop_back();
    EXPECT_EQ(shown, expected);
    const HWND window = consoleWindow();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(IsWindowVisible(window));

    server.send(R"({"type":"device-claimed"})");
    std::vector<std::string> claimed = expected;
    claimed.insert(claimed.end(), {"", pairedRows[0], pairedRows[1], ""});
    ASSERT_TRUE(eventually([&] {
        shown = rows().value_or(std::vector<std::string>{});
        return shown.size() == claimed.size();
    }));
    EXPECT_EQ(shown, claimed);

    // The console goes about two seconds after "Paired" shows; the agent stays.
    const auto pairedShown = std::chrono::steady_clock::now();
    EXPECT_TRUE(eventually([&] { return !IsWindow(window) || !IsWindowVisible(window); }))
        << "the console's window is still there";
    EXPECT_LT(std::chrono::steady_clock::now() - pairedShown, std::chrono::seconds(3));
    EXPECT_FALSE(rows());
    EXPECT_TRUE(agentRunning());
}

INSTANTIATE_TEST_SUITE_P(StartedFrom, ClaimedConsole,
                         ::testing::Values(StartedFrom::installDir, StartedFrom::downloads),
                         [](const ::testing::TestParamInfo<StartedFrom>& param) {
                             return param.param == StartedFrom::installDir ? "InstallDir"
                                                                           : "Downloads";
                         });

TEST_F(PairingConsole, CtrlCEndsTheAgentWithStatusZero) {
    start(StartedFrom::installDir);
    ASSERT_TRUE(eventually([&] { return rows().has_value(); }));
    EXPECT_EQ(sendCtrlC(agent_->pid()).wait(), 0u);
    EXPECT_EQ(agent_->wait(), 0u);
}

// An agent that is not paired and cannot reach the website opens its console after 10 s to say
// so, and the wizard goes on in it once the website answers.
TEST_F(PairingConsole, AnUnreachableWebsiteIsShownAfterTenSecondsThenThePairingGoesOn) {
    ASSERT_FALSE(portAccepts(config::singleInstancePort))
        << "127.0.0.1:" << config::singleInstancePort << " is already taken";
    trustCertificateAuthority(SignalServer::caPath());
    server.listen(ListenMode::refuse, agentSignalPort());
    using namespace std::chrono_literals;
    const auto started = std::chrono::steady_clock::now();
    agent_.emplace(installedAgent(tmp.path()),
                   ChildOptions{tmp / "agent.out", tmp / "agent.err", "", DETACHED_PROCESS});
    pid_ = agent_->pid();

    const std::regex notice("  Cannot reach " +
                            std::regex_replace(config::websiteName, dot, R"(\.)") +
                            R"( yet: dial localhost:\d+: .+\. Retrying\.\.\. *)");
    std::vector<std::string> shown;
    ASSERT_TRUE(eventually(
        [&] {
            shown = rows().value_or(std::vector<std::string>{});
            return std::regex_match(joined(shown), notice);
        },
        20s))
        << joined(shown) << "\n"
        << readFile(tmp / "agent.out");
    EXPECT_GE(std::chrono::steady_clock::now() - started, 9s) << "before the grace was over";

    server.listen(ListenMode::normal, agentSignalPort());
    ASSERT_TRUE(server.waitHandshake(40s)) << readFile(tmp / "agent.out");
    ASSERT_TRUE(server.waitMessage());
    server.send(R"({"type":"device-registered","device_secret":"s3cret","pairing_code":")" + code +
                R"(","expires_at":"2026-12-15T23:59:00Z"})");
    const std::vector<std::string> wizard = trimmed(pairingConsoleRows(code, config::websiteName));
    auto banner = shown.end();
    ASSERT_TRUE(eventually([&] {
        shown = rows().value_or(std::vector<std::string>{});
        banner = std::find(shown.begin(), shown.end(), wizard.front());
        return banner != shown.end() && shown.end() - banner == std::ssize(wizard) + 1;
    })) << joined(shown);
    // The notice's last text (wider than the console, it takes more than one row), a blank row,
    // then the wizard from its banner on.
    ASSERT_GE(banner - shown.begin(), 2);
    EXPECT_TRUE(std::regex_match(joined({shown.begin(), banner - 1}), notice));
    EXPECT_EQ(*(banner - 1), "");
    EXPECT_EQ(std::vector<std::string>(banner, shown.end() - 1), wizard);
}
