// What only XTEST does: every button comes after a move of its own, the wheel is buttons 4 and
// 5, turned in whole notches, and keys are the Linux input layer's. The rest of the injector's
// behaviour is the contract both OSes keep (tests/contract/inject_contract.cpp).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fixtures.h"
#include "inject.h"
#include "inject_contract.h"
#include "input.h"
#include "xvfb_linux.h"

#include <linux/input-event-codes.h>

// Last: Xlib's macros, which x11_linux.h takes away again.
#include "x11_linux.h"

using namespace std::chrono_literals;

namespace {

class XTestInjection : public InjectionTest {
protected:
    // A move to the far corner and its line: every earlier event has arrived with it.
    std::vector<std::string> readAllSent() {
        nearCorner_ = !nearCorner_;  // a line no earlier move can have produced
        send(nearCorner_ ? R"({"type":"mousemove","x":1,"y":1})"
                         : R"({"type":"mousemove","x":0.999,"y":1})");
        std::vector<std::string> lines =
            readUntilLine(nearCorner_ ? "move 1279 719" : "move 1278 719");
        lines.pop_back();
        return lines;
    }

    bool nearCorner_ = false;
};

}  // namespace

TEST_F(XTestInjection, EveryButtonComesAfterAMoveOfItsOwn) {
    send(R"({"type":"mousedown","x":0.5,"y":0.25,"button":0})");
    send(R"({"type":"mouseup","x":0.5,"y":0.25,"button":0})");
    send(R"({"type":"mousedown","x":0.25,"y":0.25,"button":1})");
    send(R"({"type":"mouseup","x":0.25,"y":0.25,"button":1})");
    send(R"({"type":"mousedown","x":0.25,"y":0.5,"button":2})");
    send(R"({"type":"mousedown","x":0.25,"y":0.5,"button":3})");  // back: moves only
    send(R"({"type":"mouseup","x":0.75,"y":0.5,"button":2})");
    // Even onto the same pixel: a move is a request of its own before each button. The back
    // button's move may merge into the release's when both wait for the injector.
    std::vector<std::string> sent = readAllSent();
    if (sent.size() > 11 && sent[10] == "move 320 360" && sent[11] == "move 960 360") {
        sent.erase(sent.begin() + 10);
    }
    EXPECT_EQ(sent, (std::vector<std::string>{
                        "move 640 180",
                        "left-down 640 180",
                        "move 640 180",
                        "left-up 640 180",
                        "move 320 180",
                        "middle-down 320 180",
                        "move 320 180",
                        "middle-up 320 180",
                        "move 320 360",
                        "right-down 320 360",
                        "move 960 360",
                        "right-up 960 360",
                    }));
}

TEST_F(XTestInjection, WheelTurnsWholeNotchesAndKeepsTheRest) {
    send(R"({"type":"wheel","deltaY":100})");   // -100: not yet a notch
    send(R"({"type":"wheel","deltaY":100})");   // -200: one notch down, -80 left
    send(R"({"type":"wheel","deltaY":-360})");  // +280: two notches up, 40 left
    send(R"({"type":"wheel","deltaY":-80})");   // +120: one more up
    send(R"({"type":"wheel","deltaX":500})");   // horizontal: nothing
    EXPECT_EQ(readAllSent(),
              (std::vector<std::string>{"press 5", "release 5", "press 4", "release 4", "press 4",
                                        "release 4", "press 4", "release 4"}));

    // An absurd amount turns the wheel a bounded number of notches.
    send(R"({"type":"wheel","deltaY":1e12})");
    const std::vector<std::string> lines = readAllSent();
    EXPECT_EQ(lines.size(), 200u);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "press 5"), 100);
}

