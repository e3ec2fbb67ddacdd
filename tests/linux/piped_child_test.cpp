// The Linux piped child: what happens to the encoder when the thread or the process that
// started it ends.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "process.h"
#include "support.h"

using namespace std::chrono_literals;

namespace {

std::string readAll(PipedChild& child) {
    std::string out;
    std::uint8_t buffer[4096];
    for (ReadResult r; !(r = child.readOutput(buffer)).ended;) {
        out.append(buffer, buffer + r.bytes);
    }
    return out;
}

// Whether process `pid` has ended (gone, or a zombie nobody has reaped yet).
bool ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) {
        return true;
    }
    const std::size_t paren = text.rfind(')');
    return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'Z';
}

}  // namespace

TEST(PipedChild, OutlivesTheThreadThatStartedIt) {
    // The thread that starts an encoder (a consent thread) ends long before the session does.
    std::unique_ptr<PipedChild> child;
    std::thread([&] {
        auto made = newPipedChild();
        ASSERT_TRUE(made);
        ASSERT_TRUE((*made)->start({STAND_IN_ENCODER, {"-s", "2x2"}}));
        child = std::move(*made);
    }).join();
    ASSERT_TRUE(child);
    std::this_thread::sleep_for(100ms);
    const std::uint8_t frame[16] = {};
    ASSERT_TRUE(child->writeInput(frame));
    child->closeInput();
    EXPECT_EQ(readAll(*child), "frame 0 69691905\nend 1 0\n");
    EXPECT_TRUE(child->wait(10s));
}

TEST(PipedChild, EndsWithTheProcessThatStartedIt) {
    TempDir tmp;
    ScopedEnv record("CORVANE_STAND_IN_RECORD", tmp / "record");
    // The stand-in in "parent" mode starts a second one through this same seam and waits.
    auto parent = newPipedChild();
    ASSERT_TRUE(parent);
    ASSERT_TRUE((*parent)->start({STAND_IN_ENCODER, {"--stand-in=parent"}}));
    ASSERT_TRUE(eventually([&] { return readFile(tmp / "record").find("pid:") == 0; }));
    const pid_t grandchild = std::stoi(readFile(tmp / "record").substr(4));
    EXPECT_FALSE(ended(grandchild));

    (*parent)->kill();
    EXPECT_TRUE((*parent)->wait(10s));
    EXPECT_TRUE(eventually([&] { return ended(grandchild); })) << "the encoder outlived the agent";
    if (!ended(grandchild)) {
        kill(grandchild, SIGKILL);
    }
}

TEST(PipedChild, WritingToAnEndedChildFailsWithoutSignal) {
    // The default action of SIGPIPE ends the process; this test process keeps it.
    ASSERT_EQ(signal(SIGPIPE, SIG_DFL), SIG_DFL);
    auto child = newPipedChild();
    ASSERT_TRUE(child);
    ASSERT_TRUE((*child)->start({STAND_IN_ENCODER, {"--stand-in=exit"}}));
    ASSERT_TRUE((*child)->wait(10s));
    std::vector<std::uint8_t> frame(1 << 20);
    EXPECT_FALSE((*child)->writeInput(frame));
    sigset_t pending;
    sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0) << "a SIGPIPE was left pending";
    EXPECT_TRUE((*child)->readOutput(frame).ended);
}

TEST(PipedChild, StartFailureNamesTheProgram) {
    TempDir tmp;
    writeFile(tmp / "not-executable", "data", 0644);
    for (const std::string& program : {tmp.path(), tmp / "not-executable", tmp / "missing"}) {
        auto child = newPipedChild();
        ASSERT_TRUE(child);
        const Result<void> started = (*child)->start({program, {}});
        ASSERT_FALSE(started) << program;
        EXPECT_EQ(started.error().message().rfind("start " + program + ": ", 0), 0u)
            << started.error().message();
    }
}
