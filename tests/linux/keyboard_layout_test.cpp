// The viewer's keys through XTEST on hosts with other layouts than the viewer's: each key is the
// key at that place, so the host's layout makes of it what a local keyboard's key there makes,
// in a terminal as in any X client (XLookupString); AltGr combinations give the layout's
// characters, the right-hand modifiers and the navigation keys arrive as themselves, a layout
// switched during the session is followed, what is held at the end of a session is let go even
// when the layout has changed since it went down, and the lock keys are the host's.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "fixtures.h"
#include "inject.h"
#include "input.h"
#include "support.h"
#include "xvfb_linux.h"

// Last: Xlib's macros (None, Bool, Status ...) would break the headers above; Xutil.h needs
// them, which x11_linux.h takes away.
#include <X11/XKBlib.h>
#include <X11/Xutil.h>

#include "x11_linux.h"

using namespace std::chrono_literals;

namespace {

// A key event as the client sees it: "press KEYSYM [TEXT]", the keysym and text XLookupString
// gives for the key and the modifiers held, control characters in the text as \xNN.
std::string describeKey(XKeyEvent& event) {
    char text[16] = {};
    KeySym keysym = 0;
    const int n = XLookupString(&event, text, sizeof text - 1, &keysym, nullptr);
    const char* name = XKeysymToString(keysym);
    std::string line = event.type == KeyPress ? "press " : "release ";
    line += name != nullptr ? name : "?";
    if (n > 0) {
        line += ' ';
    }
    for (int i = 0; i < n; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            line += escaped;
        } else {
            line += static_cast<char>(c);
        }
    }
    return line;
}

void setLayout(const VirtualDisplay& display, const char* layout) {
    Child setxkbmap("/usr/bin/setxkbmap", {.args = {"-display", display.name(), layout}});
    ASSERT_EQ(setxkbmap.wait(), 0) << "setxkbmap " << layout;
}

// A terminal on the display, as a user would type into: xterm with `cat` writing each line
// typed into it (after Enter) to a file. It has the keyboard focus.
class Terminal {
public:
    explicit Terminal(const VirtualDisplay& display)
        : xterm_(
              "/usr/bin/xterm",
              {.env = {"DISPLAY=" + display.name(), "LC_ALL=C.UTF-8", "PATH=/usr/bin:/bin",
                       "HOME=" + dir_.path()},
               .args = {"-u8", "-geometry", "80x10+0+0", "-T", "typed-into", "-e", "/bin/sh", "-c",
                        ": >'" + (dir_ / "ready") + "'; exec cat >'" + (dir_ / "typed") + "'"}}) {
        XConnection x(display.name());
        Window window = 0;
        const bool ready = eventually(
            [&] {
                window = x.findWindow("typed-into");
                return window != 0 && std::filesystem::exists(dir_ / "ready");
            },
            15s);
        if (!ready) {
            throw std::runtime_error("xterm did not come up");
        }
        XSetInputFocus(x.get(), window, RevertToPointerRoot, CurrentTime);
        XSync(x.get(), False);
    }

    // What has been typed into the terminal up to and including the `lines`th Enter, without
    // the line feeds; what came by then when that does not come within 10 s.
    std::vector<std::string> lines(std::size_t count) {
        std::vector<std::string> typed;
        eventually(
            [&] {
                typed = std::filesystem::exists(dir_ / "typed") ? split(readFile(dir_ / "typed"))
                                                                : std::vector<std::string>{};
                return typed.size() >= count;
            },
            10s);
        return typed;
    }

private:
    static std::vector<std::string> split(const std::string& text) {
        std::vector<std::string> lines;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) {
            if (!in.eof()) {
                lines.push_back(line);
            }
        }
        return lines;
    }

    TempDir dir_;
    Child xterm_;
};

class HostLayout : public ::testing::Test {
protected:
    // The layout is set before the session starts, as on a PC set up for it.
    void startSession(const char* layout) {
        ASSERT_NO_FATAL_FAILURE(setLayout(xvfb_, layout));
        Result<std::unique_ptr<InputInjector>> injector = newInputInjector();
        ASSERT_TRUE(injector) << injector.error().message();
        input_ = std::make_unique<RemoteInput>(std::move(*injector));
    }

    // A new client window with the focus; one connected before a change of layout would read
    // keys with the old one.
    void openClient() {
        client_ = std::make_unique<XConnection>(xvfb_.name());
        mapFocusedWindow(client_->get(), 200, 100, KeyPressMask | KeyReleaseMask);
    }

