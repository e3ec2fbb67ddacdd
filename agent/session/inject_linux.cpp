#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <utility>

#include "format.h"
#include "handle.h"
#include "inject.h"

// After the agent's headers: Xlib defines macros such as None, Bool and Status.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>

namespace {

// Owns one connection to an X server.
using XDisplay = UniqueOwner<Display*, XCloseDisplay>;

void freeKeyboardDescription(XkbDescPtr description) {
    XkbFreeKeyboard(description, 0, True);
}

// Owns a keyboard description the XKB extension handed out.
using XkbDescription = UniqueOwner<XkbDescPtr, freeKeyboardDescription>;

// VK_RMENU. Layouts with AltGr (German, French, Polish ...) give the right Alt key
// ISO_Level3_Shift and no key Alt_R, so the key goes by where it sits instead: XKB names the
// right Alt key RALT on every layout.
constexpr std::uint16_t vkRightAlt = 0xA5;
constexpr std::string_view rightAltKeyName = "RALT";

// The keysym a Windows virtual-key code stands for on a US layout; the X server's keyboard
// mapping then picks the key that produces it, as Windows lets the local layout decide.
std::optional<KeySym> keysymForVirtualKey(std::uint16_t vk) {
    if (vk >= 'A' && vk <= 'Z') {
        return XK_a + (vk - 'A');
    }
    if (vk >= '0' && vk <= '9') {
        return XK_0 + (vk - '0');
    }
    if (vk >= 0x70 && vk <= 0x7B) {
        return XK_F1 + (vk - 0x70);
    }
    struct Entry {
        std::uint16_t vk;
        KeySym keysym;
    };
    static constexpr Entry others[] = {
        {0x0D, XK_Return},      {0x1B, XK_Escape},       {0x08, XK_BackSpace}, {0x09, XK_Tab},
        {0x20, XK_space},       {0xA0, XK_Shift_L},      {0xA1, XK_Shift_R},   {0xA2, XK_Control_L},
        {0xA3, XK_Control_R},   {0xA4, XK_Alt_L},        {0xA5, XK_Alt_R},     {0x25, XK_Left},
        {0x26, XK_Up},          {0x27, XK_Right},        {0x28, XK_Down},      {0x24, XK_Home},
        {0x23, XK_End},         {0x21, XK_Prior},        {0x22, XK_Next},      {0x2E, XK_Delete},
        {0x2D, XK_Insert},      {0x14, XK_Caps_Lock},    {0xBD, XK_minus},     {0xBB, XK_equal},
        {0xDB, XK_bracketleft}, {0xDD, XK_bracketright}, {0xDC, XK_backslash}, {0xBA, XK_semicolon},
        {0xDE, XK_apostrophe},  {0xBC, XK_comma},        {0xBE, XK_period},    {0xBF, XK_slash},
        {0xC0, XK_grave},
    };
    const auto entry = std::ranges::find(others, vk, &Entry::vk);
    if (entry == std::end(others)) {
        return std::nullopt;
    }
    return entry->keysym;
}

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
// (down), keys through virtual-key -> keysym -> keycode of the current layout. The root's size
// and the layout are followed through the server's notices of their changes.
//
// Threads: one at a time (the session's input handler holds its lock around every call); the
// connection is this object's own.
class XTestInjector final : public InputInjector {
public:
    XTestInjector(XDisplay display, int screen, std::optional<int> xkbEventType,
                  std::optional<int> randrEventBase)
        : display_(std::move(display)),
          screen_(screen),
          width_(DisplayWidth(display_.get(), screen)),
          height_(DisplayHeight(display_.get(), screen)),
          xkbEventType_(xkbEventType),
          randrEventBase_(randrEventBase) {
        if (randrEventBase_) {
            // A new resolution or monitor layout changes the root's size under the viewer's
            // picture, whose coordinates are fractions of the whole root.
            XRRSelectInput(display_.get(), RootWindow(display_.get(), screen),
                           RRScreenChangeNotifyMask);
        }
        if (xkbEventType_) {
            // Without XKB the server sends every client the core MappingNotify unasked; an XKB
            // client hears of a new layout only through these.
            constexpr unsigned long events = XkbNewKeyboardNotifyMask | XkbMapNotifyMask;
            XkbSelectEvents(display_.get(), XkbUseCoreKbd, events, events);
        }
    }

