// The injection target on Linux: an ordinary X client on a private Xvfb, a window over the whole
// screen that has the keyboard focus, which reads XTEST's input as any application would.
#include <chrono>
#include <cstdio>
#include <map>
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

// The X keysym each browser code stands for on a US layout.
std::string keysymName(std::string_view code) {
    static const std::map<std::string_view, const char*> others = {
        {"Enter", "Return"},
        {"Escape", "Escape"},
        {"Backspace", "BackSpace"},
        {"Tab", "Tab"},
        {"Space", "space"},
        {"ShiftLeft", "Shift_L"},
        {"ShiftRight", "Shift_R"},
        {"ControlLeft", "Control_L"},
        {"ControlRight", "Control_R"},
        {"AltLeft", "Alt_L"},
        {"AltRight", "Alt_R"},
        {"ArrowLeft", "Left"},
        {"ArrowUp", "Up"},
        {"ArrowRight", "Right"},
        {"ArrowDown", "Down"},
        {"Home", "Home"},
        {"End", "End"},
        {"PageUp", "Prior"},
        {"PageDown", "Next"},
        {"Delete", "Delete"},
        {"Insert", "Insert"},
        {"CapsLock", "Caps_Lock"},
        {"Minus", "minus"},
        {"Equal", "equal"},
        {"BracketLeft", "bracketleft"},
        {"BracketRight", "bracketright"},
        {"Backslash", "backslash"},
        {"Semicolon", "semicolon"},
        {"Quote", "apostrophe"},
        {"Comma", "comma"},
        {"Period", "period"},
        {"Slash", "slash"},
        {"Backquote", "grave"},
    };
    if (code.size() == 4 && code.starts_with("Key")) {
        return std::string(1, static_cast<char>(code[3] - 'A' + 'a'));
    }
    if (code.starts_with("Digit")) {
        return std::string(code.substr(5));
    }
    if (code.size() <= 3 && code.starts_with("F")) {
        return std::string(code);
    }
    if (const auto it = others.find(code); it != others.end()) {
        return it->second;
    }
    ADD_FAILURE() << "no keysym known for " << code;
    return "?";
}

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

    std::string keyLine(const KeyCodeEntry& key, bool up) const override {
        return (up ? "key-release " : "key-press ") + keysymName(key.code);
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
            case KeyRelease: {
                const char* name = XKeysymToString(XLookupKeysym(&event.xkey, 0));
                return std::string(event.type == KeyPress ? "key-press " : "key-release ") +
                       (name != nullptr ? name : "?");
            }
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
