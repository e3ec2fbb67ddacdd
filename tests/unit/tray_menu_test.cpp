/*
 * Drives the menu that onTrayReady builds, together with a real SessionManager and fakes for the
 * tray, the dialogs, the session window, the clock and the peer connections. The fakes write what
 * happens to them into journals as text lines, and the tests compare those lines in exact order.
 * Clicks and session changes are handled on other threads, so a test first waits, with eventually
 * or sm.flush(), and only then takes the journal, which also empties it for the next step.
 */
#include "tray_menu.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include "config.h"
#include "fake_clock.h"
#include "fake_dialogs.h"
#include "fake_rtc.h"
#include "fake_session_window.h"
#include "fake_tray.h"
#include "journal.h"
#include "log_capture.h"
#include "recording_outbox.h"
#include "tray_click.h"

namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

const std::string manageTitle = std::string("Manage this device on ") + config::websiteName;
// The lines that the dialogs fake journals for the question and for the closing box, compared as a
// whole.
const std::string forgetQuestion = "ask Corvane Remote";
const std::string doneBox =
    "info box Corvane Remote: Done. Quit and relaunch Corvane Remote to pair it again.";

// Offers no track and records only its close, so that a test sees where the end of the video falls
// among the menu changes.
class JournalledVideo final : public VideoSource {
public:
    explicit JournalledVideo(Journal& journal) : journal_(journal) {}
    std::shared_ptr<SampleTrack> track() const override { return nullptr; }
    void close() override { journal_.add("video close"); }

private:
    // The journal has to outlive the video; the fixture declares it before the session manager for
    // that reason.
    Journal& journal_;
};

// One journal for the tray, the dialogs, the video and the menu's outside actions, so that a
// test sees their order; the peer connections keep theirs apart.
class TrayMenuTest : public ::testing::Test {
protected:
    // Called by each test rather than by a constructor, so that a test can choose the log path and
    // see the lines written while the menu is built.
    void build(std::string logPath = "/home/u/agent.log") {
        auto ownWindow = std::make_unique<FakeSessionWindow>(windowJournal);
        // Taken before ownership moves to the menu. It dangles once the menu is reset, so after
        // that a test may only look at windowJournal.
        window = ownWindow.get();
        menu = onTrayReady(
            tray, sm, logPath,
            TrayMenuDeps{
                .dialogs = dialogs,
                .openWithOS =
                    [this](std::string_view target) { journal.add("open " + std::string(target)); },
                .clearDeviceIdentity = [this]() -> Result<void> {
                    // Journalled before the failure is returned, so that a test sees the call and
                    // its place in the order.
                    journal.add("clear identity");
                    return fail("the file is locked");
                },
                .icon = icon,
                .sessionWindow = std::move(ownWindow),
            });
    }

    // A session as if the user had allowed a viewer, the journal cleared after it.
    void startSession() {
        sm.start();
        // The session's changes are made on its own thread; without the flush the tray might still
        // show the old status line.
        sm.flush();
        // A failed ASSERT leaves only this helper, not the test that called it.
        ASSERT_EQ(tray.menu()[0], "(off) Connected - being viewed/controlled");
        // Only this journal is emptied. The window's own still holds its show line, which the
        // tests of the window take themselves.
        journal.take();
    }

    // Looks without emptying the journal, so it can be polled inside eventually and a later take
    // still sees every line.
    bool journalHas(const std::string& line) {
        const Lines lines = journal.entries();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    // Declared first and so destroyed last: messages logged while the other members go away are
    // still captured.
    LogCapture logs;
    Journal journal;
    Journal rtcJournal;
    FakeRtc rtc{rtcJournal};
    FakeDialogs dialogs{journal};
    FakeTray tray{journal};
    Journal sent;
    RecordingOutbox outbox{sent};
    // The session window's own, so that the tests of the menu alone see the menu alone.
    Journal windowJournal;
    FakeSessionWindow* window = nullptr;               // owned by the menu
    FakeClock clock{FakeClock::Sleeps::untilStepped};  // no consent question times out
    // The size is what the tray fake journals, hence "tray icon 1234" in the test of the build.
    const std::vector<std::uint8_t> icon = std::vector<std::uint8_t>(1234, 7);
    // Declared after the fakes, so it is destroyed before them; its startVideo callback writes to
    // the journal.
    SessionManager sm{SessionDeps{
        .outbox = outbox,
        .rtc = rtc,
        .dialogs = dialogs,
        .clock = clock,
        .startVideo = [this]() -> Result<std::unique_ptr<VideoSource>> {
            return std::make_unique<JournalledVideo>(journal);
        },
        .newInjector = []() -> Result<std::unique_ptr<InputInjector>> {
            return fail("no input in this test");
        },
        .config = {},
    }};
    // Last, so it goes first: it joins its threads while the fakes still exist.
    std::unique_ptr<TrayMenu> menu;
};

}  // namespace