    void sendMouseInput(std::uint32_t flags, std::int32_t dx, std::int32_t dy,
                        std::uint32_t mouseData) override {
        Display* display = display_.get();
        followServerChanges();
        if (flags & mouseEventMove) {
            if (flags & mouseEventAbsolute) {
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

    void sendKeybdInput(std::uint16_t vk, bool keyUp) override {
        followServerChanges();
        // A key goes up on the key that went down, even when the layout has changed since and
        // its keysym now sits on another key (or on none).
        const auto held = pressed_.find(vk);
        const KeyCode keycode = held != pressed_.end() ? held->second : keycodeFor(vk);
        if (keycode == 0) {
            return;
        }
        if (keyUp) {
            if (held != pressed_.end()) {
                pressed_.erase(held);
            }
        } else {
            pressed_.emplace(vk, keycode);
        }
        XTestFakeKeyEvent(display_.get(), keycode, !keyUp, CurrentTime);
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

    // Xlib keeps its own copy of the keyboard mapping and of the screen's size and brings them
    // up to date only from the events that announce a change, which this connection reads
    // nowhere else; without them a layout switched during the session (setxkbmap, the desktop's
    // layout switcher) would go unnoticed and keys would land where the old layout had their
    // keysyms, and after a resolution change clicks would land where the picture no longer is.
    // Reading them costs no round trip.
    void followServerChanges() {
        Display* display = display_.get();
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type == MappingNotify) {
                XRefreshKeyboardMapping(&event.xmapping);
            } else if (xkbEventType_ && event.type == *xkbEventType_) {
                XkbRefreshKeyboardMapping(reinterpret_cast<XkbMapNotifyEvent*>(&event));
            } else if (randrEventBase_ && event.type == *randrEventBase_ + RRScreenChangeNotify) {
                XRRUpdateConfiguration(&event);
                width_ = DisplayWidth(display, screen_);
                height_ = DisplayHeight(display, screen_);
            }
        }
    }

    // 0 when no key of the current keyboard mapping stands for `vk`.
    KeyCode keycodeFor(std::uint16_t vk) {
        const std::optional<KeySym> keysym = keysymForVirtualKey(vk);
        if (!keysym) {
            return 0;
        }
        const KeyCode keycode = XKeysymToKeycode(display_.get(), *keysym);
        if (keycode == 0 && vk == vkRightAlt) {
            return keycodeNamed(rightAltKeyName);
        }
        return keycode;
    }

    // The key XKB calls `name` (its four-letter key name), or 0.
    KeyCode keycodeNamed(std::string_view name) {
        if (!xkbEventType_) {
            return 0;
        }
        XkbDescription keyboard(XkbGetMap(display_.get(), 0, XkbUseCoreKbd));
        if (!keyboard || XkbGetNames(display_.get(), XkbKeyNamesMask, keyboard.get()) != Success ||
            keyboard.get()->names == nullptr || keyboard.get()->names->keys == nullptr) {
            return 0;
        }
        const XkbDescPtr k = keyboard.get();
        for (int code = k->min_key_code; code <= k->max_key_code; ++code) {
            // Four characters, NUL-padded when shorter.
            std::string_view keyName(k->names->keys[code].name, XkbKeyNameLength);
            if (keyName.substr(0, keyName.find('\0')) == name) {
                return static_cast<KeyCode>(code);
            }
        }
        return 0;
    }

    XDisplay display_;
    int screen_;
    int width_;
    int height_;
    std::optional<int> xkbEventType_;    // the XKB extension's event type, when the server has it
    std::optional<int> randrEventBase_;  // RandR's first event type, when the server has it
    std::int64_t wheelRemainder_ = 0;    // |value| < wheelDelta between calls
    std::map<std::uint16_t, KeyCode> pressed_;  // the keys down, by virtual key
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
    std::optional<int> xkbEventType;
    int xkbOpcode = 0;
    int xkbEventBase = 0;
    int xkbErrorBase = 0;
    int xkbMajor = XkbMajorVersion;
    int xkbMinor = XkbMinorVersion;
    if (XkbQueryExtension(display.get(), &xkbOpcode, &xkbEventBase, &xkbErrorBase, &xkbMajor,
                          &xkbMinor)) {
        xkbEventType = xkbEventBase;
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
    return std::make_unique<XTestInjector>(std::move(display), screen, xkbEventType,
                                           randrEventBase);
}
