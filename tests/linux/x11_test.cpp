// The tests' own X helpers, against windows of another client that go while they are looked at.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "x11_linux.h"
#include "xvfb_linux.h"

// The e2e X client lists the windows right after answering a dialog, which closes as the
// answer arrives: Xlib's default error handler used to end it in the middle of that.
TEST(XConnection, PassesOverAWindowThatHasGone) {
    VirtualDisplay display;
    XConnection x(display.name());
    XConnection other(display.name());
    Display* d = other.get();
    const Window window = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 40, 30, 0, 0, 0);
    XStoreName(d, window, "Closing dialog");
    XMapWindow(d, window);
    XSync(d, False);
    EXPECT_EQ(x.titleOf(window), std::optional<std::string>("Closing dialog"));
    EXPECT_EQ(x.findWindow("Closing dialog"), window);

    XDestroyWindow(d, window);
    XSync(d, False);
    EXPECT_EQ(x.titleOf(window), std::nullopt);
    x.typeInto(window, {"Tab", "Return"});
    EXPECT_EQ(x.findWindow("Closing dialog"), 0u);
    EXPECT_TRUE(x.titledWindows().empty());
}
