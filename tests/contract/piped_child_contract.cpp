#include "piped_child_contract.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>

#include "fixtures.h"
#include "process.h"
#include "signal_server.h"
#include "stand_in_io.h"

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

// The last errorTailBytes of `text`.
std::string tailOf(const std::string& text) {
    return text.substr(text.size() - std::min(text.size(), errorTailBytes));
}

// Runs `work` on a thread of its own and gives it `limit` to end; past that, `release` must
// make it end, and the answer is false. A fault then fails the test instead of hanging it.
bool endsWithin(std::chrono::milliseconds limit, const std::function<void()>& work,
                const std::function<void()>& release) {
    std::promise<void> done;
    std::future<void> ended = done.get_future();
    std::thread thread([&] {
        work();
        done.set_value();
    });
    const bool inTime = ended.wait_for(limit) == std::future_status::ready;
    if (!inTime) {
        release();
    }
    thread.join();
    return inTime;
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

TEST(PipedChildContract, AnEndedChildReportsItsStatusAndTheLastOfWhatItSaid) {
    struct Case {
        const char* what;
        std::size_t said;  // bytes written to standard error
        int status;
    };
    const Case cases[] = {
        {"nothing", 0, 0},
        {"a line", 19, 3},
        {"exactly a tail's worth", errorTailBytes, 1},
        {"a byte more", errorTailBytes + 1, 3},
        {"a megabyte", 1 << 20, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScopedEnv said("CORVANE_STAND_IN_STDERR", std::to_string(c.said));
        ScopedEnv status("CORVANE_STAND_IN_STATUS", std::to_string(c.status));
        auto child = newPipedChild();
        ASSERT_TRUE(child);
        ASSERT_TRUE((*child)->start({standIn(), {"--stand-in=exit"}}));
        // Nobody reads its output: only what it said on its errors is asked for.
        ASSERT_TRUE((*child)->wait(10s));
        EXPECT_EQ((*child)->exitStatus(), c.status);
        EXPECT_EQ((*child)->errorTail(), tailOf(standInErrorText(c.said)));
    }
}

TEST(PipedChildContract, AKilledChildEndsAtOnceAndReportsAStatus) {
    // The pipeline kills a spare encoder while it may still be starting.
    for (const bool hasSpoken : {false, true}) {
        SCOPED_TRACE(hasSpoken ? "after it has said something" : "as it starts");
        ScopedEnv said("CORVANE_STAND_IN_STDERR", "1000");
        auto child = newPipedChild();
        ASSERT_TRUE(child);
        ASSERT_TRUE((*child)->start({standIn(), {"--stand-in=stall"}}));
        const std::string text = standInErrorText(1000);
        if (hasSpoken) {
            // What it says can be read while it runs, from any thread.
            EXPECT_TRUE(eventually([&] { return (*child)->errorTail() == text; }))
                << (*child)->errorTail();
            EXPECT_FALSE((*child)->wait(50ms));
        }
        EXPECT_EQ((*child)->exitStatus(), std::nullopt);
        (*child)->kill();
        ASSERT_TRUE((*child)->wait(10s));
        EXPECT_EQ((*child)->exitStatus(), killedStatus());
        EXPECT_TRUE(text.starts_with((*child)->errorTail()));
        if (hasSpoken) {
            EXPECT_EQ((*child)->errorTail(), text);
        }
    }
}

TEST(PipedChildContract, ErrorsThatNobodyReadsDoNotStopTheChild) {
    // Far more than a pipe holds, written before the child reads its first frame, and a frame
    // larger than its input pipe: a child left blocked on its errors would stop reading, and
    // the agent's write of the frame would never end.
    ScopedEnv mode("CORVANE_STAND_IN", "encode");
    ScopedEnv said("CORVANE_STAND_IN_STDERR", std::to_string(1 << 20));
    auto child = newPipedChild();
    ASSERT_TRUE(child);
    ASSERT_TRUE((*child)->start({standIn(), {"-s", "1024x1024"}}));
    const std::vector<std::uint8_t> frame(1024 * 1024 * 4, 7);
    bool written = false;
    EXPECT_TRUE(endsWithin(
        20s, [&] { written = (*child)->writeInput(frame); }, [&] { (*child)->kill(); }))
        << "the frame's write waited for a child stopped on its standard error";
    EXPECT_TRUE(written);
    (*child)->closeInput();
    const std::string out = readAll(**child);
    EXPECT_TRUE(out.find("frame 0 ") != std::string::npos && out.ends_with("end 1 0\n")) << out;
    ASSERT_TRUE((*child)->wait(10s));
    EXPECT_EQ((*child)->exitStatus(), 0);
    EXPECT_EQ((*child)->errorTail(), tailOf(standInErrorText(1 << 20)));
}

TEST(PipedChildContract, EndsPromptlyWhileAProcessItLeftHoldsItsErrorsOpen) {
    // Its standard error then never ends (under Wine a console host once did this to a child's
    // output); the child's end is what counts, whether it is waited for or only dropped.
    for (const bool waited : {true, false}) {
        SCOPED_TRACE(waited ? "waited for" : "dropped");
        ScopedEnv exitWith("CORVANE_STAND_IN_STATUS", "5");
        auto made = newPipedChild();
        ASSERT_TRUE(made);
        std::unique_ptr<PipedChild> child = std::move(*made);
        ASSERT_TRUE(child->start({standIn(), {"--stand-in=orphan"}}));
        ASSERT_TRUE(eventually([&] { return child->errorTail().ends_with("\n"); }))
            << child->errorTail();
        const std::string said = child->errorTail();
        ASSERT_TRUE(said.starts_with("orphan ")) << said;
        const std::unique_ptr<ProcessWatch> orphan = watchProcess(std::stoul(said.substr(7)));
        bool ended = false;
        std::optional<int> status;
        std::string tail;
        const bool inTime = endsWithin(
            10s,
            [&] {
                if (waited) {
                    ended = child->wait(10s);
                    status = child->exitStatus();
                    tail = child->errorTail();
                }
                child.reset();
            },
            [&] { orphan->kill(); });
        EXPECT_TRUE(inTime) << "the child's end waited for its standard error to close";
        if (waited) {
            EXPECT_TRUE(ended);
            EXPECT_EQ(status, 5);
            EXPECT_EQ(tail, said);
        }
        EXPECT_TRUE(!inTime || !orphan->ended())
            << "the orphan ended early: the test showed nothing";
        orphan->kill();
    }
}
