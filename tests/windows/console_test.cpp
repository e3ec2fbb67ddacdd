// The real agent's pairing console, read back by a second process attached to it.
#include <gtest/gtest.h>

#include <regex>

#include "config.h"
#include "pairing_rows.h"
#include "signal_server.h"
#include "support.h"

namespace {

const std::string code = "K7Q2M9XP";

// The console keeps no trailing blanks apart from the text: compare without them.
std::vector<std::string> trimmed(std::vector<std::string> rows) {
    for (std::string& row : rows) {
        row.erase(row.find_last_not_of(' ') + 1);
    }
    return rows;
}

std::vector<std::string> splitRows(const std::string& text) {
    std::vector<std::string> rows;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        rows.push_back(text.substr(start, end - start));
    }
    return rows;
}

class PairingConsole : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(agentExe().empty()) << "CORVANE_AGENT_EXE is not set";
        ASSERT_FALSE(portAccepts(config::singleInstancePort))
            << "127.0.0.1:" << config::singleInstancePort << " is already taken";
        // Without the test's console, as a program started from the desktop has none.
        // From its install directory, so that the process started is the one that runs.
        agent_.emplace(installedAgent(tmp.path()),
                       ChildOptions{tmp / "agent.out", tmp / "agent.err", "", DETACHED_PROCESS});
        ASSERT_TRUE(server.waitHandshake(std::chrono::seconds(30)));
        ASSERT_TRUE(server.waitMessage());
        server.send(R"({"type":"device-registered","device_secret":"s3cret","pairing_code":")" +
                    code + R"(","expires_at":"2026-12-15T23:59:00Z"})");
    }

    // The agent console's rows, or nothing when it has no console.
    std::optional<std::vector<std::string>> rows() {
        const std::string out = tmp / "rows.txt";
        DeleteFileW(widen(out).c_str());
        Child reader = readConsoleRows(agent_->pid(), out);
        readerStatus_ = reader.wait();
        if (readerStatus_ != 0u) {
            return std::nullopt;
        }
        return splitRows(readFile(out));
    }

    TempDir tmp;
    ScopedEnv appData{"AppData", tmp.path()};
    SignalServer server = SignalServer::start(ListenMode::normal, agentSignalPort());
    std::optional<Child> agent_;
    std::optional<DWORD> readerStatus_;  // of the last reader, for failure messages
};

}  // namespace

TEST_F(PairingConsole, ShowsTheCodeAndClosesOnceClaimed) {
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

    server.send(R"({"type":"device-claimed"})");
    std::vector<std::string> claimed = expected;
    claimed.insert(claimed.end(), {"", pairedRows[0], pairedRows[1], ""});
    ASSERT_TRUE(eventually([&] {
        shown = rows().value_or(std::vector<std::string>{});
        return shown.size() == claimed.size();
    }));
    EXPECT_EQ(shown, claimed);

    // The console goes about two seconds later; the agent stays.
    EXPECT_TRUE(eventually([&] { return !rows(); }));
    EXPECT_TRUE(agent_->running());
}

TEST_F(PairingConsole, CtrlCEndsTheAgentWithStatusZero) {
    ASSERT_TRUE(eventually([&] { return rows().has_value(); }));
    EXPECT_EQ(sendCtrlC(agent_->pid()).wait(), 0u);
    EXPECT_EQ(agent_->wait(), 0u);
}