    void key(const std::string& code, bool down) {
        input_->handleInputMessage(std::string(R"({"type":")") + (down ? "keydown" : "keyup") +
                                   R"(","code":")" + code + "\"}");
    }

    // Presses the keys of each chord in order ("ShiftLeft+Digit2") and lets them go in reverse,
    // as a viewer's browser sends them.
    void type(const std::vector<std::string>& chords) {
        for (const std::string& chord : chords) {
            std::vector<std::string> keys;
            std::istringstream in(chord);
            for (std::string code; std::getline(in, code, '+');) {
                keys.push_back(code);
            }
            for (const std::string& code : keys) {
                key(code, true);
            }
            for (auto it = keys.rbegin(); it != keys.rend(); ++it) {
                key(*it, false);
            }
        }
    }

    // The next `count` key events the window gets, or fewer when they do not come in 10 s.
    std::vector<std::string> readKeys(std::size_t count) {
        std::vector<std::string> lines;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        for (XEvent event;
             lines.size() < count && nextEventBefore(client_->get(), event, deadline);) {
            if (event.type == KeyPress || event.type == KeyRelease) {
                lines.push_back(describeKey(event.xkey));
            }
        }
        return lines;
    }

    // Whether the server counts any key as down.
    bool anyKeyDown() {
        XConnection x(xvfb_.name());
        char keys[32];
        XQueryKeymap(x.get(), keys);
        return std::string(keys, sizeof keys) != std::string(sizeof keys, '\0');
    }

    // The host's locked modifiers (LockMask for Caps Lock, Mod2Mask for Num Lock).
    unsigned lockedModifiers() {
        XConnection x(xvfb_.name());
        XkbStateRec state{};
        XkbGetState(x.get(), XkbUseCoreKbd, &state);
        return state.locked_mods;
    }

    VirtualDisplay xvfb_;
    ScopedEnv env_{"DISPLAY", xvfb_.name()};
    std::unique_ptr<RemoteInput> input_;
    std::unique_ptr<XConnection> client_;  // the application the keys go to
};

class GermanLayout : public HostLayout {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(startSession("de"));
        openClient();
    }
};

}  // namespace

