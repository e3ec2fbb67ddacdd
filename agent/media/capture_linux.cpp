#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "capture.h"
#include "format.h"
#include "handle.h"
#include "log.h"

namespace {

// Xlib reports protocol errors to one process-wide handler, whose default ends the process.
// Errors on the capturers' own connections are recorded per connection instead, for the call
// that caused them to find; errors on any other connection go on to the handler installed
// before. Threads: any; mu_ guards displays_ and previous_.
class XErrorTrap {
public:
    static XErrorTrap& instance() {
        static XErrorTrap trap;
        return trap;
    }

    void watch(Display* display) {
        std::lock_guard lock(mu_);
        if (!installed_) {
            previous_ = XSetErrorHandler(&XErrorTrap::handle);
            installed_ = true;
        }
        displays_.emplace_back(display, 0);
    }

    void unwatch(Display* display) {
        std::lock_guard lock(mu_);
        std::erase_if(displays_, [&](const auto& entry) { return entry.first == display; });
    }

    // The code of the last error on `display` since the previous call; 0 when there was none.
    int take(Display* display) {
        std::lock_guard lock(mu_);
        for (auto& [watched, code] : displays_) {
            if (watched == display) {
                return std::exchange(code, 0);
            }
        }
        return 0;
    }

private:
    static int handle(Display* display, XErrorEvent* event) {
        XErrorTrap& trap = instance();
        XErrorHandler previous = nullptr;
        {
            std::lock_guard lock(trap.mu_);
            for (auto& [watched, code] : trap.displays_) {
                if (watched == display) {
                    code = event->error_code;
                    return 0;
                }
            }
            previous = trap.previous_;
        }
        return previous != nullptr ? previous(display, event) : 0;
    }

    std::mutex mu_;
    std::vector<std::pair<Display*, int>> displays_;
    XErrorHandler previous_ = nullptr;
    bool installed_ = false;
};

// The capturer's own connection to the X server; its errors go to the trap while it is open.
void closeWatchedDisplay(Display* display) {
    XCloseDisplay(display);
    XErrorTrap::instance().unwatch(display);
}
using Connection = UniqueOwner<Display*, closeWatchedDisplay>;

// A System V shared memory segment, attached to this process. Marked for removal as soon as the
// X server has attached it too, so the system frees it whenever both let go.
class SharedSegment {
public:
    SharedSegment() = default;
    ~SharedSegment() { reset(); }
    SharedSegment(const SharedSegment&) = delete;
    SharedSegment& operator=(const SharedSegment&) = delete;

    bool create(std::size_t size) {
        id_ = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
        if (id_ < 0) {
            return false;
        }
        void* address = shmat(id_, nullptr, 0);
        if (address == reinterpret_cast<void*>(-1)) {
            return false;
        }
        address_ = static_cast<std::uint8_t*>(address);
        return true;
    }
    int id() const { return id_; }
    std::uint8_t* address() const { return address_; }
    void markForRemoval() {
        if (id_ >= 0) {
            shmctl(std::exchange(id_, -1), IPC_RMID, nullptr);
        }
    }
    void reset() {
        if (address_ != nullptr) {
            shmdt(std::exchange(address_, nullptr));
        }
        markForRemoval();
    }

private:
    int id_ = -1;
    std::uint8_t* address_ = nullptr;
};

// An XImage whose pixels belong to a SharedSegment: only the record itself is freed.
class SharedImage {
public:
    SharedImage() = default;
    ~SharedImage() { reset(); }
    SharedImage(const SharedImage&) = delete;
    SharedImage& operator=(const SharedImage&) = delete;

    void adopt(XImage* image) {
        reset();
        image_ = image;
    }
    XImage* get() const { return image_; }
    // Not XDestroyImage: for an image from XShmCreateImage it leaves the record itself
    // allocated (a leak the sanitizer shows), so the record is freed here; its pixels belong
    // to the segment.
    void reset() {
        if (image_ != nullptr) {
            XFree(std::exchange(image_, nullptr));
        }
    }

private:
    XImage* image_ = nullptr;
};

// The server's attachment of the segment.
class ServerAttachment {
public:
    ServerAttachment() = default;
    ~ServerAttachment() { reset(); }
    ServerAttachment(const ServerAttachment&) = delete;
    ServerAttachment& operator=(const ServerAttachment&) = delete;

