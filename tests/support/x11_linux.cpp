// XTest first: it needs the Xlib macros that x11_linux.h takes away.
#include <X11/extensions/XTest.h>

#include "x11_linux.h"

#include <poll.h>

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

Window XConnection::findWindow(const std::string& title) const {
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    Window found = 0;
    if (XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &count)) {
        for (unsigned i = 0; i < count && found == 0; ++i) {
            XWindowAttributes attributes;
            char* name = nullptr;
            if (XGetWindowAttributes(display_, children[i], &attributes) &&
                attributes.map_state == IsViewable && XFetchName(display_, children[i], &name) &&
                name != nullptr) {
                if (title == name) {
                    found = children[i];
                }
                XFree(name);
            }
        }
        XFree(children);
    }
    return found;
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
    XSetInputFocus(display_, window, RevertToParent, CurrentTime);
    XSync(display_, False);
    for (const char* key : keys) {
        const KeyCode code = XKeysymToKeycode(display_, XStringToKeysym(key));
        XTestFakeKeyEvent(display_, code, True, CurrentTime);
        XTestFakeKeyEvent(display_, code, False, CurrentTime);
        XSync(display_, False);
    }
}
