#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "log.h"
#include "paths.h"
#include "support.h"

namespace {

LocalTime fixedTime() {
    return {2026, 12, 15, 20, 1, 2};
}

// Points descriptor 1 at a file for the fixture's life.
class RedirectStdout {
public:
    explicit RedirectStdout(const std::string& path) : saved_(dup(1)) {
        fflush(stdout);
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 1);
        close(fd);
    }
    ~RedirectStdout() {
        fflush(stdout);
        dup2(saved_, 1);
        close(saved_);
    }

private:
    int saved_;
};

}  // namespace

TEST(SetupLogging, AppendsToAgentLogAndTheStdoutOfThatMoment) {
    TempDir tmp;
    ScopedEnv xdg("XDG_DATA_HOME", tmp / "data");
    const std::string expectedPath = tmp / "data/CorvaneRemote/agent.log";
    std::filesystem::create_directories(tmp / "data/CorvaneRemote");
    writeFile(expectedPath, "2026/01/01 00:00:00 an earlier run\n", 0600);

    RecordedLog before;
    Logger logger(std::make_unique<RecordingSink>(before), fixedTime);
    std::string path;
    {
        RedirectStdout redirect(tmp / "stdout");
        path = setupLogging(installDirFile("agent.log"), logger);
    }
    // Descriptor 1 is back on the test's own output now; the logger must keep the old one.
    logger.write("after set-up");

    EXPECT_EQ(path, expectedPath);
    EXPECT_EQ(before.text(), "");
    EXPECT_EQ(readFile(path),
              "2026/01/01 00:00:00 an earlier run\n2026/12/15 20:01:02 after set-up\n");
    EXPECT_EQ(readFile(tmp / "stdout"), "2026/12/15 20:01:02 after set-up\n");
}

TEST(SetupLogging, CreatesTheFileOwnerOnly) {
    TempDir tmp;
    ScopedEnv xdg("XDG_DATA_HOME", tmp.path());
    RecordedLog before;
    Logger logger(std::make_unique<RecordingSink>(before), fixedTime);
    const std::string path = setupLogging(installDirFile("agent.log"), logger);
    ASSERT_FALSE(path.empty()) << before.text();
    EXPECT_EQ(fileMode(path), 0600u);
    // Kept open, and not inherited: a program the agent starts must not hold the log open.
    int openings = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ignored;
        if (std::filesystem::read_symlink(entry.path(), ignored) == path) {
            ++openings;
            const int fd = std::stoi(entry.path().filename().string());
            EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
        }
    }
    EXPECT_EQ(openings, 1);
}

TEST(SetupLogging, FailuresKeepLoggingToTheFirstDestination) {
    TempDir tmp;
    writeFile(tmp / "not-a-dir", "x");
    std::filesystem::create_directories(tmp / "data/CorvaneRemote/agent.log");
    struct Case {
        std::string xdg;
        std::string line;
    };
    const Case cases[] = {
        {tmp / "not-a-dir",
         "2026/12/15 20:01:02 could not resolve a config directory for logging: mkdir " +
             (tmp / "not-a-dir") + ": not a directory\n"},
        {tmp / "data", "2026/12/15 20:01:02 could not open log file \"" +
                           (tmp / "data/CorvaneRemote/agent.log") + "\": open " +
                           (tmp / "data/CorvaneRemote/agent.log") + ": is a directory\n"},
    };
    for (const Case& c : cases) {
        ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
        RecordedLog before;
        Logger logger(std::make_unique<RecordingSink>(before), fixedTime);
        EXPECT_EQ(setupLogging(installDirFile("agent.log"), logger), "");
        logger.write("still here");
        EXPECT_EQ(before.text(), c.line + "2026/12/15 20:01:02 still here\n");
    }
}

// agent.log is only ever a file of the agent's own: a link would send the lines (and the
// appending) wherever it points, and opening a FIFO would wait for a reader. Either is refused,
// and the lines go on to the first destination (standard error in the agent) without a file.
TEST(SetupLogging, ALinkOrAFifoInPlaceOfTheLogIsRefused) {
    TempDir tmp;
    ScopedEnv xdg("XDG_DATA_HOME", tmp / "data");
    std::filesystem::create_directories(tmp / "data/CorvaneRemote");
    const std::string log = tmp / "data/CorvaneRemote/agent.log";
    const std::string victim = tmp / "victim";
    struct Case {
        const char* name;
        std::function<void()> arrange;
    };
    const Case cases[] = {
        {"a link to a file", [&] { std::filesystem::create_symlink(victim, log); }},
        {"a link to nothing", [&] { std::filesystem::create_symlink(tmp / "missing", log); }},
        {"a FIFO", [&] { ASSERT_EQ(mkfifo(log.c_str(), 0600), 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(victim, "not the agent's\n", 0644);
        std::filesystem::remove(log);
        c.arrange();
        RecordedLog before;
        Logger logger(std::make_unique<RecordingSink>(before), fixedTime);
        EXPECT_EQ(setupLogging(installDirFile("agent.log"), logger), "");
        logger.write("still here");
        EXPECT_EQ(before.text(), "2026/12/15 20:01:02 could not open log file \"" + log +
                                     "\": open " + log +
                                     ": not a regular file\n2026/12/15 20:01:02 still here\n");
        EXPECT_EQ(readFile(victim), "not the agent's\n");
        EXPECT_FALSE(std::filesystem::exists(tmp / "missing"));
    }
}
