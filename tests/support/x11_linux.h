// Small X11 helpers for tests that look at and drive windows on a test display.
#pragma once

#include <X11/Xlib.h>

#include <array>
#include <chrono>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// Undo Xlib's macros that clash with names in the test headers included after this one.
#undef None
#undef Bool
#undef Status

// A window of `width` x `height` at the top left corner that no window manager would move,
// mapped and with the keyboard focus; it hears the events of `eventMask`.
Window mapFocusedWindow(Display* display, int width, int height, long eventMask);

// Takes the next event off `display`'s queue, waiting for one until `deadline`; false when none
// came.
bool nextEventBefore(Display* display, XEvent& event,
                     std::chrono::steady_clock::time_point deadline);

// A connection to a test display, closed at the end. The windows it looks at belong to other
// programs and may go at any moment (a dialog closes as its answer arrives): an X error about
// such a window is passed over, where Xlib's default handler would end the test program.
class XConnection {
public:
    explicit XConnection(const std::string& name);  // throws when the display cannot be opened
    ~XConnection();
    XConnection(const XConnection&) = delete;
    XConnection& operator=(const XConnection&) = delete;
    Display* get() const { return display_; }

    // The mapped top-level windows that have a title, with their titles.
    std::vector<std::pair<Window, std::string>> titledWindows() const;
    // The title of a mapped window; nothing when it has none, is not mapped or has gone.
    std::optional<std::string> titleOf(Window window) const;
    // The mapped top-level window titled `title`, or 0.
    Window findWindow(const std::string& title) const;
    // What a window manager sends when the user clicks a window's close button.
    void askToClose(Window window) const;
    // Gives `window` the keyboard focus and types the keys (keysym names such as "Return",
    // "Tab", or a chord such as "Alt_L+y") through XTEST, as a user would.
    void typeInto(Window window, std::initializer_list<const char*> keys) const;
    // Moves the pointer to (x, y) of the root window and clicks the left button there through
    // XTEST, as a user would.
    void clickAt(int x, int y) const;
    // Where `window`'s top-left corner is on the root window, and its size: x, y, width, height.
    // Nothing once it has gone.
    std::optional<std::array<int, 4>> geometryOf(Window window) const;

private:
    Display* display_;
};