// The same keys, by place, on three hosts: a German, a French and a US one each type what their
// own keyboard would.
TEST_F(HostLayout, TheViewersKeysTypeWhatTheHostsOwnKeyboardWould) {
    struct Row {
        const char* layout;
        std::vector<std::string> chords;
        const char* typed;  // by a local keyboard on that layout
    };
    const Row rows[] = {
        {"de",
         {"KeyY", "KeyZ", "ShiftLeft+Digit2", "ShiftLeft+Digit7", "ShiftLeft+Digit0", "Slash",
          "ShiftLeft+Slash", "IntlBackslash", "ShiftLeft+IntlBackslash", "BracketRight",
          "Backslash", "AltRight+KeyQ", "AltRight+Digit8"},
         R"(zy"/=-_<>+#@[)"},
        {"fr",
         {"KeyQ", "KeyA", "KeyW", "KeyZ", "Semicolon", "KeyM", "ShiftLeft+KeyM", "Digit1",
          "ShiftLeft+Digit1"},
         "aqzwm,?&1"},
        {"us",
         {"KeyY", "KeyZ", "ShiftLeft+Digit2", "Slash", "Semicolon", "BracketLeft",
          "ShiftLeft+Quote"},
         R"(yz@/;[")"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.layout);
        ASSERT_NO_FATAL_FAILURE(startSession(row.layout));
        Terminal terminal(xvfb_);
        type(row.chords);
        type({"Enter"});
        EXPECT_EQ(terminal.lines(1), std::vector<std::string>{row.typed});
        input_->close();
    }
}

TEST_F(HostLayout, ALayoutSwitchedDuringTheSessionIsFollowed) {
    ASSERT_NO_FATAL_FAILURE(startSession("de"));
    Terminal terminal(xvfb_);
    type({"KeyY", "KeyZ", "AltRight+KeyQ", "Enter"});
    ASSERT_EQ(terminal.lines(1), std::vector<std::string>{"zy@"});
    // The host's user switches to French, then to US, as with the desktop's layout switcher.
    ASSERT_NO_FATAL_FAILURE(setLayout(xvfb_, "fr"));
    type({"KeyQ", "KeyZ", "KeyM", "AltRight+Digit0", "Enter"});
    ASSERT_NO_FATAL_FAILURE(setLayout(xvfb_, "us"));
    type({"KeyQ", "KeyZ", "KeyM", "Enter"});
    EXPECT_EQ(terminal.lines(3), (std::vector<std::string>{"zy@", "aw,@", "qzm"}));
}

TEST_F(GermanLayout, AltGrWithQTypesTheAtSign) {
    key("AltRight", true);
    key("KeyQ", true);
    key("KeyQ", false);
    key("AltRight", false);
    // Then Q alone: AltGr went up for the layout too.
    key("KeyQ", true);
    key("KeyQ", false);
    EXPECT_EQ(readKeys(6), (std::vector<std::string>{
                               "press ISO_Level3_Shift",
                               "press at @",
                               "release at @",
                               "release ISO_Level3_Shift",
                               "press q q",
                               "release q q",
                           }));
}

TEST_F(GermanLayout, ModifiersAndNavigationKeysArriveAsThemselves) {
    struct Case {
        const char* code;
        const char* seen;  // as describeKey gives it
    };
    static constexpr Case cases[] = {
        {"ControlLeft", "Control_L"},
        {"ControlRight", "Control_R"},
        {"ShiftLeft", "Shift_L"},
        {"ShiftRight", "Shift_R"},
        {"AltLeft", "Alt_L"},
        {"MetaLeft", "Super_L"},
        {"MetaRight", "Super_R"},
        {"ContextMenu", "Menu"},
        {"ArrowLeft", "Left"},
        {"ArrowRight", "Right"},
        {"ArrowUp", "Up"},
        {"ArrowDown", "Down"},
        {"Home", "Home"},
        {"End", "End"},
        {"PageUp", "Prior"},
        {"PageDown", "Next"},
        {"Insert", "Insert"},
        {"Delete", "Delete \\x7f"},
        {"PrintScreen", "Print"},
        {"Pause", "Pause"},
        {"F12", "F12"},
        // The keypad's own keys, whatever the Num Lock.
        {"NumpadEnter", "KP_Enter \\x0d"},
        {"NumpadDivide", "KP_Divide /"},
        {"NumpadMultiply", "KP_Multiply *"},
        {"NumpadSubtract", "KP_Subtract -"},
        {"NumpadAdd", "KP_Add +"},
    };
    std::vector<std::string> wanted;
    for (const Case& c : cases) {
        key(c.code, true);
        key(c.code, false);
        wanted.push_back(std::string("press ") + c.seen);
        wanted.push_back(std::string("release ") + c.seen);
    }
    EXPECT_EQ(readKeys(wanted.size()), wanted);

    // Each Ctrl is a Control modifier to the client: Ctrl+Q is the control character 0x11.
    for (const char* ctrl : {"ControlLeft", "ControlRight"}) {
        key(ctrl, true);
        key("KeyQ", true);
        key("KeyQ", false);
        key(ctrl, false);
        const std::vector<std::string> lines = readKeys(4);
        ASSERT_EQ(lines.size(), 4u) << ctrl;
        EXPECT_EQ(lines[1], "press q \\x11") << ctrl;
    }
}

TEST_F(GermanLayout, WhatIsHeldAtTheEndGoesUpAfterALayoutSwitch) {
    // On a German layout the key a US layout calls Z types y: after the switch it types z, and
    // the key that went down must go up all the same.
    key("KeyZ", true);
    key("AltRight", true);
    key("ControlRight", true);
    ASSERT_EQ(readKeys(3),
              (std::vector<std::string>{"press y y", "press ISO_Level3_Shift", "press Control_R"}));
    ASSERT_NO_FATAL_FAILURE(setLayout(xvfb_, "us"));
    input_->close();
    EXPECT_TRUE(eventually([&] { return !anyKeyDown(); }, 5s));
}

// Caps Lock and Num Lock come as keys, which toggle the host's locks as a local keyboard's do;
// the viewer's own lock state is not looked at, and the host's stays as it is when the session
// ends.
TEST_F(GermanLayout, LockKeysToggleTheHostsLocks) {
    ASSERT_EQ(lockedModifiers() & (LockMask | Mod2Mask), 0u);
    type({"Numpad1", "KeyA", "CapsLock", "NumLock", "Numpad1", "KeyA"});
    EXPECT_EQ(readKeys(12), (std::vector<std::string>{
                                "press KP_End",
                                "release KP_End",
                                "press a a",
                                "release a a",
                                "press Caps_Lock",
                                "release Caps_Lock",
                                "press Num_Lock",
                                "release Num_Lock",
                                "press KP_1 1",
                                "release KP_1 1",
                                "press A A",
                                "release A A",
                            }));
    input_->close();
    EXPECT_EQ(lockedModifiers() & (LockMask | Mod2Mask), unsigned(LockMask | Mod2Mask));
}
