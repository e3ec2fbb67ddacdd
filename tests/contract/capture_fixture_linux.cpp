// The screens of the X capturer: a private Xvfb with shared memory, and one without it, where
// the capturer falls back to plain requests. Without a window manager, what the pattern window
// shows is what the screen holds there.
#include <cstdlib>
#include <stdexcept>

#include "capture_contract.h"
#include "fixtures.h"
#include "xvfb_linux.h"

// Last: Xlib's macros (None, Bool, Status ...) would break the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

class XPatternScreen final : public PatternScreen {
public:
    explicit XPatternScreen(const std::vector<std::string>& serverArgs)
        : xvfb_(640, 400, serverArgs),
          env_("DISPLAY", xvfb_.name()),
          display_(XOpenDisplay(xvfb_.name().c_str())) {
        if (display_ == nullptr) {
            throw std::runtime_error("cannot open " + xvfb_.name());
        }
        XSetWindowAttributes attributes{};
        attributes.override_redirect = True;
        attributes.background_pixel = 0;
        window_ =
            XCreateWindow(display_, DefaultRootWindow(display_), place_.left, place_.top,
                          static_cast<unsigned>(place_.width), static_cast<unsigned>(place_.height),
                          0, CopyFromParent, InputOutput, CopyFromParent,
                          CWOverrideRedirect | CWBackPixel, &attributes);
        hidePointer();
        XSelectInput(display_, window_, ExposureMask);
        XMapRaised(display_, window_);
        XEvent event;
        XWindowEvent(display_, window_, ExposureMask, &event);
    }
    ~XPatternScreen() override { XCloseDisplay(display_); }

    std::int64_t width() const override { return DisplayWidth(display_, DefaultScreen(display_)); }
    std::int64_t height() const override {
        return DisplayHeight(display_, DefaultScreen(display_));
    }
    Place window() const override { return place_; }

    void draw(int seed) override {
        // The image owns its malloc'ed pixels and frees them with itself.
        char* data = static_cast<char*>(
            std::malloc(static_cast<std::size_t>(place_.width * place_.height * 4)));
        XImage* image = XCreateImage(display_, DefaultVisual(display_, DefaultScreen(display_)), 24,
                                     ZPixmap, 0, data, static_cast<unsigned>(place_.width),
                                     static_cast<unsigned>(place_.height), 32, 0);
        for (int y = 0; y < place_.height; ++y) {
            for (int x = 0; x < place_.width; ++x) {
                const Bgr p = patternAt(x, y, seed);
                XPutPixel(image, x, y, (static_cast<unsigned long>(p.r) << 16) | (p.g << 8) | p.b);
            }
        }
        GC gc = XCreateGC(display_, window_, 0, nullptr);
        XPutImage(display_, window_, gc, image, 0, 0, 0, 0, static_cast<unsigned>(place_.width),
                  static_cast<unsigned>(place_.height));
        XFreeGC(display_, gc);
        XDestroyImage(image);
        XSync(display_, False);
    }

    void settle() override { XSync(display_, False); }

    std::vector<Bgr> pixels() override {
        const unsigned w = static_cast<unsigned>(width());
        const unsigned h = static_cast<unsigned>(height());
        XImage* image =
            XGetImage(display_, DefaultRootWindow(display_), 0, 0, w, h, AllPlanes, ZPixmap);
        std::vector<Bgr> pixels;
        for (unsigned y = 0; y < h; ++y) {
            for (unsigned x = 0; x < w; ++x) {
                const unsigned long p = XGetPixel(image, static_cast<int>(x), static_cast<int>(y));
                pixels.push_back({static_cast<std::uint8_t>(p), static_cast<std::uint8_t>(p >> 8),
                                  static_cast<std::uint8_t>(p >> 16)});
            }
        }
        XDestroyImage(image);
        return pixels;
    }

private:
    // The capturer draws the pointer into its frames, and the server's own copy of the screen
    // leaves it out: a pointer that shows no pixel keeps the two alike everywhere, wherever it
    // is. What the pointer looks like in a frame is capture_test.cpp's.
    void hidePointer() {
        const char clear = 0;
        const Pixmap bits =
            XCreateBitmapFromData(display_, DefaultRootWindow(display_), &clear, 1, 1);
        XColor black{};
        const Cursor cursor = XCreatePixmapCursor(display_, bits, bits, &black, &black, 0, 0);
        XDefineCursor(display_, DefaultRootWindow(display_), cursor);
        XFreeCursor(display_, cursor);
        XFreePixmap(display_, bits);
    }

    VirtualDisplay xvfb_;
    ScopedEnv env_;
    Display* display_;
    Window window_ = 0;
    const Place place_{37, 21, 300, 200};
};

}  // namespace

std::vector<CaptureSetup> captureSetups() {
    return {
        {"SharedMemory", "xshm",
         [] { return std::make_unique<XPatternScreen>(std::vector<std::string>{}); }},
        {"PlainRequestsWithoutMitShm", "xgetimage",
         [] {
             return std::make_unique<XPatternScreen>(
                 std::vector<std::string>{"-extension", "MIT-SHM"});
         }},
    };
}
