// The X client of the end-to-end tests: it fills the test display with a picture the viewer
// can check and reports the input the agent injects.
//
// Picture (the whole root window, any size): four coloured quadrants and, across the middle, a
// row of 24 black or white cells holding the wall clock in 2 ms units (low 24 bits, most
// significant cell first), redrawn as the clock moves, so a viewer that reads the row off a
// decoded frame knows when that picture was on the screen. When the screen changes size the
// picture is drawn anew over the new size, its quadrants and row in the same proportions.
//
// Standard output, one JSON object per line, times in milliseconds of the wall clock:
//   {"type":"ready","width":W,"height":H}
//   {"type":"resized","width":W,"height":H,"t":T}  the screen changed size, the picture followed
//   {"type":"warped","x":X,"y":Y}
//   {"type":"motion","x":X,"y":Y,"t":T}
//   {"type":"button","press":true|false,"button":N,"x":X,"y":Y,"t":T}
//   {"type":"key","press":true|false,"keysym":"a","text":"a","t":T}  text as the client reads it
//   {"type":"answered","title":...,"t":T} (T: when the last key went in) or
//   {"type":"no-window","title":...}
//   {"type":"windows","titles":[...]}
//   {"type":"clicked","title":...,"x":X,"y":Y,"t":T} or {"type":"no-window","title":...}
// Standard input, one command per line:
//   answer KEY[,KEY...] TITLE   types the keys into the window titled TITLE once it shows
//   windows                     lists the titles of the other windows on the screen
//   click FX,FY TITLE           clicks the left button at that point of the window titled TITLE
//                               (fractions of its width and height) once it shows
//   warp X Y                    puts the pointer there, out of the way of what a test looks at
//   still on|off                the clock stops (nothing on the screen changes) or runs again
//   busy on|off                 the whole screen but the clock row scrolls through coloured noise
//                               (a terminal scrolling text, as a link sees it) or shows the
//                               quadrants again
#include <X11/XKBlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <unistd.h>

#include "x11_linux.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int cells = 24;
constexpr long unitMs = 2;

double wallMs() {
    using namespace std::chrono;
    return duration<double, std::milli>(system_clock::now().time_since_epoch()).count();
}

