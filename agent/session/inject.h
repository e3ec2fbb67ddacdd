// The input-injection seam: one mouse record or one keyboard record at a time, in the terms
// Windows uses for them (mouse event flags, normalised absolute coordinates, wheel amounts in
// 120ths of a notch, virtual-key codes). Windows injects them with SendInput; Linux translates
// them for the XTEST extension of the X server.
#pragma once

#include <cstdint>
#include <memory>

#include "error.h"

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
    virtual void sendKeybdInput(std::uint16_t vk, bool keyUp) = 0;
};

// The injector for this OS's interactive desktop. Windows: never fails (SendInput is looked up
// on first use). Linux: connects to the X display named by DISPLAY, which needs XTEST.
Result<std::unique_ptr<InputInjector>> newInputInjector();
