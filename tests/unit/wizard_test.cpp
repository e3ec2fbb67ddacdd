#include "wizard.h"

#include <gtest/gtest.h>

#include <regex>

#include "fake_clock.h"
#include "fake_console.h"
#include "fixtures.h"

using namespace std::chrono_literals;

namespace {

// The transcript with every spinner run (its frames and its clean-up) as "<spinner>", since how
// many frames a spinner draws depends on thread timing.
std::string withSpinners(const FakeConsole& console) {
    static const std::regex spinner(R"((\r  [|/\\-])*\r   \r)");
    return std::regex_replace(console.transcript(), spinner, "<spinner>");
}

// The pauses other than the spinner's 150 ms steps, in order.
std::vector<std::chrono::milliseconds> pauses(const FakeClock& clock) {
    std::vector<std::chrono::milliseconds> found;
    for (const std::chrono::nanoseconds duration : clock.durations()) {
        if (duration != 150ms) {
            found.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(duration));
        }
    }
    return found;
}

const std::string banner =
    "<open>"
    "  CORVANE REMOTE AGENT\n"
    "  \n"
    "  initializing local interface.......... ok\n"
    "  checking for admin permissions......... none used, none needed\n"
    "  scanning for existing installation..... none found\n"
    "  generating device identity............. ok\n"
    "\n"
    "  Waiting for a pairing code from corvane.example...\n";

std::string box(const std::string& code) {
    std::string rule;
    for (std::size_t i = 0; i < 23 + code.size(); ++i) {
        rule += "\xe2\x94\x80";
    }
    return "\n"
           "  \xe2\x94\x8c" +
           rule +
           "\xe2\x94\x90\n"
           "  \xe2\x94\x82        PAIRING CODE: " +
           code +
           " \xe2\x94\x82\n"
           "  \xe2\x94\x94" +
           rule +
           "\xe2\x94\x98\n"
           "\n"
           "  Enter this on corvane.example -> Account -> Remote Devices.\n"
           "  Expires in 15 minutes - just relaunch the agent for a new one\n"
           "  if it lapses before you get there.\n";
}

const std::string waitingForClaim = "  Waiting for this device to be paired on the website...\n";
const std::string claimed =
    "\n"
    "  Paired. This window will close in a moment - Corvane Remote now\n"
    "  runs quietly in the system tray, same as the QELM companion.\n"
    "<close>";

std::string run(const std::vector<SignalMsg>& messages, FakeClock& clock) {
    BoundedQueue<SignalMsg> events(64);
    for (const SignalMsg& msg : messages) {
        events.put(msg);
    }
    FakeConsole console;
    runPairingWizard(events, console, clock, "corvane.example");
    return withSpinners(console);
}

}  // namespace

TEST(PairingWizard, Transcripts) {
    const SignalMsg claim{.type = "device-claimed"};
    struct Case {
        const char* name;
        std::vector<SignalMsg> messages;
        std::string transcript;
    };
    const Case cases[] = {
        {"first code",
         {{.type = "device-registered", .pairingCode = "K7P2QX9D"}, claim},
         banner + box("K7P2QX9D") + waitingForClaim + "<spinner>" + claimed},
        {"repeated code",
         {{.type = "device-registered", .pairingCode = "K7P2QX9D"},
          {.type = "device-ready", .pairingCode = "K7P2QX9D"},
          claim},
         banner + box("K7P2QX9D") + waitingForClaim + "<spinner>" + claimed},
        {"replaced code of another length",
         {{.type = "device-ready", .pairingCode = "K7P2QX9D"},
          {.type = "device-registered", .pairingCode = "AB12"},
          claim},
         banner + box("K7P2QX9D") + waitingForClaim + "<spinner>" +
             "\n  That code expired - here's a fresh one:\n" + box("AB12") + "<spinner>" + claimed},
        {"empty codes and other types dropped",
         {{.type = "device-registered"},
          {.type = "incoming-viewer", .pairingCode = "ZZZ"},
          {.type = "Device-Ready", .pairingCode = "ZZZ"},
          {.type = "device-ready", .pairingCode = "K7P2QX9D"},
          {.type = "device-ready"},
          {.type = "error", .pairingCode = "YYY"},
          claim},
         banner + box("K7P2QX9D") + waitingForClaim + "<spinner>" + claimed},
        {"claimed before any code", {claim}, banner + claimed},
    };
    for (const Case& c : cases) {
        FakeClock clock;
        EXPECT_EQ(run(c.messages, clock), c.transcript) << c.name;
    }
}

