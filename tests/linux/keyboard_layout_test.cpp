// The viewer's keys through XTEST on a German layout, read by an X client as any application
// reads them (XLookupString): AltGr combinations give the layout's characters, the right-hand
// modifiers and the navigation keys arrive as themselves, and what is held at the end of a
// session is let go even when the layout has changed since it went down.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "fixtures.h"
#include "inject.h"
#include "input.h"
#include "support.h"
#include "xvfb_linux.h"

// Last: Xlib's macros (None, Bool, Status ...) would break the headers above; Xutil.h needs
// them, which x11_linux.h takes away.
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

class GermanLayout : public ::testing::Test {
protected:
    // A German machine: the layout is set before the session starts.
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(setLayout(xvfb_, "de"));
        Result<std::unique_ptr<InputInjector>> injector = newInputInjector();
        ASSERT_TRUE(injector) << injector.error().message();
        input_ = std::make_unique<RemoteInput>(std::move(*injector));
        openClient();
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
        char keys[32];
        XQueryKeymap(client_->get(), keys);
        return std::string(keys, sizeof keys) != std::string(sizeof keys, '\0');
    }

    VirtualDisplay xvfb_;
    ScopedEnv env_{"DISPLAY", xvfb_.name()};
    std::unique_ptr<RemoteInput> input_;
    std::unique_ptr<XConnection> client_;  // the application the keys go to
};

}  // namespace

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

TEST_F(GermanLayout, ALayoutSwitchedDuringTheSessionIsFollowed) {
    key("KeyZ", true);
    key("KeyZ", false);
    ASSERT_EQ(readKeys(2), (std::vector<std::string>{"press z z", "release z z"}));
    ASSERT_NO_FATAL_FAILURE(setLayout(xvfb_, "us"));
    openClient();
    // On a US layout z sits where German has y, and the right Alt is Alt again.
    key("KeyZ", true);
    key("KeyZ", false);
    key("AltRight", true);
    key("KeyQ", true);
    key("KeyQ", false);
    key("AltRight", false);
    EXPECT_EQ(readKeys(6), (std::vector<std::string>{
                               "press z z",
                               "release z z",
                               "press Alt_R",
                               "press q q",
                               "release q q",
                               "release Alt_R",
                           }));
}

TEST_F(GermanLayout, WhatIsHeldAtTheEndGoesUpAfterALayoutSwitch) {
    // On a German layout z is the key a US layout calls Y: after the switch, z sits elsewhere,
    // and only the key that went down may go up.
    key("KeyZ", true);
    key("AltRight", true);
    key("ControlRight", true);
    ASSERT_EQ(readKeys(3),
              (std::vector<std::string>{"press z z", "press ISO_Level3_Shift", "press Control_R"}));
    ASSERT_NO_FATAL_FAILURE(setLayout(xvfb_, "us"));
    input_->close();
    EXPECT_TRUE(eventually([&] { return !anyKeyDown(); }, 5s));
}
