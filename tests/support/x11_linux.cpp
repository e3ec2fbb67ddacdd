// XTest first: it needs the Xlib macros that x11_linux.h takes away.
#include <X11/extensions/XTest.h>

#include "x11_linux.h"

#include <poll.h>

#include <sstream>
#include <stdexcept>

Window mapFocusedWindow(Display* display, int width, int height, long eventMask) {
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.event_mask = eventMask | StructureNotifyMask;
    const Window window =
        XCreateWindow(display, DefaultRootWindow(display), 0, 0, width, height, 0, CopyFromParent,
                      InputOutput, CopyFromParent, CWOverrideRedirect | CWEventMask, &attributes);
    XMapWindow(display, window);
    for (XEvent event;
         XWindowEvent(display, window, StructureNotifyMask, &event), event.type != MapNotify;) {
    }
    XSetInputFocus(display, window, RevertToParent, CurrentTime);
    XSync(display, False);
    return window;
}

bool nextEventBefore(Display* display, XEvent& event,
                     std::chrono::steady_clock::time_point deadline) {
    while (XPending(display) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        pollfd p{.fd = ConnectionNumber(display), .events = POLLIN, .revents = 0};
        poll(&p, 1, 50);
    }
    XNextEvent(display, &event);
    return true;
}

XConnection::XConnection(const std::string& name) : display_(XOpenDisplay(name.c_str())) {
    if (display_ == nullptr) {
        throw std::runtime_error("cannot open X display " + name);
    }
}

XConnection::~XConnection() {
    XCloseDisplay(display_);
}

namespace {

// While one lives, X errors are ignored; the errors of the requests made meanwhile are
// collected before it goes (XSync), so none reaches the handler it restores.
class IgnoredXErrors {
public:
    explicit IgnoredXErrors(Display* display)
        : display_(display),
          previous_(XSetErrorHandler([](Display*, XErrorEvent*) { return 0; })) {}
    ~IgnoredXErrors() {
        XSync(display_, False);
        XSetErrorHandler(previous_);
    }
    IgnoredXErrors(const IgnoredXErrors&) = delete;
    IgnoredXErrors& operator=(const IgnoredXErrors&) = delete;

private:
    Display* display_;
    XErrorHandler previous_;
};

}  // namespace

std::optional<std::string> XConnection::titleOf(Window window) const {
    IgnoredXErrors ignored(display_);
    XWindowAttributes attributes;
    char* name = nullptr;
    if (XGetWindowAttributes(display_, window, &attributes) == 0 ||
        attributes.map_state != IsViewable || XFetchName(display_, window, &name) == 0 ||
        name == nullptr) {
        return std::nullopt;
    }
    std::string title(name);
    XFree(name);
    return title;
}

std::vector<std::pair<Window, std::string>> XConnection::titledWindows() const {
    std::vector<std::pair<Window, std::string>> found;
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &count)) {
        for (unsigned i = 0; i < count; ++i) {
            if (std::optional<std::string> title = titleOf(children[i])) {
                found.emplace_back(children[i], std::move(*title));
            }
        }
        XFree(children);
    }
    return found;
}

Window XConnection::findWindow(const std::string& title) const {
    for (const auto& [window, name] : titledWindows()) {
        if (name == title) {
            return window;
        }
    }
    return 0;
}

void XConnection::askToClose(Window window) const {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, window, False, NoEventMask, &event);
    XFlush(display_);
}

void XConnection::typeInto(Window window, std::initializer_list<const char*> keys) const {
    // The window may close after any key (Enter on a dialog), or before the first.
    IgnoredXErrors ignored(display_);
    XSetInputFocus(display_, window, RevertToParent, CurrentTime);
    XSync(display_, False);
    for (const char* key : keys) {
        // "Alt_L+y": the keys before the last are held down while it is pressed.
        std::vector<KeyCode> chord;
        std::istringstream names(key);
        for (std::string name; std::getline(names, name, '+');) {
            chord.push_back(XKeysymToKeycode(display_, XStringToKeysym(name.c_str())));
        }
        for (const KeyCode code : chord) {
            XTestFakeKeyEvent(display_, code, True, CurrentTime);
        }
        for (auto code = chord.rbegin(); code != chord.rend(); ++code) {
            XTestFakeKeyEvent(display_, *code, False, CurrentTime);
        }
        XSync(display_, False);
    }
}

void XConnection::clickAt(int x, int y) const {
    XTestFakeMotionEvent(display_, DefaultScreen(display_), x, y, CurrentTime);
    XTestFakeButtonEvent(display_, 1, True, CurrentTime);
    XTestFakeButtonEvent(display_, 1, False, CurrentTime);
    XSync(display_, False);
}

std::optional<std::array<int, 4>> XConnection::geometryOf(Window window) const {
    IgnoredXErrors ignored(display_);
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display_, window, &attributes) == 0) {
        return std::nullopt;
    }
    int x = 0;
    int y = 0;
    Window child = 0;
    if (XTranslateCoordinates(display_, window, DefaultRootWindow(display_), 0, 0, &x, &y,
                              &child) == 0) {
        return std::nullopt;
    }
    return std::array<int, 4>{x, y, attributes.width, attributes.height};
}
