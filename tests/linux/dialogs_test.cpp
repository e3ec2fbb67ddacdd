// The GTK dialogs, answered with the keyboard as a user would, on a private display.
#include "dialogs.h"

#include <gtest/gtest.h>

#include <future>
#include <initializer_list>
#include <iterator>
#include <stop_token>
#include <thread>
#include <vector>

#include "support.h"
#include "ui_linux.h"
#include "x11_linux.h"
#include "xvfb_linux.h"

namespace {

using namespace std::chrono_literals;

// The top-level window that holds the keyboard focus, or 0.
Window focusedToplevel(const XConnection& x) {
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(x.get(), &focus, &revert);
    const Window root = DefaultRootWindow(x.get());
    while (focus != 0 && focus != root && focus != PointerRoot) {
        Window rootOut = 0;
        Window parent = 0;
        Window* children = nullptr;
        unsigned count = 0;
        if (XQueryTree(x.get(), focus, &rootOut, &parent, &children, &count) == 0) {
            return 0;
        }
        if (children != nullptr) {
            XFree(children);
        }
        if (parent == root) {
            return focus;
        }
        focus = parent;
    }
    return 0;
}

}  // namespace

// One test: GTK connects to one display per process.
TEST(Dialogs, AnsweredWithTheKeyboard) {
    VirtualDisplay display;
    ScopedEnv env("DISPLAY", display.name());
    ASSERT_TRUE(uiStart());
    // The checks run beside the main loop, which this thread runs meanwhile.
    const auto checks = [&] {
        XConnection x(display.name());
        // Types `keys` into the dialog titled `title` once it shows and has settled: a question
        // takes no keys for its first 750 ms.
        const auto answer = [&](const char* title, std::initializer_list<const char*> keys) {
            Window window = 0;
            EXPECT_TRUE(eventually([&] { return (window = x.findWindow(title)) != 0; }));
            std::this_thread::sleep_for(1s);
            x.typeInto(window, keys);
        };
        // Whatever a failed check leaves open is dismissed, so that no future's destructor
        // waits for an answer forever.
        struct Dismiss {
            XConnection& x;
            std::vector<const char*> titles;
            ~Dismiss() {
                for (int round = 0; round < 20; ++round) {
                    bool open = false;
                    for (const char* title : titles) {
                        if (Window w = x.findWindow(title)) {
                            open = true;
                            x.typeInto(w, {"Escape"});
                        }
                    }
                    if (!open) {
                        return;
                    }
                    std::this_thread::sleep_for(250ms);
                }
            }
        };

        {
            SCOPED_TRACE("Enter picks No, the default");
            auto asked = std::async(std::launch::async,
                                    [] { return systemDialogs().askYesNo("Consent?", "Allow?"); });
            Dismiss dismiss{x, {"Consent?"}};
            answer("Consent?", {"Return"});
            ASSERT_EQ(asked.wait_for(10s), std::future_status::ready);
            EXPECT_FALSE(asked.get());
        }
        {
            SCOPED_TRACE("it comes up with the keyboard focus, taken from the window that had it");
            const Window other = mapFocusedWindow(x.get(), 50, 50, KeyPressMask);
            auto asked = std::async(std::launch::async,
                                    [] { return systemDialogs().askYesNo("Focus?", "Allow?"); });
            Dismiss dismiss{x, {"Focus?"}};
            Window window = 0;
            ASSERT_TRUE(eventually([&] { return (window = x.findWindow("Focus?")) != 0; }));
            EXPECT_TRUE(eventually([&] { return focusedToplevel(x) == window; }, 2s));
            answer("Focus?", {"Escape"});
            ASSERT_EQ(asked.wait_for(10s), std::future_status::ready);
            EXPECT_FALSE(asked.get());
            XDestroyWindow(x.get(), other);
            XSync(x.get(), False);
        }
        {
            SCOPED_TRACE("keys in the first 750 ms answer nothing, not even No");
            for (const char* key : {"y", "n", "Return", "space", "Escape", "Alt_L+y"}) {
                SCOPED_TRACE(key);
                auto asked = std::async(std::launch::async, [] {
                    return systemDialogs().askYesNo("Early keys?", "Allow?");
                });
                Dismiss dismiss{x, {"Early keys?"}};
                Window window = 0;
                ASSERT_TRUE(
                    eventually([&] { return (window = x.findWindow("Early keys?")) != 0; }, 15s));
                // Not at once: GTK can lose a key typed before the dialog is fully up, which
                // would make the check pass for the wrong reason.
                std::this_thread::sleep_for(150ms);
                x.typeInto(window, {key});
                EXPECT_EQ(asked.wait_for(500ms), std::future_status::timeout);
                // Settled now: a deliberate Yes shows the early key answered nothing.
                answer("Early keys?", {"Alt_L+y"});
                ASSERT_EQ(asked.wait_for(10s), std::future_status::ready);
                EXPECT_TRUE(asked.get());
            }
        }
        {
            SCOPED_TRACE(
                "once settled, letters answer only with Alt; Enter, Space, Escape mean No");
            struct Case {
                std::initializer_list<const char*> keys;
                bool yes;
            };
            const Case cases[] = {
                {{"y", "Shift_L+y", "Alt_L+y"}, true},
                {{"n", "Alt_L+n"}, false},
                {{"y", "Return"}, false},
                {{"space"}, false},
                {{"Escape"}, false},
            };
            for (const Case& c : cases) {
                SCOPED_TRACE(*std::prev(c.keys.end()));
                auto asked = std::async(std::launch::async, [] {
                    return systemDialogs().askYesNo("Consent?", "Allow?");
                });
                Dismiss dismiss{x, {"Consent?"}};
                answer("Consent?", {});
                for (const char* key : c.keys) {
                    // Only the last key answers.
                    EXPECT_EQ(asked.wait_for(200ms), std::future_status::timeout) << key;
                    x.typeInto(x.findWindow("Consent?"), {key});
                }
                ASSERT_EQ(asked.wait_for(10s), std::future_status::ready);
                EXPECT_EQ(asked.get(), c.yes);
            }
        }
        {
            SCOPED_TRACE("Tab to Yes, then Enter");
            auto asked = std::async(std::launch::async,
                                    [] { return systemDialogs().askYesNo("Consent?", "Allow?"); });
            Dismiss dismiss{x, {"Consent?"}};
            answer("Consent?", {"Tab", "Return"});
            ASSERT_EQ(asked.wait_for(10s), std::future_status::ready);
            EXPECT_TRUE(asked.get());
        }
        {
            SCOPED_TRACE("two questions at once, each answered by itself");
            auto first = std::async(std::launch::async,
                                    [] { return systemDialogs().askYesNo("First?", "1"); });
            auto second = std::async(std::launch::async,
                                     [] { return systemDialogs().askYesNo("Second?", "2"); });
            Dismiss dismiss{x, {"First?", "Second?"}};
            answer("Second?", {"Tab", "Return"});
            ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
            EXPECT_TRUE(second.get());
            EXPECT_EQ(first.wait_for(0s), std::future_status::timeout);
            answer("First?", {"Escape"});
            ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
            EXPECT_FALSE(first.get());
        }
        {
            SCOPED_TRACE("an open question closed by the one who asked counts as No");
            std::stop_source close;
            auto asked = std::async(std::launch::async, [&] {
                return systemDialogs().askYesNo("Closed?", "Allow?", close.get_token());
            });
            Dismiss dismiss{x, {"Closed?"}};
            Window window = 0;
            ASSERT_TRUE(eventually([&] { return (window = x.findWindow("Closed?")) != 0; }));
            close.request_stop();
            ASSERT_EQ(asked.wait_for(10s), std::future_status::ready);
            EXPECT_FALSE(asked.get());
            EXPECT_TRUE(eventually([&] { return x.findWindow("Closed?") == 0; }));
        }
        {
            SCOPED_TRACE("closed before, or just as, it shows: no box is left behind");
            std::stop_source early;
            early.request_stop();
            EXPECT_FALSE(systemDialogs().askYesNo("Early?", "Allow?", early.get_token()));
            for (int round = 0; round < 5; ++round) {
                std::stop_source close;
                auto asked = std::async(std::launch::async, [&] {
                    return systemDialogs().askYesNo("Racing?", "Allow?", close.get_token());
                });
                std::this_thread::sleep_for(std::chrono::milliseconds(round * 3));
                close.request_stop();
                ASSERT_EQ(asked.wait_for(10s), std::future_status::ready);
                EXPECT_FALSE(asked.get());
            }
            std::this_thread::sleep_for(300ms);
            EXPECT_EQ(x.findWindow("Racing?"), 0u);
            EXPECT_EQ(x.findWindow("Early?"), 0u);
        }
        {
            SCOPED_TRACE("the error box returns once acknowledged");
            auto shown = std::async(std::launch::async,
                                    [] { systemDialogs().showError("Failed", "could not start"); });
            answer("Failed", {"Return"});
            EXPECT_EQ(shown.wait_for(10s), std::future_status::ready);
        }
    };
    uiRun([&] {
        checks();
        return 0;
    });
}