TEST_F(TrayMenuTest, BuildsTheMenuInOrder) {
    build();
    // An added item is journalled as its title, a bar and its tooltip, which is empty for the
    // status line and the manage item.
    EXPECT_EQ(journal.take(),
              (Lines{
                  "tray icon 1234",
                  "tray tooltip Corvane Remote - only active while you approve a connection",
                  "tray add Waiting for a connection | ",
                  "Waiting for a connection: disabled",
                  "tray separator",
                  "tray add " + manageTitle + " | ",
                  "tray add End active session | Immediately disconnect any active viewer",
                  "End active session: disabled",
                  "tray add View log | See exactly what this has done",
                  "tray add Forget this device... | Un-pair and require a fresh pairing code next "
                  "launch",
                  "tray separator",
                  "tray add Quit | Stop Corvane Remote completely - ends any active session "
                  "immediately",
              }));
    // Separators take a place in this list too, which gives the positions other tests use: 0 is
    // the status line, 3 is End active session and 4 is View log.
    EXPECT_EQ(tray.menu(), (Lines{"(off) Waiting for a connection", "---", manageTitle,
                                  "(off) End active session", "View log", "Forget this device...",
                                  "---", "Quit"}));
}

TEST_F(TrayMenuTest, ItemsDoTheirActionOnEveryClick) {
    build();
    journal.take();
    struct Case {
        std::string item;
        std::string action;
    };
    for (const Case& c : {Case{manageTitle, std::string("open ") + config::manageDevicesURL},
                          Case{"View log", "open /home/u/agent.log"}}) {
        // The second click shows that the item goes back to waiting after its action instead of
        // working only once.
        for (int click = 1; click <= 2; ++click) {
            // A click that finds nobody waiting is discarded, so the test has to click once the
            // item's thread is ready for it.
            ASSERT_TRUE(tray.item(c.item).clickWhenWaiting()) << c.item;
            ASSERT_TRUE(eventually([&] { return journal.entries().size() == 1; })) << c.item;
            EXPECT_EQ(journal.take(), Lines{c.action}) << c.item << ", click " << click;
        }
    }
}

TEST_F(TrayMenuTest, StatusLineAndEndSessionFollowTheSession) {
    build();
    journal.take();
    sm.start();
    sm.flush();
    // The journal goes on naming an item by the title it was added with, even after the title has
    // changed.
    EXPECT_EQ(journal.take(), (Lines{"Waiting for a connection: title Connected - being "
                                     "viewed/controlled",
                                     "End active session: enabled"}));
    EXPECT_EQ(tray.menu()[0], "(off) Connected - being viewed/controlled");
    EXPECT_EQ(tray.menu()[3], "End active session");

    // The user ends it from the menu.
    ASSERT_TRUE(tray.item("End active session").clickWhenWaiting());
    // Three lines are expected, so waiting for the third means the whole end has been handled
    // before the journal is taken.
    ASSERT_TRUE(eventually([&] { return journal.entries().size() == 3; }));
    EXPECT_EQ(journal.take(),
              (Lines{"video close", "Waiting for a connection: title Waiting for a connection",
                     "End active session: disabled"}));
    EXPECT_EQ(tray.menu()[0], "(off) Waiting for a connection");
    EXPECT_EQ(tray.menu()[3], "(off) End active session");
    // The viewer hears who ended it, instead of a frozen picture and a lost connection.
    EXPECT_EQ(outbox.endReasons(), Lines{std::string(endedAtThePC)});
}

