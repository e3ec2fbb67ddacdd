// The GTK dialogs, answered with the keyboard as a user would, on a private display.
#include "dialogs.h"

#include <gtest/gtest.h>

#include <future>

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
        // Types `keys` into the dialog titled `title` once it shows.
        const auto answer = [&](const char* title, std::initializer_list<const char*> keys) {
            Window window = 0;
            EXPECT_TRUE(eventually([&] { return (window = x.findWindow(title)) != 0; }));
            x.typeInto(window, keys);
        };

        {
            SCOPED_TRACE("Enter picks No, the default");
            auto asked = std::async(std::launch::async,
                                    [] { return systemDialogs().askYesNo("Consent?", "Allow?"); });
            answer("Consent?", {"Return"});
            ASSERT_EQ(asked.wait_for(10s), std::future_status::ready);
            EXPECT_FALSE(asked.get());
        }
        {
            SCOPED_TRACE("Tab to Yes, then Enter");
            auto asked = std::async(std::launch::async,
                                    [] { return systemDialogs().askYesNo("Consent?", "Allow?"); });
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
            answer("Second?", {"Tab", "Return"});
            ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
            EXPECT_TRUE(second.get());
            EXPECT_EQ(first.wait_for(0s), std::future_status::timeout);
            answer("First?", {"Escape"});
            ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
            EXPECT_FALSE(first.get());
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