std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// XLookupString's text is Latin-1 (German and French letters included); our lines are UTF-8.
std::string utf8FromLatin1(const char* text, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

void emit(const std::string& line) {
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

unsigned long rgb(int r, int g, int b) {
    return (static_cast<unsigned long>(r) << 16) | (static_cast<unsigned long>(g) << 8) |
           static_cast<unsigned long>(b);
}

class TestPattern {
public:
    explicit TestPattern(XConnection& x) : x_(x), d_(x.get()) {
        const int screen = DefaultScreen(d_);
        width_ = DisplayWidth(d_, screen);
        height_ = DisplayHeight(d_, screen);
        XSetWindowAttributes attributes{};
        attributes.background_pixel = rgb(0, 0, 0);
        attributes.event_mask = ExposureMask | PointerMotionMask | ButtonPressMask |
                                ButtonReleaseMask | KeyPressMask | KeyReleaseMask;
        window_ =
            XCreateWindow(d_, DefaultRootWindow(d_), 0, 0, width_, height_, 0, CopyFromParent,
                          InputOutput, CopyFromParent, CWBackPixel | CWEventMask, &attributes);
        XStoreName(d_, window_, "Test pattern");
        gc_ = XCreateGC(d_, window_, 0, nullptr);
        makeStrip();
        // The root window's size is the screen's: RandR changes reach us as its ConfigureNotify.
        XSelectInput(d_, DefaultRootWindow(d_), StructureNotifyMask);
        XMapWindow(d_, window_);
        XSync(d_, False);
        XSetInputFocus(d_, window_, RevertToParent, CurrentTime);
        // Xlib reads keys with its own copy of the layout, which only these events renew; a
        // test that sets another layout would otherwise see the keysyms of the first one.
        int opcode = 0;
        int error = 0;
        int major = XkbMajorVersion;
        int minor = XkbMinorVersion;
        if (XkbQueryExtension(d_, &opcode, &xkbEvent_, &error, &major, &minor)) {
            constexpr unsigned long events = XkbNewKeyboardNotifyMask | XkbMapNotifyMask;
            XkbSelectEvents(d_, XkbUseCoreKbd, events, events);
        }
    }
    ~TestPattern() {
        if (noise_ != 0) {
            XFreePixmap(d_, noise_);
            XFreePixmap(d_, back_);
        }
        XFreePixmap(d_, strip_);
        XFreeGC(d_, gc_);
        XDestroyWindow(d_, window_);
    }
    TestPattern(const TestPattern&) = delete;
    TestPattern& operator=(const TestPattern&) = delete;

    int width() const { return width_; }
    int height() const { return height_; }

    void drawAll() {
        const int w = width_ / 2;
        const int h = height_ / 2;
        fill(rgb(220, 40, 40), 0, 0, w, h);
        fill(rgb(40, 200, 40), w, 0, width_ - w, h);
        fill(rgb(40, 40, 220), 0, h, w, height_ - h);
        fill(rgb(230, 230, 40), w, h, width_ - w, height_ - h);
        shown_ = -1;
        scrolledAt_ = 0;
        drawClock();
    }

    // The row is drawn into a pixmap and copied in one request, so a capture never sees half
    // of an update.
    void drawClock() {
        if (still_) {
            return;
        }
        const double now = wallMs();
        const long value = (static_cast<long>(now) / unitMs) & ((1L << cells) - 1);
        if (value == shown_) {
            return;
        }
        shown_ = value;
        for (int i = 0; i < cells; ++i) {
            const bool one = ((value >> (cells - 1 - i)) & 1) != 0;
            XSetForeground(d_, gc_, one ? rgb(255, 255, 255) : rgb(0, 0, 0));
            XFillRectangle(d_, strip_, gc_, i * cellSize_, 0, cellSize_, cellSize_);
        }
        const int clockX = (width_ - cellSize_ * cells) / 2;
        const int clockY = (height_ - cellSize_) / 2;
        if (noise_ != 0 && now - scrolledAt_ >= scrollMs) {
            // The noise and the row are put together off screen and copied in one request, so
            // a capture never sees the noise over the row.
            scrolledAt_ = now;
            scroll_ = (scroll_ + scrollStep) % height_;
            const int top = height_ - scroll_;
            XCopyArea(d_, noise_, back_, gc_, 0, scroll_, width_, top, 0, 0);
            XCopyArea(d_, noise_, back_, gc_, 0, 0, width_, scroll_, 0, top);
            XCopyArea(d_, strip_, back_, gc_, 0, 0, cellSize_ * cells, cellSize_, clockX, clockY);
            XCopyArea(d_, back_, window_, gc_, 0, 0, width_, height_, 0, 0);
        } else if (noise_ == 0) {
            XCopyArea(d_, strip_, window_, gc_, 0, 0, cellSize_ * cells, cellSize_, clockX, clockY);
        }
        XFlush(d_);
    }

    void handle(XEvent& event) {
        const double t = wallMs();
        std::ostringstream line;
        switch (event.type) {
            case Expose:
                if (event.xexpose.count == 0) {
                    drawAll();
                }
                return;
            case MotionNotify:
                line << R"({"type":"motion","x":)" << event.xmotion.x << R"(,"y":)"
                     << event.xmotion.y;
                break;
            case ButtonPress:
            case ButtonRelease:
                if (event.type == ButtonPress) {
                    // Click to focus, as a desktop does: typing goes where the viewer clicked.
                    XSetInputFocus(d_, window_, RevertToParent, CurrentTime);
                }
                line << R"({"type":"button","press":)"
                     << (event.type == ButtonPress ? "true" : "false") << R"(,"button":)"
                     << event.xbutton.button << R"(,"x":)" << event.xbutton.x << R"(,"y":)"
                     << event.xbutton.y;
                break;
            case KeyPress:
            case KeyRelease: {
                char text[16] = {};
                KeySym keysym = 0;
                const int n = XLookupString(&event.xkey, text, sizeof text - 1, &keysym, nullptr);
                const char* name = XKeysymToString(keysym);
                line << R"({"type":"key","press":)" << (event.type == KeyPress ? "true" : "false")
                     << R"(,"keysym":)" << quoted(name != nullptr ? name : "") << R"(,"text":)"
                     << quoted(utf8FromLatin1(text, n));
                break;
            }
            case ConfigureNotify:
                if (event.xconfigure.window == DefaultRootWindow(d_) &&
                    (event.xconfigure.width != width_ || event.xconfigure.height != height_)) {
                    resize(event.xconfigure.width, event.xconfigure.height);
                    line << R"({"type":"resized","width":)" << width_ << R"(,"height":)" << height_;
                    break;
                }
                return;
            case MappingNotify:
                XRefreshKeyboardMapping(&event.xmapping);
                return;
            default:
                if (xkbEvent_ >= 0 && event.type == xkbEvent_) {
                    XkbRefreshKeyboardMapping(reinterpret_cast<XkbMapNotifyEvent*>(&event));
                }
                return;
        }
        line << R"(,"t":)" << std::fixed << t << "}";
        emit(line.str());
    }

    void command(const std::string& text) {
        std::istringstream in(text);
        std::string verb;
        in >> verb;
        if (verb == "windows") {
            std::string titles;
            for (const std::string& title : otherTitles()) {
                titles += (titles.empty() ? "" : ",") + quoted(title);
            }
            emit(R"({"type":"windows","titles":[)" + titles + "]}");
        } else if (verb == "answer") {
            std::string keys;
            std::string title;
            in >> keys;
            std::getline(in >> std::ws, title);
            answer(keys, title);
        } else if (verb == "click") {
            std::string at;
            std::string title;
            in >> at;
            std::getline(in >> std::ws, title);
            const auto comma = at.find(',');
            click(std::stod(at.substr(0, comma)), std::stod(at.substr(comma + 1)), title);
        } else if (verb == "still") {
            // "still on": the clock stops, and nothing on the picture changes until "still off".
            std::string on;
            in >> on;
            still_ = on == "on";
            emit(R"({"type":"still","on":)" + std::string(still_ ? "true" : "false") + "}");
        } else if (verb == "busy") {
            std::string on;
            in >> on;
            busy(on == "on");
            emit(R"({"type":"busy","on":)" + std::string(noise_ != 0 ? "true" : "false") + "}");
        } else if (verb == "warp") {
            int x = 0;
            int y = 0;
            in >> x >> y;
            XWarpPointer(d_, 0, DefaultRootWindow(d_), 0, 0, 0, 0, x, y);
            XSync(d_, False);
            emit(R"({"type":"warped","x":)" + std::to_string(x) + R"(,"y":)" + std::to_string(y) +
                 "}");
        }
    }

private:
    // The clock row's cells are a 32nd of the width, so the strip they are drawn in goes with
    // the size.
    void makeStrip() {
        if (strip_ != 0) {
            XFreePixmap(d_, strip_);
        }
        cellSize_ = width_ / 32;
        strip_ = XCreatePixmap(d_, window_, cellSize_ * cells, cellSize_,
                               DefaultDepth(d_, DefaultScreen(d_)));
    }

    void resize(int width, int height) {
        width_ = width;
        height_ = height;
        XResizeWindow(d_, window_, width_, height_);
        makeStrip();
        if (noise_ != 0) {
            busy(true);  // noise of the new size
        } else {
            drawAll();
        }
    }

    // The noise is made once, a screen's worth of 8x8 blocks of random colour, and scrolled: the
    // drawing costs two copies a step, and each step is a whole new picture to the encoder but
    // one it can mostly predict from the last, as a scrolling terminal is.
    void busy(bool on) {
        if (noise_ != 0) {
            XFreePixmap(d_, noise_);
            XFreePixmap(d_, back_);
            noise_ = back_ = 0;
        }
        if (on) {
            const int depth = DefaultDepth(d_, DefaultScreen(d_));
            noise_ = XCreatePixmap(d_, window_, width_, height_, depth);
            back_ = XCreatePixmap(d_, window_, width_, height_, depth);
            XImage* image = XCreateImage(d_, DefaultVisual(d_, DefaultScreen(d_)), depth, ZPixmap,
                                         0, nullptr, width_, height_, 32, 0);
            image->data = static_cast<char*>(
                std::malloc(static_cast<std::size_t>(image->bytes_per_line) * height_));
            std::uint32_t seed = 12345;
            for (int by = 0; by < height_; by += block) {
                for (int bx = 0; bx < width_; bx += block) {
                    seed = seed * 1664525u + 1013904223u;
                    const unsigned long pixel = seed >> 8;
                    for (int y = by; y < std::min(by + block, height_); ++y) {
                        for (int x = bx; x < std::min(bx + block, width_); ++x) {
                            XPutPixel(image, x, y, pixel);
                        }
                    }
                }
            }
            XPutImage(d_, noise_, gc_, image, 0, 0, 0, 0, width_, height_);
            XDestroyImage(image);  // frees the data too
            scroll_ = 0;
            scrolledAt_ = 0;
        }
        drawAll();
    }

    void fill(unsigned long pixel, int x, int y, int w, int h) {
        XSetForeground(d_, gc_, pixel);
        XFillRectangle(d_, window_, gc_, x, y, w, h);
    }

    std::vector<std::string> otherTitles() const {
        std::vector<std::string> titles;
        for (auto& [window, title] : x_.titledWindows()) {
            if (window != window_) {
                titles.push_back(std::move(title));
            }
        }
        return titles;
    }

    // Waits up to 15 s for the window, lets it settle (a question takes no keys for its first
    // 750 ms), then types. The picture keeps its clock meanwhile only roughly; nobody measures
    // while a dialog is open.
    void answer(const std::string& keys, const std::string& title) {
        Window target = 0;
        for (int i = 0; i < 150 && (target = x_.findWindow(title)) == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (target == 0) {
            emit(R"({"type":"no-window","title":)" + quoted(title) + "}");
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        std::vector<std::string> names;
        std::istringstream list(keys);
        for (std::string key; std::getline(list, key, ',');) {
            names.push_back(key);
        }
        for (const std::string& key : names) {
            x_.typeInto(target, {key.c_str()});
        }
        std::ostringstream line;
        line << R"({"type":"answered","title":)" << quoted(title) << R"(,"t":)" << std::fixed
             << wallMs() << "}";
        emit(line.str());
    }

    // Waits up to 15 s for the window, then clicks it at (fx, fy) of its size, where the pointer
    // then stays.
    void click(double fx, double fy, const std::string& title) {
        Window target = 0;
        for (int i = 0; i < 150 && (target = x_.findWindow(title)) == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        const auto geometry = target != 0 ? x_.geometryOf(target) : std::nullopt;
        if (!geometry) {
            emit(R"({"type":"no-window","title":)" + quoted(title) + "}");
            return;
        }
        const auto [left, top, width, height] = *geometry;
        const int x = left + static_cast<int>(fx * width);
        const int y = top + static_cast<int>(fy * height);
        x_.clickAt(x, y);
        std::ostringstream line;
        line << R"({"type":"clicked","title":)" << quoted(title) << R"(,"x":)" << x << R"(,"y":)"
             << y << R"(,"t":)" << std::fixed << wallMs() << "}";
        emit(line.str());
    }

    XConnection& x_;
    Display* d_;
    Window window_ = 0;
    GC gc_ = nullptr;
    Pixmap strip_ = 0;
    bool still_ = false;  // the clock stopped, for a screen that does not change
    // The noise of a busy screen and the picture put together from it; 0 while not busy.
    static constexpr int block = 8;
    static constexpr int scrollStep = 8;  // rows a step, one step every scrollMs
    static constexpr double scrollMs = 30;
    Pixmap noise_ = 0;
    Pixmap back_ = 0;
    int scroll_ = 0;
    double scrolledAt_ = 0;
    int width_ = 0;
    int height_ = 0;
    int cellSize_ = 0;
    long shown_ = -1;
    int xkbEvent_ = -1;  // the XKB extension's event type, when the server has it
};

}  // namespace

int main() {
    const char* name = std::getenv("DISPLAY");
    XConnection x(name != nullptr ? name : "");
    TestPattern screen(x);
    emit(R"({"type":"ready","width":)" + std::to_string(screen.width()) + R"(,"height":)" +
         std::to_string(screen.height()) + "}");
    std::string pending;
    pollfd fds[2] = {{ConnectionNumber(x.get()), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    for (;;) {
        while (XPending(x.get()) > 0) {
            XEvent event;
            XNextEvent(x.get(), &event);
            screen.handle(event);
        }
        screen.drawClock();
        if (poll(fds, 2, 1) < 0) {
            continue;
        }
        if ((fds[1].revents & (POLLIN | POLLHUP)) != 0) {
            char buffer[512];
            const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
            if (n <= 0) {
                return 0;  // the test has gone
            }
            pending.append(buffer, static_cast<size_t>(n));
            for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
                screen.command(pending.substr(0, end));
                pending.erase(0, end + 1);
            }
        }
    }
}
