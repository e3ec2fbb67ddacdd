// Input injected through XTEST arrives at an ordinary X client: a window over the whole screen of
// a private Xvfb that records what it gets.
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "inject.h"
#include "input.h"
#include "support.h"
#include "xvfb_linux.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

using namespace std::chrono_literals;

namespace {

constexpr int screenWidth = 1280;
constexpr int screenHeight = 720;

// A top-level window over the whole screen, with the keyboard focus, whose events are read as
// lines: "motion X Y", "press B", "release B", "key-press KEYSYM", "key-release KEYSYM".
class RecordingWindow {
public:
    explicit RecordingWindow(const std::string& displayName)
        : display_(XOpenDisplay(displayName.c_str())) {
        if (display_ == nullptr) {
            throw std::runtime_error("cannot open " + displayName);
        }
        XSetWindowAttributes attributes{};
        attributes.override_redirect = True;
        attributes.event_mask = PointerMotionMask | ButtonPressMask | ButtonReleaseMask |
                                KeyPressMask | KeyReleaseMask | StructureNotifyMask;
        window_ = XCreateWindow(display_, DefaultRootWindow(display_), 0, 0, screenWidth,
                                screenHeight, 0, CopyFromParent, InputOutput, CopyFromParent,
                                CWOverrideRedirect | CWEventMask, &attributes);
        XMapWindow(display_, window_);
        for (XEvent event; XWindowEvent(display_, window_, StructureNotifyMask, &event),
                           event.type != MapNotify;) {
        }
        XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
        XSync(display_, False);
    }
    ~RecordingWindow() { XCloseDisplay(display_); }
    RecordingWindow(const RecordingWindow&) = delete;
    RecordingWindow& operator=(const RecordingWindow&) = delete;