TEST_F(TrayMenuTest, ViewLogWithoutALogFileStaysDisabled) {
    build("");
    EXPECT_TRUE(journalHas("View log: disabled"));
    // A whole session runs here because its start and end change the menu, and neither may enable
    // View log on the way.
    sm.start();
    sm.end();
    sm.flush();
    EXPECT_EQ(tray.menu()[4], "(off) View log");
    // Nothing has taken the journal since the build, so this covers every change made to the item
    // up to now.
    EXPECT_FALSE(journalHas("View log: enabled"));
}

TEST_F(TrayMenuTest, ForgetAnsweredNoChangesNothing) {
    build();
    startSession();
    FakeTrayItem& forget = tray.item("Forget this device...");
    ASSERT_TRUE(forget.clickWhenWaiting());
    dialogs.answer(false);
    // A second question means the first answer has been handled.
    ASSERT_TRUE(eventually([&] { return forget.click(); }));
    ASSERT_TRUE(eventually([&] { return journal.entries().size() == 2; }));
    // Answers the second question as well, or its thread would still be in the dialog when the
    // reset below joins it.
    dialogs.answer(false);
    menu.reset();  // joins the item threads, so nothing more can follow
    // No "video close" and no new title stand between the questions, so the session went on. The
    // last line comes from the menu being destroyed.
    EXPECT_EQ(journal.take(), (Lines{forgetQuestion, forgetQuestion, "tray quit"}));
    EXPECT_EQ(tray.menu()[0], "(off) Connected - being viewed/controlled");
}

TEST_F(TrayMenuTest, ForgetAnsweredYesEndsTheSessionThenClearsTheIdentity) {
    build();
    startSession();
    ASSERT_TRUE(tray.item("Forget this device...").clickWhenWaiting());
    dialogs.answer(true);
    // The box is the last step, so once it is there the lines before it are complete. Their order
    // matters: the session has fully ended before the identity is cleared.
    ASSERT_TRUE(eventually([&] { return journalHas(doneBox); }));
    // The identity store's failure changes nothing: the box is shown all the same.
    EXPECT_EQ(journal.take(), (Lines{forgetQuestion, "video close",
                                     "Waiting for a connection: title Waiting for a connection",
                                     "End active session: disabled", "clear identity", doneBox}));
    EXPECT_EQ(outbox.endReasons(), Lines{std::string(endedAtThePC)});
}

TEST_F(TrayMenuTest, ClickOnForgetWhileItsBoxIsOpenIsDiscarded) {
    build();
    journal.take();
    FakeTrayItem& forget = tray.item("Forget this device...");
    ASSERT_TRUE(forget.clickWhenWaiting());
    // Once the question is journalled, the item's thread is busy with the dialog and no longer
    // waiting for a click.
    ASSERT_TRUE(eventually([&] { return journalHas(forgetQuestion); }));
    EXPECT_FALSE(forget.click());
    dialogs.answer(true);
    ASSERT_TRUE(eventually([&] { return journalHas(doneBox); }));
    // Nothing was queued: no second question follows the first.
    menu.reset();
    // No session was started here, so the answer yes leads straight to clearing the identity, with
    // no video to close.
    EXPECT_EQ(journal.take(), (Lines{forgetQuestion, "clear identity", doneBox, "tray quit"}));
}

TEST_F(TrayMenuTest, QuitEndsTheSessionAndQuitsOnce) {
    build();
    startSession();
    FakeTrayItem& quit = tray.item("Quit");
    ASSERT_TRUE(quit.clickWhenWaiting());
    ASSERT_TRUE(eventually([&] { return tray.quits() == 1; }));
    // The status line is back before the icon goes.
    EXPECT_EQ(journal.take(),
              (Lines{"video close", "Waiting for a connection: title Waiting for a connection",
                     "End active session: disabled", "tray quit"}));
    EXPECT_EQ(outbox.endReasons(), Lines{std::string(endedAtThePC)});
    EXPECT_FALSE(quit.click());
    // Gives a wrongly handled second click time to show up as another quit or another log line.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(tray.quits(), 1);
    const Lines logged = logs.messages();
    EXPECT_EQ(std::count(logged.begin(), logged.end(), "quit requested from tray menu"), 1);
    // Every other item's thread has stopped waiting as well.
    EXPECT_FALSE(tray.item("View log").clickWhenWaiting(100ms));
}

