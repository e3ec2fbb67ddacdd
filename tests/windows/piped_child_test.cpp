// The Windows piped child: no encoder outlives the agent.
#include <windows.h>

#include <gtest/gtest.h>

#include "process.h"
#include "signal_server.h"
#include "support.h"

using namespace std::chrono_literals;

TEST(PipedChild, EndsWithTheProcessThatStartedIt) {
    TempDir tmp;
    ScopedEnv record("CORVANE_STAND_IN_RECORD", tmp / "record");
    // The stand-in in "parent" mode starts a second one through this same seam and waits.
    auto parent = newPipedChild();
    ASSERT_TRUE(parent);
    ASSERT_TRUE((*parent)->start({nativePath(STAND_IN_ENCODER), {"--stand-in=parent"}}));
    ASSERT_TRUE(eventually([&] { return readFile(tmp / "record").find("pid:") == 0; }));
    const DWORD pid = std::stoul(readFile(tmp / "record").substr(4));
    UniqueHandle grandchild(OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, pid));
    ASSERT_TRUE(grandchild) << windowsErrorText(GetLastError());
    EXPECT_EQ(WaitForSingleObject(grandchild.get(), 0), WAIT_TIMEOUT);

    // However the agent ends, its job closes with it and takes the encoder along.
    (*parent)->kill();
    EXPECT_TRUE((*parent)->wait(10s));
    const bool ended = WaitForSingleObject(grandchild.get(), 10000) == WAIT_OBJECT_0;
    EXPECT_TRUE(ended) << "the encoder outlived the agent";
    if (!ended) {
        TerminateProcess(grandchild.get(), 1);
    }
}

TEST(PipedChild, StartFailureNamesTheCall) {
    TempDir tmp;
    for (const std::string& program : {tmp.path(), tmp / "missing.exe"}) {
        auto child = newPipedChild();
        ASSERT_TRUE(child);
        const Result<void> started = (*child)->start({program, {}});
        ASSERT_FALSE(started) << program;
        EXPECT_EQ(started.error().message().rfind("CreateProcessW failed: ", 0), 0u)
            << started.error().message();
    }
}