TEST(PairingWizard, PausesAreTheBannersAndTheClosingOne) {
    FakeClock clock;
    run({{.type = "device-registered", .pairingCode = "K7P2QX9D"}, {.type = "device-claimed"}},
        clock);
    const std::vector<std::chrono::milliseconds> expected{140ms, 140ms, 140ms, 140ms,
                                                          140ms, 140ms, 2000ms};
    EXPECT_EQ(pauses(clock), expected) << "every other pause must be a 150 ms spinner step";
}

TEST(PairingWizard, BoxWidthFollowsTheCodesLengthInBytes) {
    FakeConsole console;
    printPairingCode(console, "K7P2QX9D", "corvane.example");
    const std::string text = withSpinners(console);
    // 31 horizontal pieces for an eight-character code.
    std::string rule;
    for (int i = 0; i < 31; ++i) {
        rule += "\xe2\x94\x80";
    }
    EXPECT_NE(text.find("  \xe2\x94\x8c" + rule + "\xe2\x94\x90\n"), std::string::npos);
}

namespace {

const std::string unreachable = "  Cannot reach corvane.example yet: ";

// Whether the console comes to show exactly `text` (the notice writes from its own thread).
bool shows(const FakeConsole& console, const std::string& text) {
    return eventually([&] { return console.transcript() == text; }, 5s);
}

}  // namespace

TEST(UnreachableNotice, ShowsTheLatestReasonOnceTheGraceIsOverAndRewritesItInPlace) {
    const std::string longReason = "dial localhost:47830: the TLS handshake failed";
    const std::string shortReason = "timed out";
    FakeClock clock;
    FakeConsole console;
    UnreachableNotice notice(console, clock, "corvane.example");
    notice.dialFailed("dial localhost:47830: connection refused");
    notice.dialFailed(longReason);
    notice.start();
    const std::string first = "<open>" + unreachable + longReason + ". Retrying...";
    ASSERT_TRUE(shows(console, first)) << console.transcript();

    // The same reason again writes nothing; a shorter one blanks the rest of the old line.
    notice.dialFailed(longReason);
    notice.dialFailed(shortReason);
    const std::string second = first + "\r" + unreachable + shortReason + ". Retrying..." +
                               std::string(longReason.size() - shortReason.size(), ' ');
    ASSERT_TRUE(shows(console, second)) << console.transcript();
    EXPECT_EQ(clock.durations(), std::vector<std::chrono::nanoseconds>{10s});

    // The website answers: the wizard goes on below the line, in the same console.
    notice.reached();
    notice.dialFailed("refused again");
    EXPECT_TRUE(notice.handOver());
    EXPECT_FALSE(notice.handOver()) << "a later wizard must open a console of its own";
    BoundedQueue<SignalMsg> events(8);
    events.put({.type = "device-registered", .pairingCode = "K7P2QX9D"});
    events.put({.type = "device-claimed"});
    runPairingWizard(events, console, clock, "corvane.example", /*alreadyOpen=*/true);
    EXPECT_EQ(withSpinners(console), second + "\n\n" + banner.substr(std::string("<open>").size()) +
                                         box("K7P2QX9D") + waitingForClaim + "<spinner>" + claimed);
}

TEST(UnreachableNotice, StillDiallingAfterTheGraceSaysSo) {
    FakeClock clock;
    FakeConsole console;
    UnreachableNotice notice(console, clock, "corvane.example");
    notice.start();
    EXPECT_TRUE(shows(console, "<open>" + unreachable + "no answer yet. Retrying..."))
        << console.transcript();
    notice.dialFailed("connection refused");
    EXPECT_TRUE(shows(console, "<open>" + unreachable + "no answer yet. Retrying...\r" +
                                   unreachable + "connection refused. Retrying..."))
        << console.transcript();
    EXPECT_TRUE(notice.handOver());
}

TEST(UnreachableNotice, AWebsiteThatAnswersWithinTheGraceShowsNothing) {
    FakeClock clock(FakeClock::Sleeps::untilStepped);
    FakeConsole console;
    UnreachableNotice notice(console, clock, "corvane.example");
    notice.start();
    notice.dialFailed("connection refused");
    ASSERT_TRUE(eventually([&] { return clock.durations().size() == 1; }, 5s));
    notice.reached();
    EXPECT_FALSE(notice.handOver());
    EXPECT_EQ(console.transcript(), "");
    EXPECT_EQ(clock.durations(), std::vector<std::chrono::nanoseconds>{10s});
}

TEST(UnreachableNotice, AnEarlyHandOverEndsTheWaitWithoutAConsole) {
    FakeClock clock(FakeClock::Sleeps::untilStepped);
    FakeConsole console;
    UnreachableNotice notice(console, clock, "corvane.example");
    notice.start();
    notice.dialFailed("connection refused");
    // A wizard can start before the connect hook has run: the wait must still end.
    EXPECT_FALSE(notice.handOver());
    EXPECT_EQ(console.transcript(), "");
}