    // Every recorded event up to and including the first line for which `last` holds; what came
    // before it is what the window got, since one client's requests are handled in order.
    std::vector<std::string> readUntil(const std::function<bool(const std::string&)>& last) {
        std::vector<std::string> lines;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (XPending(display_) == 0) {
                pollfd p{.fd = ConnectionNumber(display_), .events = POLLIN};
                poll(&p, 1, 50);
                continue;
            }
            XEvent event;
            XNextEvent(display_, &event);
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

    std::vector<std::string> readUntilLine(const std::string& line) {
        return readUntil([&](const std::string& l) { return l == line; });
    }

    Display* display() const { return display_; }

private:
    std::string describe(XEvent& event) {
        char text[64];
        switch (event.type) {
            case MotionNotify:
                std::snprintf(text, sizeof text, "motion %d %d", event.xmotion.x_root,
                              event.xmotion.y_root);
                return text;
            case ButtonPress:
            case ButtonRelease:
                std::snprintf(text, sizeof text, "%s %u",
                              event.type == ButtonPress ? "press" : "release",
                              event.xbutton.button);
                return text;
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

    Display* display_;
    Window window_ = 0;
};

class XTestInjection : public ::testing::Test {
protected:
    XTestInjection() : env_("DISPLAY", xvfb_.name()), window_(xvfb_.name()) {}

    void SetUp() override {
        Result<std::unique_ptr<InputInjector>> injector = newInputInjector();
        ASSERT_TRUE(injector) << injector.error().message();
        input_ = std::make_unique<RemoteInput>(std::move(*injector));
    }

    void send(const std::string& json) { input_->handleInputMessage(json); }

    // A move to the far corner and its motion line: every earlier event has arrived with it.
    std::vector<std::string> readAllSent() {
        nearCorner_ = !nearCorner_;  // a line no earlier move can have produced
        send(nearCorner_ ? R"({"type":"mousemove","x":1,"y":1})"
                         : R"({"type":"mousemove","x":0.999,"y":1})");
        std::vector<std::string> lines =
            window_.readUntilLine(nearCorner_ ? "motion 1279 719" : "motion 1278 719");
        lines.pop_back();
        return lines;
    }

    VirtualDisplay xvfb_{screenWidth, screenHeight};
    ScopedEnv env_;
    RecordingWindow window_;
    std::unique_ptr<RemoteInput> input_;
    bool nearCorner_ = false;
};

}  // namespace

TEST_F(XTestInjection, MovesLandOnTheSameFractionOfTheWholeScreen) {
    struct Case {
        const char* json;
        const char* line;
    };
    const Case cases[] = {
        {R"({"type":"mousemove","x":0,"y":0})", "motion 0 0"},
        {R"({"type":"mousemove","x":1,"y":1})", "motion 1279 719"},
        {R"({"type":"mousemove","x":0.5,"y":0.5})", "motion 639 359"},
        {R"({"type":"mousemove","x":0.25,"y":0.75})", "motion 319 539"},
        {R"({"type":"mousemove","x":-0.3,"y":1.7})", "motion 0 719"},
        {R"({"type":"mousemove","x":1.7,"y":-5})", "motion 1279 0"},
        {R"({"type":"mousemove","x":0.1})", "motion 127 0"},
    };
    for (const Case& c : cases) {
        send(c.json);
        EXPECT_EQ(window_.readUntil([](const std::string&) { return true; }),
                  std::vector<std::string>{c.line})
            << c.json;
    }
}

TEST_F(XTestInjection, ButtonsPressWhereThePointerWasMoved) {
    send(R"({"type":"mousedown","x":0.5,"y":0.25,"button":0})");
    send(R"({"type":"mouseup","x":0.5,"y":0.25,"button":0})");
    send(R"({"type":"mousedown","x":0.25,"y":0.25,"button":1})");
    send(R"({"type":"mouseup","x":0.25,"y":0.25,"button":1})");
    send(R"({"type":"mousedown","x":0.25,"y":0.5,"button":2})");
    send(R"({"type":"mousedown","x":0.25,"y":0.5,"button":3})");  // back: moves only
    send(R"({"type":"mouseup","x":0.75,"y":0.5,"button":2})");
    // Every press and release comes after its own move, even onto the same pixel.
    EXPECT_EQ(readAllSent(), (std::vector<std::string>{
                                 "motion 639 179",
                                 "press 1",
                                 "motion 639 179",
                                 "release 1",
                                 "motion 319 179",
                                 "press 2",
                                 "motion 319 179",
                                 "release 2",
                                 "motion 319 359",
                                 "press 3",
                                 "motion 319 359",
                                 "motion 959 359",
                                 "release 3",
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

TEST_F(XTestInjection, EveryKeyOfTheTableArrivesAsItsKeysym) {
    // The X keysym each browser code stands for on a US layout.
    const std::pair<const char*, const char*> others[] = {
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
    std::vector<std::pair<std::string, std::string>> expected;
    for (char c = 'A'; c <= 'Z'; ++c) {
        expected.emplace_back(std::string("Key") + c, std::string(1, char(c - 'A' + 'a')));
    }
    for (int d = 0; d <= 9; ++d) {
        expected.emplace_back("Digit" + std::to_string(d), std::to_string(d));
    }
    for (int f = 1; f <= 12; ++f) {
        expected.emplace_back("F" + std::to_string(f), "F" + std::to_string(f));
    }
    for (const auto& [code, keysym] : others) {
        expected.emplace_back(code, keysym);
    }
    ASSERT_EQ(expected.size(), jsCodeToVK.size());

    std::vector<std::string> wanted;
    for (const auto& [code, keysym] : expected) {
        send(R"({"type":"keydown","code":")" + code + "\"}");
        send(R"({"type":"keyup","code":")" + code + "\"}");
        wanted.push_back("key-press " + keysym);
        wanted.push_back("key-release " + keysym);
    }
    send(R"({"type":"keydown","code":"MetaLeft"})");  // not in the table: nothing
    EXPECT_EQ(readAllSent(), wanted);
}

TEST_F(XTestInjection, EndingTheSessionReleasesWhatTheViewerHeld) {
    send(R"({"type":"keydown","code":"ShiftLeft"})");
    send(R"({"type":"keydown","code":"ControlRight"})");
    send(R"({"type":"mousedown","x":0.5,"y":0.5,"button":0})");
    EXPECT_EQ(readAllSent(), (std::vector<std::string>{"key-press Shift_L", "key-press Control_R",
                                                       "motion 639 359", "press 1"}));
    input_->close();
    EXPECT_EQ(
        window_.readUntilLine("key-release Shift_L"),
        (std::vector<std::string>{"release 1", "key-release Control_R", "key-release Shift_L"}));

    // The server agrees that nothing is down any more.
    char keys[32];
    XQueryKeymap(window_.display(), keys);
    EXPECT_EQ(std::string(keys, sizeof keys), std::string(sizeof keys, '\0'));
    Window root = 0;
    Window child = 0;
    int rootX = 0;
    int rootY = 0;
    int x = 0;
    int y = 0;
    unsigned mask = 0;
    XQueryPointer(window_.display(), DefaultRootWindow(window_.display()), &root, &child, &rootX,
                  &rootY, &x, &y, &mask);
    EXPECT_EQ(mask & (Button1Mask | Button2Mask | Button3Mask | ShiftMask | ControlMask), 0u);
}

TEST(XTestInjector, NeedsAnXDisplay) {
    ScopedEnv display("DISPLAY", ":9999");
    Result<std::unique_ptr<InputInjector>> injector = newInputInjector();
    ASSERT_FALSE(injector);
    EXPECT_EQ(injector.error().message(), "could not open the X display \":9999\"");
}
