// The real agent binary, started as a user would start it.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>

#include "config.h"
#include "support.h"

namespace {

const char* const alreadyRunningLine =
    "Corvane Remote is already running - not starting a second instance";

class AgentProcess : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(portAccepts(config::singleInstancePort))
            << "127.0.0.1:" << config::singleInstancePort
            << " is already taken on this machine (is a demo agent running?)";
        linkInstalledAgent(tmp / "data", AGENT_EXE);
    }

    ChildOptions options(const std::string& name) const {
        return {{"HOME=" + tmp.path(), "XDG_DATA_HOME=" + (tmp / "data"), "PATH=/usr/bin:/bin"},
                tmp / (name + ".out"),
                tmp / (name + ".err"),
                false};
    }
    std::string logPath() const { return tmp / "data/CorvaneRemote/agent.log"; }

    TempDir tmp;
};

}  // namespace

TEST_F(AgentProcess, SecondStartLogsAndEndsWithStatusZero) {
    Child first(AGENT_EXE, options("first"));
    ASSERT_TRUE(eventually([] { return portAccepts(config::singleInstancePort); }))
        << readFile(tmp / "first.err");

    Child second(AGENT_EXE, options("second"));
    EXPECT_EQ(second.wait(), 0);
    EXPECT_TRUE(isLogLine(readFile(tmp / "second.out"), alreadyRunningLine))
        << readFile(tmp / "second.out");
    EXPECT_EQ(readFile(tmp / "second.err"), "");
    EXPECT_TRUE(hasLogLine(readFile(logPath()), alreadyRunningLine)) << readFile(logPath());

    // The first agent is untouched and ends cleanly when asked to.
    EXPECT_TRUE(first.running());
    kill(first.pid(), SIGTERM);
    EXPECT_EQ(first.wait(), 0);
    EXPECT_TRUE(eventually([] { return !portAccepts(config::singleInstancePort); }));
}

// A port the system keeps from the user (as an excluded port range does on Windows) says
// nothing about another agent: the agent says why and ends with a failure status. Here, in a
// network namespace of its own, ports below 50000 are kept from users, and the agent runs as
// nobody.
TEST_F(AgentProcess, APortErrorOtherThanInUseIsLoggedAndEndsWithAFailure) {
    ChildOptions kept = options("kept");
    kept.args = {"--net",
                 "sh",
                 "-c",
                 "echo '60000 61000' >/proc/sys/net/ipv4/ip_local_port_range &&"
                 " echo 50000 >/proc/sys/net/ipv4/ip_unprivileged_port_start &&"
                 " chown -R 65534:65534 \"$0\" &&"
                 " exec setpriv --reuid=65534 --regid=65534 --clear-groups \"$1\"",
                 tmp.path(),
                 AGENT_EXE};
    Child agent("/usr/bin/unshare", kept);
    const std::optional<int> status = agent.wait();
    const std::string out = readFile(tmp / "kept.out");
    if (out.empty() && status != 1) {
        GTEST_SKIP() << "no network namespace of its own here: " << readFile(tmp / "kept.err");
    }
    const std::string line =
        "could not take the single-instance port 127.0.0.1:47822: bind: permission denied";
    EXPECT_EQ(status, std::optional<int>(1)) << readFile(tmp / "kept.err");
    EXPECT_TRUE(isLogLine(out, line)) << out;
    EXPECT_TRUE(hasLogLine(readFile(logPath()), line)) << readFile(logPath());
}

TEST_F(AgentProcess, LogsToTheFileWithoutAUsableStandardOutput) {
    Child first(AGENT_EXE, options("first"));
    ASSERT_TRUE(eventually([] { return portAccepts(config::singleInstancePort); }));

    ChildOptions closed = options("closed");
    closed.stdoutClosedPipe = true;
    Child second(AGENT_EXE, closed);
    EXPECT_EQ(second.wait(), 0) << "ended by signal " << second.endSignal();
    EXPECT_TRUE(hasLogLine(readFile(logPath()), alreadyRunningLine)) << readFile(logPath());
}

TEST_F(AgentProcess, WithoutALogFileLinesGoToStandardError) {
    Child first(AGENT_EXE, options("first"));
    ASSERT_TRUE(eventually([] { return portAccepts(config::singleInstancePort); }));

    writeFile(tmp / "blocker", "");
    ChildOptions noLog = options("nolog");
    noLog.env[1] = "XDG_DATA_HOME=" + (tmp / "blocker");
    Child second(AGENT_EXE, noLog);
    EXPECT_EQ(second.wait(), 0);
    const std::string err = readFile(tmp / "nolog.err");
    EXPECT_NE(err.find("could not resolve a config directory for logging: mkdir " +
                       (tmp / "blocker") + ": not a directory\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find(std::string(alreadyRunningLine) + "\n"), std::string::npos) << err;
    EXPECT_EQ(readFile(tmp / "nolog.out"), "");
}