    void set(Display* display, XShmSegmentInfo* info) {
        display_ = display;
        info_ = info;
    }
    void reset() {
        if (display_ != nullptr) {
            XShmDetach(display_, info_);
            XSync(display_, False);
            display_ = nullptr;
        }
    }

private:
    Display* display_ = nullptr;
    XShmSegmentInfo* info_ = nullptr;
};

struct ImageDestroyer {
    void operator()(XImage* image) const { XDestroyImage(image); }
};
using OwnedImage = std::unique_ptr<XImage, ImageDestroyer>;

struct XFreeDeleter {
    void operator()(void* data) const { XFree(data); }
};
using OwnedCursorImage = std::unique_ptr<XFixesCursorImage, XFreeDeleter>;

// The mouse pointer's picture, as 32-bit words of alpha, red, green and blue with the colours
// already multiplied by the alpha; the hot spot is the pixel that sits where the pointer is.
struct PointerImage {
    unsigned long serial = 0;  // the server's number for this picture
    int width = 0;
    int height = 0;
    int hotX = 0;
    int hotY = 0;
    std::vector<std::uint32_t> argb;
};

// Xlib hands the picture out with one unsigned long a pixel, which is 64 bits here.
PointerImage pointerImageOf(const XFixesCursorImage& image) {
    PointerImage pointer{image.cursor_serial, image.width, image.height,
                         image.xhot,          image.yhot,  {}};
    pointer.argb.resize(static_cast<std::size_t>(image.width) * image.height);
    for (std::size_t i = 0; i < pointer.argb.size(); ++i) {
        pointer.argb[i] = static_cast<std::uint32_t>(image.pixels[i]);
    }
    return pointer;
}

// `pointer` laid over the frame with its hot spot at (x, y), as much of it as falls inside.
void drawPointer(std::uint8_t* frame, std::int64_t width, std::int64_t height,
                 const PointerImage& pointer, std::int64_t x, std::int64_t y) {
    const std::int64_t left = x - pointer.hotX;
    const std::int64_t top = y - pointer.hotY;
    const std::int64_t fromX = std::max<std::int64_t>(0, -left);
    const std::int64_t toX = std::min<std::int64_t>(pointer.width, width - left);
    const std::int64_t fromY = std::max<std::int64_t>(0, -top);
    const std::int64_t toY = std::min<std::int64_t>(pointer.height, height - top);
    for (std::int64_t py = fromY; py < toY; ++py) {
        const std::uint32_t* source = pointer.argb.data() + py * pointer.width;
        std::uint8_t* row = frame + ((top + py) * width + left) * 4;
        for (std::int64_t px = fromX; px < toX; ++px) {
            const std::uint32_t s = source[px];
            const std::uint32_t keep = 255 - (s >> 24);
            if (keep == 255 && (s & 0xffffff) == 0) {
                continue;  // most of a pointer's square is clear
            }
            std::uint8_t* d = row + px * 4;
            for (int channel = 0; channel < 3; ++channel) {
                // Premultiplied "over": what shows through is the rest of the alpha; t / 255
                // rounded as (t + t / 256) / 256 for t < 65536.
                const std::uint32_t t = d[channel] * keep + 128;
                const std::uint32_t value = ((s >> (channel * 8)) & 0xff) + ((t + (t >> 8)) >> 8);
                d[channel] = static_cast<std::uint8_t>(std::min<std::uint32_t>(value, 255));
            }
        }
    }
}

// The whole X root window, copied with MIT-SHM straight into a segment both sides share, or,
// where the server offers no shared memory (a remote display), with plain GetImage requests;
// then the mouse pointer is drawn in, which the server leaves out of what it copies.
//
// The connection also hears of two things as events, read (without waiting) before each frame:
// RandR's notices that the screen's size changed, and XFIXES's that the pointer's picture did.
// So a frame costs the copy and one small request for where the pointer is; the picture itself
// is fetched again only after it has changed.
class XCapturer final : public ScreenCapturer {
public:
    static Result<std::unique_ptr<ScreenCapturer>> create() {
        auto capturer = std::unique_ptr<XCapturer>(new XCapturer());
        if (Result<void> ready = capturer->open(); !ready) {
            return std::unexpected(ready.error());
        }
        return capturer;
    }

    std::int64_t width() const override { return width_; }
    std::int64_t height() const override { return height_; }
    std::string_view method() const override { return shared_ ? "xshm" : "xgetimage"; }

