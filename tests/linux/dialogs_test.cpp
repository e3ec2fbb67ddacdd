// The GTK dialogs, answered with the keyboard as a user would, on a private display.
#include "dialogs.h"

#include <gtest/gtest.h>

#include <future>
#include <stop_token>
#include <thread>
#include <vector>

#include "support.h"
#include "ui_linux.h"
#include "x11_linux.h"
#include "xvfb_linux.h"

namespace {

using namespace std::chrono_literals;

}  // namespace

// One test: GTK connects to one display per process.
TEST(Dialogs, AnsweredWithTheKeyboard) {
    VirtualDisplay display;
    ScopedEnv env("DISPLAY", display.name());
    ASSERT_TRUE(uiStart());
    // The checks run beside the main loop, which this thread runs meanwhile.
    const auto checks = [&] {
        XConnection x(display.name());
        // Types `keys` into the dialog titled `title` once it shows and has settled: keys that
        // arrive while GTK is still setting the dialog up can be lost.
        const auto answer = [&](const char* title, std::initializer_list<const char*> keys) {
            Window window = 0;
            EXPECT_TRUE(eventually([&] { return (window = x.findWindow(title)) != 0; }));
            std::this_thread::sleep_for(300ms);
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
