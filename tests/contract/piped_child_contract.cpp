#include "piped_child_contract.h"

#include <gtest/gtest.h>

#include <thread>

#include "fixtures.h"
#include "process.h"
#include "signal_server.h"

using namespace std::chrono_literals;

namespace {

// The stand-in encoder (tests/support/encoder_stand_in.cpp).
std::string standIn() {
    return nativePath(STAND_IN_ENCODER);
}

std::string readAll(PipedChild& child) {
    std::string out;
    std::uint8_t buffer[4096];
    for (ReadResult r; !(r = child.readOutput(buffer)).ended;) {
        out.append(buffer, buffer + r.bytes);
    }
    return out;
}

}  // namespace

TEST(PipedChildContract, OutlivesTheThreadThatStartedIt) {
    // The thread that starts an encoder (a consent thread) ends long before the session does.
    std::unique_ptr<PipedChild> child;
    std::thread([&] {
        auto made = newPipedChild();
        ASSERT_TRUE(made);
        ASSERT_TRUE((*made)->start({standIn(), {"-s", "2x2"}}));
        child = std::move(*made);
    }).join();
    ASSERT_TRUE(child);
    std::this_thread::sleep_for(100ms);
    const std::uint8_t frame[16] = {};
    ASSERT_TRUE(child->writeInput(frame));
    child->closeInput();
    const std::string nal("\0\0\0\1\x41\x80", 6);  // what the stand-in puts before each line
    EXPECT_EQ(readAll(*child), nal + "frame 0 69691905\n" + nal + "end 1 0\n");
    EXPECT_TRUE(child->wait(10s));
}

TEST(PipedChildContract, EndsWithTheProcessThatStartedIt) {
    TempDir tmp;
    ScopedEnv record("CORVANE_STAND_IN_RECORD", tmp / "record");
    // The stand-in in "parent" mode starts a second one through this same seam and waits.
    auto parent = newPipedChild();
    ASSERT_TRUE(parent);
    ASSERT_TRUE((*parent)->start({standIn(), {"--stand-in=parent"}}));
    ASSERT_TRUE(eventually([&] { return readFile(tmp / "record").find("pid:") == 0; }));
    const std::unique_ptr<ProcessWatch> grandchild =
        watchProcess(std::stoul(readFile(tmp / "record").substr(4)));
    EXPECT_FALSE(grandchild->ended());

    // However the agent ends, the encoder goes with it.
    (*parent)->kill();
    EXPECT_TRUE((*parent)->wait(10s));
    EXPECT_TRUE(eventually([&] { return grandchild->ended(); }, 10s))
        << "the encoder outlived the agent";
    if (!grandchild->ended()) {
        grandchild->kill();
    }
}

TEST(PipedChildContract, GetsItsPipesAndNoOtherHandleOfTheAgent) {
    // The signalling socket once reached the encoder this way.
    const std::unique_ptr<InheritableHandle> handle = openInheritableHandle();
    TempDir tmp;
    ScopedEnv record("CORVANE_STAND_IN_RECORD", tmp / "record");
    ScopedEnv probe("CORVANE_STAND_IN_PROBE", std::to_string(handle->value()));
    auto child = newPipedChild();
    ASSERT_TRUE(child);
    ASSERT_TRUE((*child)->start({standIn(), {"-s", "2x2"}}));
    ASSERT_TRUE(
        eventually([&] { return readFile(tmp / "record").find("probe:") != std::string::npos; }));
    EXPECT_NE(readFile(tmp / "record").find("stdin:pipe\nstdout:pipe\nstderr:pipe\nprobe:closed\n"),
              std::string::npos)
        << readFile(tmp / "record");
    (*child)->closeInput();
    EXPECT_TRUE((*child)->wait(10s));
}

TEST(PipedChildContract, WritingToAnEndedChildFailsAndItsOutputEnds) {
    auto child = newPipedChild();
    ASSERT_TRUE(child);
    ASSERT_TRUE((*child)->start({standIn(), {"--stand-in=exit"}}));
    ASSERT_TRUE((*child)->wait(10s));
    // Larger than any pipe's buffer (the agent asks Windows for a megabyte): under Wine a write
    // that fits was seen to succeed after the child had ended.
    std::vector<std::uint8_t> frame(4 << 20);
    EXPECT_FALSE((*child)->writeInput(frame));
    EXPECT_TRUE((*child)->readOutput(frame).ended);
}

TEST(PipedChildContract, StartFailuresSayWhatFailed) {
    TempDir tmp;
    writeFile(tmp / "not-executable", "data", 0644);
    for (const std::string& program : {tmp.path(), tmp / "not-executable", tmp / "missing"}) {
        auto child = newPipedChild();
        ASSERT_TRUE(child);
        const Result<void> started = (*child)->start({program, {}});
        ASSERT_FALSE(started) << program;
        EXPECT_TRUE(started.error().message().starts_with(startFailurePrefix(program)))
            << started.error().message();
    }
}