    bool screenChanged() override {
        Display* display = connection_.get();
        if (display == nullptr) {
            return false;
        }
        readEvents();
        return DisplayWidth(display, screen_) != screenWidth_ ||
               DisplayHeight(display, screen_) != screenHeight_;
    }

    Result<Frame> captureFrame() override {
        Display* display = connection_.get();
        if (display == nullptr) {
            return fail("capturer is closed");
        }
        std::uint8_t* pixels = nullptr;
        if (shared_) {
            const Bool copied = XShmGetImage(display, root_, image_.get(), 0, 0, AllPlanes);
            XErrorTrap::instance().take(display);
            if (!copied) {
                return fail("XShmGetImage failed");
            }
            pixels = segment_.address();
        } else {
            // Each request brings a new image from Xlib; its rows are copied into the one
            // buffer.
            OwnedImage image(XGetImage(display, root_, 0, 0, static_cast<unsigned>(width_),
                                       static_cast<unsigned>(height_), AllPlanes, ZPixmap));
            XErrorTrap::instance().take(display);
            if (!image || image->bits_per_pixel != 32) {
                return fail("XGetImage failed");
            }
            const std::size_t row = static_cast<std::size_t>(width_) * 4;
            for (std::int64_t y = 0; y < height_; ++y) {
                std::memcpy(pixelBuf_.data() + static_cast<std::size_t>(y) * row,
                            image->data + y * image->bytes_per_line, row);
            }
            pixels = pixelBuf_.data();
        }
        addPointer(pixels);
        return Frame{std::span(pixels, frameBytes()), width_, height_};
    }

    void close() override {
        attachment_.reset();
        image_.reset();
        segment_.reset();
        connection_.reset();
        pixelBuf_ = {};
        pointer_.reset();
    }

private:
    XCapturer() = default;

    std::size_t frameBytes() const { return static_cast<std::size_t>(width_ * height_ * 4); }

    Result<void> open() {
        connection_ = Connection(XOpenDisplay(nullptr));
        if (connection_) {
            XErrorTrap::instance().watch(connection_.get());
        }
        Display* display = connection_.get();
        if (display == nullptr) {
            return fail("XOpenDisplay failed");
        }
        screen_ = DefaultScreen(display);
        root_ = RootWindow(display, screen_);
        screenWidth_ = DisplayWidth(display, screen_);
        screenHeight_ = DisplayHeight(display, screen_);
        if (screenWidth_ <= 0 || screenHeight_ <= 0) {
            return fail(
                textf("could not read screen size (got %dx%d)", screenWidth_, screenHeight_));
        }
        const FrameSize size = frameSizeFor(screenWidth_, screenHeight_);
        width_ = size.width;
        height_ = size.height;
        // The frame layout is the server's own in memory only for 32-bit little-endian pixels
        // with red, green and blue in the usual places; anything else would need converting.
        Visual* visual = DefaultVisual(display, screen_);
        const int depth = DefaultDepth(display, screen_);
        int bitsPerPixel = 0;
        int count = 0;
        if (XPixmapFormatValues* formats = XListPixmapFormats(display, &count)) {
            for (int i = 0; i < count; ++i) {
                if (formats[i].depth == depth) {
                    bitsPerPixel = formats[i].bits_per_pixel;
                }
            }
            XFree(formats);
        }
        if (bitsPerPixel != 32 || ImageByteOrder(display) != LSBFirst ||
            visual->red_mask != 0xff0000 || visual->green_mask != 0xff00 ||
            visual->blue_mask != 0xff) {
            return fail(textf("unsupported screen format: depth %d, %d bits per pixel", depth,
                              bitsPerPixel));
        }
        shared_ = XShmQueryExtension(display) && attachShared(visual, depth);
        if (!shared_) {
            pixelBuf_.resize(frameBytes());
        }
        listenForScreenChanges();
        followPointer();
        return {};
    }

    // Without RandR the screen keeps its size for the server's life.
    void listenForScreenChanges() {
        Display* display = connection_.get();
        int eventBase = 0;
        int errorBase = 0;
        int major = 0;
        int minor = 0;
        if (XRRQueryExtension(display, &eventBase, &errorBase) &&
            XRRQueryVersion(display, &major, &minor)) {
            XRRSelectInput(display, root_, RRScreenChangeNotifyMask);
            randrEventBase_ = eventBase;
        }
    }