// The line the session window fake journals when it is shown, including the text the user reads.
const std::string windowShown =
    std::string("window show Your screen is being viewed and controlled from ") +
    config::websiteName;

TEST_F(TrayMenuTest, SessionWindowShowsForEachSessionAndGoesWithIt) {
    build();
    EXPECT_EQ(windowJournal.take(), Lines{}) << "no session, no window";
    struct Case {
        std::string end;
        std::function<void()> ending;
    };
    // Three ways to end a session, each of which has to hide the window. They run against the same
    // menu, so the window also has to come back for the next session.
    const Case cases[] = {
        {"the website ends it", [this] { sm.end(); }},
        {"the viewer goes", [this] { sm.onViewerGone(); }},
        {"the tray's End session",
         [this] { ASSERT_TRUE(tray.item("End active session").clickWhenWaiting()); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.end);
        sm.start();
        sm.flush();
        EXPECT_EQ(windowJournal.take(), Lines{windowShown});
        c.ending();
        // The tray click is handled on the item's thread, so a flush alone could return before the
        // end had even been asked for.
        ASSERT_TRUE(eventually([&] { return !windowJournal.entries().empty(); }));
        // Lets the rest of the ending finish, so that a surplus line is caught here and the next
        // case starts from an idle session.
        sm.flush();
        EXPECT_EQ(windowJournal.take(), Lines{"window hide"});
    }
}

TEST_F(TrayMenuTest, EndSessionOnTheWindowEndsItAndTellsTheViewer) {
    build();
    startSession();
    // Drops the show line, so that only what follows the click remains.
    windowJournal.take();
    ASSERT_TRUE(window->clickEnd());
    sm.flush();  // the click hands the end to the session thread
    EXPECT_EQ(journal.take(),
              (Lines{"video close", "Waiting for a connection: title Waiting for a connection",
                     "End active session: disabled"}));
    EXPECT_EQ(windowJournal.take(), Lines{"window hide"});
    EXPECT_EQ(outbox.endReasons(), Lines{std::string(endedAtThePC)});
    // A second click (one already on its way as the window went) has no session to end.
    EXPECT_FALSE(window->clickEnd());
}

TEST_F(TrayMenuTest, SessionWindowGoesWithTheMenuAndIsNotToldOfLaterEnds) {
    build();
    startSession();
    windowJournal.take();
    menu.reset();
    // With the session still running the window is destroyed rather than hidden, so the line is
    // "window gone" and no hide comes before it.
    EXPECT_EQ(windowJournal.take(), Lines{"window gone"});
    // The manager outlives the menu: its later end must not reach the window that went.
    sm.end();
    // Waits until the end has been handled; otherwise the empty journal below would prove nothing.
    sm.flush();
    EXPECT_EQ(windowJournal.take(), Lines{});
}

TEST(ClickGate, AClickReachesOnlyAThreadWaitingForIt) {
    ClickGate gate;
    EXPECT_FALSE(gate.click()) << "nobody waits yet";
    auto waiter = std::async(std::launch::async, [&] { return gate.wait(); });
    // Tries again until the other thread has reached its wait, since clicks before that are
    // refused and not kept.
    ASSERT_TRUE(eventually([&] { return gate.click(); }));
    // The waiter may not have woken yet, but it will take one click only.
    EXPECT_FALSE(gate.click());
    EXPECT_TRUE(waiter.get());

    auto closing = std::async(std::launch::async, [&] { return gate.wait(); });
    // Makes it likely that the thread is already waiting when the gate closes. If it is late, its
    // wait returns false all the same, so the result does not depend on the timing.
    std::this_thread::sleep_for(20ms);
    gate.close();
    EXPECT_FALSE(closing.get());
    EXPECT_FALSE(gate.wait()) << "a closed gate waits for nothing";
    EXPECT_FALSE(gate.click());
}
