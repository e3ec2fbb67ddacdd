// The real Windows agent, started as a user would start it.
#include <gtest/gtest.h>

#include <regex>

#include "config.h"
#include "support.h"

namespace {

const char* const alreadyRunningLine =
    "Corvane Remote is already running - not starting a second instance";

class AgentProcess : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(agentExe().empty()) << "CORVANE_AGENT_EXE is not set";
        ASSERT_FALSE(portAccepts(config::singleInstancePort))
            << "127.0.0.1:" << config::singleInstancePort
            << " is already taken on this machine (is a demo agent running?)";
        agent_ = installedAgent(tmp.path());
        first_.emplace(agent_, ChildOptions{tmp / "first.out", tmp / "first.err"});
        ASSERT_TRUE(eventually([] { return portAccepts(config::singleInstancePort); }))
            << readFile(tmp / "first.err");
    }
    void TearDown() override {
        if (first_) {
            EXPECT_TRUE(first_->running()) << "the first agent must stay untouched";
            first_->terminate();
        }
    }
    std::string logPath() const { return tmp / "CorvaneRemote\\agent.log"; }

    TempDir tmp;
    ScopedEnv appData{"AppData", tmp.path()};
    std::string agent_;  // started from its install directory, so it runs where it is
    std::optional<Child> first_;
};

}  // namespace

TEST_F(AgentProcess, SecondStartLogsAndEndsWithStatusZero) {
    Child second(agent_, {tmp / "second.out", tmp / "second.err"});
    EXPECT_EQ(second.wait(), 0u);
    EXPECT_TRUE(isLogLine(readFile(tmp / "second.out"), alreadyRunningLine))
        << readFile(tmp / "second.out");
    EXPECT_EQ(readFile(tmp / "second.err"), "");
    EXPECT_TRUE(hasLogLine(readFile(logPath()), alreadyRunningLine)) << readFile(logPath());
}

TEST_F(AgentProcess, LogsToTheFileWithoutStandardHandles) {
    Child second(agent_, {"", ""});
    EXPECT_EQ(second.wait(), 0u);
    EXPECT_TRUE(hasLogLine(readFile(logPath()), alreadyRunningLine)) << readFile(logPath());
}

TEST_F(AgentProcess, WithoutAppDataLinesGoToStandardError) {
    ScopedEnv noAppData("AppData", std::nullopt);
    Child second(agent_, {tmp / "second.out", tmp / "second.err"});
    EXPECT_EQ(second.wait(), 0u);
    EXPECT_EQ(readFile(tmp / "second.out"), "");
    const std::string err = readFile(tmp / "second.err");
    EXPECT_TRUE(std::regex_match(
        err,
        std::regex(
            R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d could not resolve a config directory for logging: %AppData% is not defined
\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )" +
            std::string(alreadyRunningLine) + "\n")))
        << err;
}