    void followPointer() {
        Display* display = connection_.get();
        int eventBase = 0;
        int errorBase = 0;
        int major = 0;
        int minor = 0;
        if (!XFixesQueryExtension(display, &eventBase, &errorBase) ||
            !XFixesQueryVersion(display, &major, &minor)) {
            static std::once_flag told;
            std::call_once(told, [] {
                logf("the X server has no XFIXES extension: the picture shows no mouse pointer");
            });
            return;
        }
        XFixesSelectCursorInput(display, root_, XFixesDisplayCursorNotifyMask);
        fixesEventBase_ = eventBase;
        pointerStale_ = true;
    }

    // Takes in whatever events have arrived, without waiting for any.
    void readEvents() {
        Display* display = connection_.get();
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            if (randrEventBase_ && event.type == *randrEventBase_ + RRScreenChangeNotify) {
                // Brings Xlib's idea of the root's size up to date.
                XRRUpdateConfiguration(&event);
            } else if (fixesEventBase_ && event.type == *fixesEventBase_ + XFixesCursorNotify) {
                pointerStale_ = true;
            }
        }
    }

    void addPointer(std::uint8_t* pixels) {
        if (!fixesEventBase_) {
            return;
        }
        Display* display = connection_.get();
        readEvents();
        std::int64_t x = 0;
        std::int64_t y = 0;
        if (pointerStale_ || !pointer_) {
            // The picture's reply tells where the pointer is, too.
            OwnedCursorImage image(XFixesGetCursorImage(display));
            XErrorTrap::instance().take(display);
            if (!image) {
                return;
            }
            pointerStale_ = false;
            if (!pointer_ || pointer_->serial != image->cursor_serial) {
                pointer_ = pointerImageOf(*image);
            }
            x = image->x;
            y = image->y;
        } else {
            Window root = 0;
            Window child = 0;
            int rootX = 0;
            int rootY = 0;
            int windowX = 0;
            int windowY = 0;
            unsigned mask = 0;
            // False when the pointer is on another of the server's screens.
            if (!XQueryPointer(display, root_, &root, &child, &rootX, &rootY, &windowX, &windowY,
                               &mask)) {
                return;
            }
            x = rootX;
            y = rootY;
        }
        drawPointer(pixels, width_, height_, *pointer_, x, y);
    }

    // False when the server cannot share memory with this process after all; what was set up
    // is then released again.
    bool attachShared(Visual* visual, int depth) {
        Display* display = connection_.get();
        info_ = std::make_unique<XShmSegmentInfo>();
        XImage* image = XShmCreateImage(display, visual, static_cast<unsigned>(depth), ZPixmap,
                                        nullptr, info_.get(), static_cast<unsigned>(width_),
                                        static_cast<unsigned>(height_));
        if (image == nullptr) {
            return false;
        }
        image_.adopt(image);
        if (image->bytes_per_line != width_ * 4 || !segment_.create(frameBytes())) {
            image_.reset();
            segment_.reset();
            return false;
        }
        info_->shmid = segment_.id();
        info_->shmaddr = image->data = reinterpret_cast<char*>(segment_.address());
        info_->readOnly = False;
        XErrorTrap::instance().take(display);
        const Bool attached = XShmAttach(display, info_.get());
        XSync(display, False);
        const bool failed = !attached || XErrorTrap::instance().take(display) != 0;
        segment_.markForRemoval();
        if (failed) {
            image_.reset();
            segment_.reset();
            return false;
        }
        attachment_.set(display, info_.get());
        return true;
    }

    // Released in reverse order: the server's attachment, the image, the segment, the
    // connection.
    Connection connection_;
    std::unique_ptr<XShmSegmentInfo> info_;  // at a fixed address: the image points to it
    SharedSegment segment_;
    SharedImage image_;
    ServerAttachment attachment_;
    int screen_ = 0;
    Window root_ = 0;
    std::int64_t screenWidth_ = 0;  // the root's size when the capturer was created
    std::int64_t screenHeight_ = 0;
    std::int64_t width_ = 0;  // the frames' size
    std::int64_t height_ = 0;
    bool shared_ = false;
    std::vector<std::uint8_t> pixelBuf_;  // the plain path's one buffer
    std::optional<int> randrEventBase_;   // set when the server tells of size changes
    std::optional<int> fixesEventBase_;   // set when the server shows the pointer's picture
    std::optional<PointerImage> pointer_;
    bool pointerStale_ = false;  // the picture changed since pointer_ was fetched
};

}  // namespace

Result<std::unique_ptr<ScreenCapturer>> newScreenCapturer() {
    return XCapturer::create();
}
