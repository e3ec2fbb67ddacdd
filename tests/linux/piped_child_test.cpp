// What only the Linux piped child must see to: a write to an ended child may not raise SIGPIPE.
// The rest of the piped child's behaviour is the contract both OSes keep
// (tests/contract/piped_child_contract.cpp).
#include <signal.h>

#include <gtest/gtest.h>

#include <vector>

#include "process.h"

using namespace std::chrono_literals;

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