// The table's Linux numbers are the kernel's, by name: the first keyboard's keys, numbered as
// set 1 numbers them, and the later ones, whose numbers the kernel chose.
TEST(XTestInjector, KeysAreTheLinuxInputLayersKeys) {
    const std::pair<const char*, int> keys[] = {
        {"Escape", KEY_ESC},
        {"KeyA", KEY_A},
        {"KeyY", KEY_Y},
        {"KeyZ", KEY_Z},
        {"Digit0", KEY_0},
        {"Backquote", KEY_GRAVE},
        {"Backslash", KEY_BACKSLASH},
        {"NumpadMultiply", KEY_KPASTERISK},
        {"NumpadDecimal", KEY_KPDOT},
        {"IntlBackslash", KEY_102ND},
        {"IntlRo", KEY_RO},
        {"IntlYen", KEY_YEN},
        {"F11", KEY_F11},
        {"F12", KEY_F12},
        {"F13", KEY_F13},
        {"F18", KEY_F18},
        {"F24", KEY_F24},
        {"ControlRight", KEY_RIGHTCTRL},
        {"AltRight", KEY_RIGHTALT},
        {"MetaLeft", KEY_LEFTMETA},
        {"MetaRight", KEY_RIGHTMETA},
        {"ContextMenu", KEY_COMPOSE},
        {"PrintScreen", KEY_SYSRQ},
        {"ScrollLock", KEY_SCROLLLOCK},
        {"Pause", KEY_PAUSE},
        {"NumLock", KEY_NUMLOCK},
        {"NumpadEnter", KEY_KPENTER},
        {"NumpadDivide", KEY_KPSLASH},
        {"Insert", KEY_INSERT},
        {"Delete", KEY_DELETE},
        {"Home", KEY_HOME},
        {"End", KEY_END},
        {"PageUp", KEY_PAGEUP},
        {"PageDown", KEY_PAGEDOWN},
        {"ArrowUp", KEY_UP},
        {"ArrowDown", KEY_DOWN},
        {"ArrowLeft", KEY_LEFT},
        {"ArrowRight", KEY_RIGHT},
    };
    for (const auto& [code, evdev] : keys) {
        const PhysicalKey* key = keyForCode(code);
        ASSERT_NE(key, nullptr) << code;
        EXPECT_EQ(key->evdev, evdev) << code;
    }
}

TEST(XTestInjector, NeedsAnXDisplay) {
    ScopedEnv display("DISPLAY", ":9999");
    Result<std::unique_ptr<InputInjector>> injector = newInputInjector();
    ASSERT_FALSE(injector);
    EXPECT_EQ(injector.error().message(), "could not open the X display \":9999\"");
}

// The viewer's coordinates are fractions of the whole root, whose size a new resolution
// changes during a session: clicks land on the pixel the picture shows there, the odd column
// and row that the frames leave out included.
TEST(XTestInjector, FollowsTheScreensSize) {
    VirtualDisplay xvfb(1280, 720);
    ScopedEnv env("DISPLAY", xvfb.name());
    XConnection target(xvfb.name());
    mapFocusedWindow(target.get(), 1280, 720, ButtonPressMask);
    Result<std::unique_ptr<InputInjector>> injector = newInputInjector();
    ASSERT_TRUE(injector) << injector.error().message();

    struct Click {
        std::int32_t x, y;  // 0 ... 65535
        int pixelX, pixelY;
    };
    struct Size {
        int width, height;
        std::vector<Click> clicks;
    };
    const Size sizes[] = {
        {1001, 601, {{0, 0, 0, 0}, {65535, 65535, 1000, 600}, {32768, 16384, 500, 150}}},
        {1280, 720, {{65535, 65535, 1279, 719}, {32768, 16384, 640, 180}}},
    };
    for (const Size& size : sizes) {
        SCOPED_TRACE(testing::Message() << size.width << "x" << size.height);
        // The server has sent the injector its notice before it answers the resizing client.
        xvfb.resize(size.width, size.height);
        for (const Click& click : size.clicks) {
            (*injector)->sendMouseInput(mouseEventMove | mouseEventAbsolute | mouseEventLeftDown,
                                        click.x, click.y, 0);
            (*injector)->sendMouseInput(mouseEventLeftUp, 0, 0, 0);
            XEvent event;
            bool pressed = false;
            const auto deadline = std::chrono::steady_clock::now() + 10s;
            while (!pressed && nextEventBefore(target.get(), event, deadline)) {
                pressed = event.type == ButtonPress;
            }
            ASSERT_TRUE(pressed) << "no click arrived";
            EXPECT_EQ(std::pair(event.xbutton.x_root, event.xbutton.y_root),
                      std::pair(click.pixelX, click.pixelY))
                << "at " << click.x << "," << click.y;
        }
    }
}
