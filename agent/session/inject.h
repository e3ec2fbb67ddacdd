// The input-injection seam: one mouse record or one keyboard record at a time. Mouse records are
// in the terms Windows uses for them (mouse event flags, normalised absolute coordinates, wheel
// amounts in 120ths of a notch); a key is the physical key, which each OS numbers its own way.
// Windows injects them with SendInput; Linux translates them for the XTEST extension of the X
// server.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "error.h"

// One key of a PC keyboard, named by its place (the browser's KeyboardEvent.code: "KeyY" is the
// key right of T, whatever is printed on it) and numbered as each OS numbers that place. The
// host's own layout then makes of it what a local keyboard's key there would make.
struct PhysicalKey {
    std::string_view code;
    // PC/AT scan code set 1, as Windows takes it: the make code, with 0xE000 added for the keys
    // sent with the E0 prefix (the right Ctrl and Alt, the navigation block, ...) and 0xE100
    // for Pause, the one key sent with E1.
    std::uint16_t scanCode;
    // The Linux input layer's KEY_* code; an XKB server (Xorg, Xvfb) numbers the key 8 higher.
    std::uint16_t evdev;
    // The Windows virtual key of keys that every layout leaves alone (modifiers, navigation,
    // function keys, keypad); 0 for those of the typing area, whose virtual key the layout in
    // use decides (VK_Y is the key labelled Y, which a German keyboard has where a US one has
    // Z).
    std::uint16_t vk;

    constexpr bool extended() const { return (scanCode >> 8) == 0xE0; }
    bool operator==(const PhysicalKey&) const = default;
};

inline constexpr std::uint32_t mouseEventMove = 0x0001;
inline constexpr std::uint32_t mouseEventLeftDown = 0x0002;
inline constexpr std::uint32_t mouseEventLeftUp = 0x0004;
inline constexpr std::uint32_t mouseEventRightDown = 0x0008;
inline constexpr std::uint32_t mouseEventRightUp = 0x0010;
inline constexpr std::uint32_t mouseEventMiddleDown = 0x0020;
inline constexpr std::uint32_t mouseEventMiddleUp = 0x0040;
inline constexpr std::uint32_t mouseEventWheel = 0x0800;
inline constexpr std::uint32_t mouseEventVirtualDesk = 0x4000;
inline constexpr std::uint32_t mouseEventAbsolute = 0x8000;

// One wheel notch in wheel-amount units.
inline constexpr std::int32_t wheelDelta = 120;

// Threads: one thread at a time; the session's input handler serialises its calls.
class InputInjector {
public:
    virtual ~InputInjector() = default;

    // With mouseEventAbsolute, `dx` and `dy` are 0 ... 65535 across the whole desktop (the
    // rectangle the screen capturer grabs); `mouseData` is the wheel amount's bit pattern,
    // positive away from the user. The result is not examined: refused input is lost silently.
    virtual void sendMouseInput(std::uint32_t flags, std::int32_t dx, std::int32_t dy,
                                std::uint32_t mouseData) = 0;
    // Presses or releases `key`, one of the table's (physicalKeys in input.h).
    virtual void sendKeybdInput(const PhysicalKey& key, bool keyUp) = 0;
};

// The injector for this OS's interactive desktop. Windows: never fails (SendInput is looked up
// on first use). Linux: connects to the X display named by DISPLAY, which needs XTEST.
Result<std::unique_ptr<InputInjector>> newInputInjector();
