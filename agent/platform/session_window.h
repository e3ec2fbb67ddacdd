// The small window shown while a viewer is connected: the person at the PC sees that someone is
// in, even with the tray icon hidden in an overflow area, and can end the session from it. It
// sits in the bottom-right corner of the primary screen, stays above other windows and never takes
// the keyboard focus, so that the viewer's typing keeps going where it went.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

// The window's title, by which the person (and the tests) can tell it from other windows.
inline constexpr std::string_view sessionWindowTitle = "Corvane Remote - session";

// Threads: show and hide from any thread; each hands its work to the window's own thread (the
// GTK loop on Linux, a thread with a message loop on Windows) and returns at once. `onEnd` runs
// on that thread, once per click on End session, and must not wait for anything that waits for
// the window. Once the destructor has returned, onEnd is no longer called.
class SessionWindow {
public:
    virtual ~SessionWindow() = default;
    // Shows the window with `text`, or changes the text and the action of one already shown.
    virtual void show(std::string_view text, std::function<void()> onEnd) = 0;
    // Takes the window down; nothing when none is shown.
    virtual void hide() = 0;
};

// The session window of this system. Without a display (Linux) show does nothing.
std::unique_ptr<SessionWindow> newSessionWindow();
