#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "format.h"
#include "handle.h"
#include "inject.h"

// After the agent's headers: Xlib defines macros such as None, Bool and Status.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>

namespace {

// Owns one connection to an X server.
using XDisplay = UniqueOwner<Display*, XCloseDisplay>;

// The X keycode of a key: the XKB servers Xorg and Xvfb use number keys as the Linux input layer
// does, 8 higher (keycodes below 8 are reserved by the X protocol).
constexpr int evdevToKeycode = 8;

// A normalised coordinate 0 ... 65535 as a pixel 0 ... extent-1, by the rule Windows uses, so
// that both backends put the pointer on the same pixel.
int pixelFor(std::int32_t normalised, int extent) {
    const std::int64_t n = std::clamp<std::int32_t>(normalised, 0, 65535);
    return static_cast<int>(n * extent / 65536);
}

// A wheel record beyond this many notches turns the wheel this far and drops the rest, rather
// than queueing millions of button clicks on the X server.
constexpr std::int64_t maxNotchesPerRecord = 100;

// Injects through the XTEST extension: pointer moves over the whole root window (all monitors),
// buttons 1 (left), 2 (middle) and 3 (right), the wheel as clicks of buttons 4 (up) and 5
// (down), keys as the keycode of their place on the keyboard, which the host's layout turns
// into characters as it does a local keyboard's. The root's size is asked of the server for
// every absolute move.
//
// Threads: one at a time (the session's injector thread, then the one that closes the session's
// input); the connection is this object's own.
class XTestInjector final : public InputInjector {
public:
    XTestInjector(XDisplay display, int screen, std::optional<int> randrEventBase)
        : display_(std::move(display)),
          screen_(screen),
          width_(DisplayWidth(display_.get(), screen)),
          height_(DisplayHeight(display_.get(), screen)),
          randrEventBase_(randrEventBase) {
        XDisplayKeycodes(display_.get(), &minKeycode_, &maxKeycode_);
        if (randrEventBase_) {
            // A new resolution or monitor layout changes the root's size under the viewer's
            // picture, whose coordinates are fractions of the whole root.
            XRRSelectInput(display_.get(), RootWindow(display_.get(), screen),
                           RRScreenChangeNotifyMask);
        }
    }

    void sendMouseInput(std::uint32_t flags, std::int32_t dx, std::int32_t dy,
                        std::uint32_t mouseData) override {
        Display* display = display_.get();
        followServerChanges();
        if (flags & mouseEventMove) {
            if (flags & mouseEventAbsolute) {
                measureRoot();
                XTestFakeMotionEvent(display, screen_, pixelFor(dx, width_), pixelFor(dy, height_),
                                     CurrentTime);
            } else {
                XTestFakeRelativeMotionEvent(display, dx, dy, CurrentTime);
            }
        }
        struct ButtonFlag {
            std::uint32_t flag;
            unsigned button;
            bool press;
        };
        static constexpr ButtonFlag buttons[] = {
            {mouseEventLeftDown, 1, true},   {mouseEventLeftUp, 1, false},
            {mouseEventRightDown, 3, true},  {mouseEventRightUp, 3, false},
            {mouseEventMiddleDown, 2, true}, {mouseEventMiddleUp, 2, false},
        };
        for (const ButtonFlag& b : buttons) {
            if (flags & b.flag) {
                XTestFakeButtonEvent(display, b.button, b.press, CurrentTime);
            }
        }
        if (flags & mouseEventWheel) {
            turnWheel(static_cast<std::int32_t>(mouseData));
        }
        XFlush(display);
    }

    // No layout is consulted: the key that goes up is the one that went down, also when the
    // layout has changed in between, and AltRight is the right Alt key whatever a layout makes
    // of it (AltGr on German or French ones).
    void sendKeybdInput(const PhysicalKey& key, bool keyUp) override {
        followServerChanges();
        const int keycode = key.evdev + evdevToKeycode;
        // A keycode the server does not have would be an error that ends this process.
        if (keycode < minKeycode_ || keycode > maxKeycode_) {
            return;
        }
        XTestFakeKeyEvent(display_.get(), static_cast<unsigned>(keycode), !keyUp, CurrentTime);
        XFlush(display_.get());
    }

private:
    // Wheel amounts smaller than a notch add up until they make one, as a Windows program that
    // scrolls by whole notches would count them.
    void turnWheel(std::int32_t amount) {
        wheelRemainder_ += amount;
        std::int64_t notches = wheelRemainder_ / wheelDelta;
        wheelRemainder_ %= wheelDelta;
        notches = std::clamp(notches, -maxNotchesPerRecord, maxNotchesPerRecord);
        const unsigned button = notches > 0 ? 4 : 5;
        for (std::int64_t i = 0; i < (notches > 0 ? notches : -notches); ++i) {
            XTestFakeButtonEvent(display_.get(), button, True, CurrentTime);
            XTestFakeButtonEvent(display_.get(), button, False, CurrentTime);
        }
    }

    // The root's size as the server has it now. The notices of a change can reach this
    // connection after the capturer has already sent frames of the new size (seen on a loaded
    // machine: a click on the new picture landed where the old one mapped it), and a viewer
    // clicks on what it sees; one round trip per absolute move costs tens of microseconds.
    void measureRoot() {
        Window root = 0;
        int x = 0;
        int y = 0;
        unsigned width = 0;
        unsigned height = 0;
        unsigned border = 0;
        unsigned depth = 0;
        if (XGetGeometry(display_.get(), RootWindow(display_.get(), screen_), &root, &x, &y, &width,
                         &height, &border, &depth) != 0 &&
            width > 0 && height > 0) {
            width_ = static_cast<int>(width);
            height_ = static_cast<int>(height);
        }
    }

    // Xlib keeps its own copy of the screen's size and brings it up to date only from the
    // events that announce a change, which this connection reads nowhere else; read, they
    // neither pile up in its queue nor leave Xlib's copy behind.
    void followServerChanges() {
        Display* display = display_.get();
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            if (randrEventBase_ && event.type == *randrEventBase_ + RRScreenChangeNotify) {
                XRRUpdateConfiguration(&event);
                width_ = DisplayWidth(display, screen_);
                height_ = DisplayHeight(display, screen_);
            }
        }
    }

    XDisplay display_;
    int screen_;
    int width_;
    int height_;
    std::optional<int> randrEventBase_;  // RandR's first event type, when the server has it
    std::int64_t wheelRemainder_ = 0;    // |value| < wheelDelta between calls
    int minKeycode_ = 0;                 // the server's range of keycodes
    int maxKeycode_ = 0;
};

}  // namespace

Result<std::unique_ptr<InputInjector>> newInputInjector() {
    XDisplay display(XOpenDisplay(nullptr));
    if (!display) {
        return fail(
            textf("could not open the X display %q", std::string_view(XDisplayName(nullptr))));
    }
    int eventBase = 0;
    int errorBase = 0;
    int major = 0;
    int minor = 0;
    if (!XTestQueryExtension(display.get(), &eventBase, &errorBase, &major, &minor)) {
        return fail("the X server has no XTEST extension");
    }
    std::optional<int> randrEventBase;
    int randrErrorBase = 0;
    int randrMajor = 0;
    int randrMinor = 0;
    if (int base = 0; XRRQueryExtension(display.get(), &base, &randrErrorBase) &&
                      XRRQueryVersion(display.get(), &randrMajor, &randrMinor)) {
        randrEventBase = base;
    }
    const int screen = DefaultScreen(display.get());
    return std::make_unique<XTestInjector>(std::move(display), screen, randrEventBase);
}
