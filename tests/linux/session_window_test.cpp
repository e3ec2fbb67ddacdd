// The GTK session window on a private display, looked at and clicked as the person at the PC
// and their window manager would.
#include "session_window.h"

// Xlib first: x11_linux.h takes away the macros of its that clash with the test headers.
#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include "x11_linux.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support.h"
#include "ui_linux.h"
#include "xvfb_linux.h"

namespace {

using namespace std::chrono_literals;

const std::string title(sessionWindowTitle);

// The atoms of a window's property of type ATOM, by name.
std::vector<std::string> atomNames(Display* display, Window window, const char* property) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    std::vector<std::string> names;
    if (XGetWindowProperty(display, window, XInternAtom(display, property, False), 0, 64, False,
                           XA_ATOM, &type, &format, &count, &after, &data) == Success &&
        data != nullptr) {
        const auto* atoms = reinterpret_cast<const Atom*>(data);
        for (unsigned long i = 0; i < count; ++i) {
            char* name = XGetAtomName(display, atoms[i]);
            names.emplace_back(name);
            XFree(name);
        }
    }
    if (data != nullptr) {
        XFree(data);
    }
    return names;
}

bool has(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

Window focusOf(Display* display) {
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(display, &focus, &revert);
    return focus;
}

int windowsTitled(const XConnection& x, const std::string& wanted) {
    int n = 0;
    for (const auto& [window, name] : x.titledWindows()) {
        n += name == wanted ? 1 : 0;
    }
    return n;
}

}  // namespace

// One test: GTK connects to one display per process.
TEST(SessionWindow, ShowsAboveInTheCornerWithoutTheFocusAndEndsOnClick) {
    constexpr int screenWidth = 1280;
    constexpr int screenHeight = 720;
    VirtualDisplay display(screenWidth, screenHeight);
    ScopedEnv env("DISPLAY", display.name());
    ASSERT_TRUE(uiStart());
    // The checks run beside the main loop, which this thread runs meanwhile.
    const auto checks = [&] {
        XConnection x(display.name());
        // The window the viewer types into: it must keep the focus.
        const Window typing = mapFocusedWindow(x.get(), 200, 100, KeyPressMask);
        std::atomic<int> ends{0};
        std::unique_ptr<SessionWindow> window = newSessionWindow();
        window->show("Your screen is being viewed and controlled from site.example",
                     [&] { ++ends; });

        Window shown = 0;
        EXPECT_TRUE(eventually([&] { return (shown = x.findWindow(title)) != 0; }));
        if (shown == 0) {
            return;
        }
        // What a window manager reads to keep it above, out of the taskbar and unfocused.
        EXPECT_TRUE(has(atomNames(x.get(), shown, "_NET_WM_STATE"), "_NET_WM_STATE_ABOVE"));
        EXPECT_TRUE(has(atomNames(x.get(), shown, "_NET_WM_STATE"), "_NET_WM_STATE_SKIP_TASKBAR"));
        EXPECT_EQ(atomNames(x.get(), shown, "_NET_WM_WINDOW_TYPE"),
                  std::vector<std::string>{"_NET_WM_WINDOW_TYPE_NOTIFICATION"});
        XWMHints* hints = XGetWMHints(x.get(), shown);
        ASSERT_NE(hints, nullptr);
        EXPECT_TRUE((hints->flags & InputHint) != 0 && hints->input == False)
            << "the window manager may give it the focus";
        XFree(hints);

        // A strip in the bottom-right corner, clear of the very corner.
        std::array<int, 4> at{};
        ASSERT_TRUE(eventually([&] {
            const auto g = x.geometryOf(shown);
            return g && (at = *g)[0] > 0;
        }));
        const auto [left, top, width, height] = at;
        EXPECT_EQ(left + width, screenWidth - 16)
            << left << "," << top << " " << width << "x" << height;
        EXPECT_EQ(top + height, screenHeight - 16);
        EXPECT_LT(width, screenWidth / 2);
        EXPECT_LT(height, 60);

        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(focusOf(x.get()), typing) << "showing took the focus";

        // End session sits at the right end of the strip.
        x.clickAt(left + width - 30, top + height / 2);
        EXPECT_TRUE(eventually([&] { return ends == 1; }));
        EXPECT_EQ(focusOf(x.get()), typing) << "the click took the focus";

        // A second show changes the one window, it does not add another.
        window->show("changed", [&] { ends += 10; });
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(windowsTitled(x, title), 1);
        x.clickAt(left + width - 30, top + height / 2);
        EXPECT_TRUE(eventually([&] { return ends == 11; })) << "the new action runs";

        window->hide();
        EXPECT_TRUE(eventually([&] { return x.findWindow(title) == 0; }));
        window->hide();  // nothing shown: nothing happens

        // It comes again for the next session, and goes with the facility.
        window->show("again", [&] { ++ends; });
        EXPECT_TRUE(eventually([&] { return x.findWindow(title) != 0; }));
        window.reset();
        EXPECT_TRUE(eventually([&] { return x.findWindow(title) == 0; }));
        EXPECT_EQ(ends, 11);
    };
    uiRun([&] {
        checks();
        return 0;
    });
}
