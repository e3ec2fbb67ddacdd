// The injection target on Linux: an ordinary X client on a private Xvfb, a window over the whole
// screen that has the keyboard focus, which reads XTEST's input as any application would.
#include <chrono>
#include <cstdio>
#include <stdexcept>

#include "fixtures.h"
#include "inject_contract.h"
#include "xvfb_linux.h"

// Last: Xlib's macros (None, Bool, Status ...) would break the headers above; Xutil.h needs
// them, which x11_linux.h takes away.
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include "x11_linux.h"

using namespace std::chrono_literals;

namespace {

constexpr int screenWidth = 1280;
constexpr int screenHeight = 720;

class XTarget final : public InjectionTarget {
    // First: the rest of the target lives on this display.
    VirtualDisplay xvfb_{screenWidth, screenHeight};

public:
    XTarget() : env_("DISPLAY", xvfb_.name()), display_(XOpenDisplay(xvfb_.name().c_str())) {
        if (display_ == nullptr) {
            throw std::runtime_error("cannot open " + xvfb_.name());
        }
        window_ = mapFocusedWindow(display_, screenWidth, screenHeight,
                                   PointerMotionMask | ButtonPressMask | ButtonReleaseMask |
                                       KeyPressMask | KeyReleaseMask);
    }
    ~XTarget() override { XCloseDisplay(display_); }

    // What came before the last line is what the window got: one client's requests are handled
    // in order.
    std::vector<std::string> readUntil(
        const std::function<bool(const std::string&)>& last) override {
        std::vector<std::string> lines;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        for (XEvent event; nextEventBefore(display_, event, deadline);) {
            std::string line = describe(event);
            if (line.empty()) {
                continue;
            }
            lines.push_back(line);
            if (last(line)) {
                return lines;
            }
        }
        ADD_FAILURE() << "the window did not get the expected event in time";
        return lines;
    }

    std::pair<int, int> pointer() override {
        const PointerState state = queryPointer();
        return {state.x, state.y};
    }

    // The key by its keycode: what the layout makes of it is the keyboard layout tests' matter.
    std::string keyLine(const PhysicalKey& key, bool up) const override {
        return (up ? "key-release " : "key-press ") + std::to_string(key.evdev + 8);
    }

    void expectHeld(bool held) override {
        char keys[32];
        XQueryKeymap(display_, keys);
        const unsigned mask = queryPointer().mask;
        if (held) {
            const auto down = [&](KeySym keysym) {
                const KeyCode code = XKeysymToKeycode(display_, keysym);
                return (keys[code / 8] >> (code % 8) & 1) != 0;
            };
            EXPECT_TRUE(down(XK_Shift_L));
            EXPECT_TRUE(down(XK_Control_R));
            EXPECT_NE(mask & Button1Mask, 0u);
        } else {
            EXPECT_EQ(std::string(keys, sizeof keys), std::string(sizeof keys, '\0'));
            EXPECT_EQ(mask & (Button1Mask | Button2Mask | Button3Mask | ShiftMask | ControlMask),
                      0u);
        }
    }

private:
    struct PointerState {
        int x = 0;
        int y = 0;
        unsigned mask = 0;
    };

    PointerState queryPointer() {
        Window root = 0;
        Window child = 0;
        int x = 0;
        int y = 0;
        PointerState state;
        XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &state.x, &state.y, &x,
                      &y, &state.mask);
        return state;
    }

    std::string describe(XEvent& event) {
        char text[64];
        switch (event.type) {
            case MotionNotify:
                std::snprintf(text, sizeof text, "move %d %d", event.xmotion.x_root,
                              event.xmotion.y_root);
                return text;
            case ButtonPress:
            case ButtonRelease: {
                const bool press = event.type == ButtonPress;
                const unsigned button = event.xbutton.button;
                if (button >= 1 && button <= 3) {
                    static const char* const names[] = {"left", "middle", "right"};
                    std::snprintf(text, sizeof text, "%s-%s %d %d", names[button - 1],
                                  press ? "down" : "up", event.xbutton.x_root,
                                  event.xbutton.y_root);
                } else {
                    std::snprintf(text, sizeof text, "%s %u", press ? "press" : "release", button);
                }
                return text;
            }
            case KeyPress:
            case KeyRelease:
                return std::string(event.type == KeyPress ? "key-press " : "key-release ") +
                       std::to_string(event.xkey.keycode);
            default:
                return {};
        }
    }

    ScopedEnv env_;
    Display* display_;
    Window window_ = 0;
};

}  // namespace

std::unique_ptr<InjectionTarget> newInjectionTarget() {
    return std::make_unique<XTarget>();
}
