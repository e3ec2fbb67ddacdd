// What only the X capturer does, and the whole pipeline with the system's ffmpeg. How it copies
// the screen is the contract both OSes keep (tests/contract/capture_contract.cpp).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "capture.h"
#include "capture_contract.h"
#include "encoder.h"
#include "fake_rtc.h"
#include "fixtures.h"
#include "log_capture.h"
#include "xvfb_linux.h"

// Last: Xlib's macros (None, Bool, Status ...) would break the headers above.
#include <X11/Xcursor/Xcursor.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

using namespace std::chrono_literals;

TEST(XCapturer, FailsWithoutADisplay) {
    ScopedEnv env("DISPLAY", ":4242");
    Result<std::unique_ptr<ScreenCapturer>> capturer = newScreenCapturer();
    ASSERT_FALSE(capturer);
    EXPECT_EQ(capturer.error().message(), "XOpenDisplay failed");
}

namespace {

// The root window as the server copies it, without the pointer: 0xRRGGBB a pixel.
std::vector<std::uint32_t> rootPixels(Display* display) {
    const int width = DisplayWidth(display, DefaultScreen(display));
    const int height = DisplayHeight(display, DefaultScreen(display));
    XImage* image =
        XGetImage(display, DefaultRootWindow(display), 0, 0, static_cast<unsigned>(width),
                  static_cast<unsigned>(height), AllPlanes, ZPixmap);
    std::vector<std::uint32_t> pixels;
    pixels.reserve(static_cast<std::size_t>(width) * height);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            pixels.push_back(static_cast<std::uint32_t>(XGetPixel(image, x, y)) & 0xffffff);
        }
    }
    XDestroyImage(image);
    return pixels;
}

// A private screen covered by one window that shows a picture, with a pointer of a picture the
// test chooses. DISPLAY names it while it lives.
class XScreen {
public:
    explicit XScreen(int width, int height, const std::vector<std::string>& serverArgs = {})
        : xvfb_(width, height, serverArgs),
          env_("DISPLAY", xvfb_.name()),
          display_(XOpenDisplay(xvfb_.name().c_str())),
          width_(width),
          height_(height) {
        if (display_ == nullptr) {
            throw std::runtime_error("cannot open " + xvfb_.name());
        }
        XSetWindowAttributes attributes{};
        attributes.override_redirect = True;
        window_ =
            XCreateWindow(display_, DefaultRootWindow(display_), 0, 0, static_cast<unsigned>(width),
                          static_cast<unsigned>(height), 0, CopyFromParent, InputOutput,
                          CopyFromParent, CWOverrideRedirect, &attributes);
        XSelectInput(display_, window_, ExposureMask);
        XMapRaised(display_, window_);
        XEvent event;
        XWindowEvent(display_, window_, ExposureMask, &event);
    }
    ~XScreen() { XCloseDisplay(display_); }
    XScreen(const XScreen&) = delete;
    XScreen& operator=(const XScreen&) = delete;

    const VirtualDisplay& xvfb() const { return xvfb_; }

    // Fills the window, which is as large as the screen was at the start, with `colour`'s
    // 0xRRGGBB of each pixel.
    void paint(const std::function<std::uint32_t(int, int)>& colour) {
        // The image owns its malloc'ed pixels and frees them with itself.
        char* data =
            static_cast<char*>(std::malloc(static_cast<std::size_t>(width_) * height_ * 4));
        XImage* image = XCreateImage(display_, DefaultVisual(display_, DefaultScreen(display_)), 24,
                                     ZPixmap, 0, data, static_cast<unsigned>(width_),
                                     static_cast<unsigned>(height_), 32, 0);
        for (int y = 0; y < height_; ++y) {
            for (int x = 0; x < width_; ++x) {
                XPutPixel(image, x, y, colour(x, y));
            }
        }
        GC gc = XCreateGC(display_, window_, 0, nullptr);
        XPutImage(display_, window_, gc, image, 0, 0, 0, 0, static_cast<unsigned>(width_),
                  static_cast<unsigned>(height_));
        XFreeGC(display_, gc);
        XDestroyImage(image);
        XSync(display_, False);
    }

    // The pointer's picture from now on: `argb` holds `width` x `height` words of alpha and
    // premultiplied red, green and blue.
    void setPointer(int width, int height, int hotX, int hotY,
                    const std::vector<std::uint32_t>& argb) {
        ASSERT_TRUE(XcursorSupportsARGB(display_)) << "the server shows no pictures in colour";
        XcursorImage* image = XcursorImageCreate(width, height);
        image->xhot = static_cast<XcursorDim>(hotX);
        image->yhot = static_cast<XcursorDim>(hotY);
        std::copy(argb.begin(), argb.end(), image->pixels);
        const Cursor cursor = XcursorImageLoadCursor(display_, image);
        XcursorImageDestroy(image);
        XDefineCursor(display_, DefaultRootWindow(display_), cursor);
        XFreeCursor(display_, cursor);
        XSync(display_, False);
    }

    // A pointer that shows no pixel.
    void hidePointer() { setPointer(1, 1, 0, 0, {0}); }

    void movePointer(int x, int y) {
        XWarpPointer(display_, 0, DefaultRootWindow(display_), 0, 0, 0, 0, x, y);
        XSync(display_, False);
    }

    // The screen as the server copies it, without the pointer: 0xRRGGBB a pixel.
    std::vector<std::uint32_t> pixels() { return rootPixels(display_); }

private:
    VirtualDisplay xvfb_;
    ScopedEnv env_;
    Display* display_;
    Window window_ = 0;
    int width_;
    int height_;
};

std::uint32_t rgbAt(const Frame& frame, std::int64_t x, std::int64_t y) {
    const std::uint8_t* p =
        frame.pixels.data() + static_cast<std::size_t>((y * frame.width + x) * 4);
    return static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[1]) << 8 | p[0];
}

std::uint32_t patternRgb(int x, int y) {
    const Bgr p = patternAt(x, y, 5);
    return static_cast<std::uint32_t>(p.r) << 16 | static_cast<std::uint32_t>(p.g) << 8 | p.b;
}

// Where the frame differs from `want` (0xRRGGBB of each frame pixel), or "".
std::string frameMismatch(const Frame& frame,
                          const std::function<std::uint32_t(std::int64_t, std::int64_t)>& want) {
    for (std::int64_t y = 0; y < frame.height; ++y) {
        for (std::int64_t x = 0; x < frame.width; ++x) {
            if (const std::uint32_t got = rgbAt(frame, x, y); got != want(x, y)) {
                char text[80];
                std::snprintf(text, sizeof text, "at %ld,%ld: %06x instead of %06x",
                              static_cast<long>(x), static_cast<long>(y), got, want(x, y));
                return text;
            }
        }
    }
    return "";
}

const std::vector<std::string> withoutMitShm = {"-extension", "MIT-SHM"};

}  // namespace

// The encoder's 4:2:0 picture needs an even width and height: an odd screen loses its last
// column or row, and the rest is copied from (0, 0) as it is.
TEST(XCapturer, OddScreensGiveFramesOfTheEvenSizeInside) {
    struct Case {
        int width, height;
        std::vector<std::string> serverArgs;
        const char* method;
        std::int64_t frameWidth, frameHeight;
    };
    const Case cases[] = {
        {1921, 1081, {}, "xshm", 1920, 1080},
        {1921, 1081, withoutMitShm, "xgetimage", 1920, 1080},
        {641, 400, {}, "xshm", 640, 400},
        {640, 401, withoutMitShm, "xgetimage", 640, 400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " " << c.method);
        XScreen screen(c.width, c.height, c.serverArgs);
        screen.hidePointer();
        screen.paint(patternRgb);
        Result<std::unique_ptr<ScreenCapturer>> capturer = newScreenCapturer();
        ASSERT_TRUE(capturer) << capturer.error().message();
        EXPECT_EQ((*capturer)->method(), c.method);
        EXPECT_EQ((*capturer)->width(), c.frameWidth);
        EXPECT_EQ((*capturer)->height(), c.frameHeight);
        Result<Frame> frame = (*capturer)->captureFrame();
        ASSERT_TRUE(frame) << frame.error().message();
        ASSERT_EQ(frame->width, c.frameWidth);
        ASSERT_EQ(frame->height, c.frameHeight);
        ASSERT_EQ(frame->pixels.size(), static_cast<std::size_t>(c.frameWidth * c.frameHeight * 4));
        const std::vector<std::uint32_t> shown = screen.pixels();
        EXPECT_EQ(frameMismatch(*frame,
                                [&](std::int64_t x, std::int64_t y) {
                                    return shown[static_cast<std::size_t>(y * c.width + x)];
                                }),
                  "");
    }
}

// A capturer keeps its size for life; it tells when the screen's has become another, and a
// new one takes the new size.
TEST(XCapturer, TellsWhenTheScreenHasChangedSize) {
    XScreen screen(1280, 720);
    screen.hidePointer();
    screen.paint(patternRgb);
    Result<std::unique_ptr<ScreenCapturer>> before = newScreenCapturer();
    ASSERT_TRUE(before) << before.error().message();
    EXPECT_FALSE((*before)->screenChanged());
    ASSERT_TRUE((*before)->captureFrame());
    EXPECT_FALSE((*before)->screenChanged());

    screen.xvfb().resize(1001, 601);
    EXPECT_TRUE(eventually([&] { return (*before)->screenChanged(); }, 5s));
    EXPECT_EQ((*before)->width(), 1280);
    EXPECT_EQ((*before)->height(), 720);

    Result<std::unique_ptr<ScreenCapturer>> after = newScreenCapturer();
    ASSERT_TRUE(after) << after.error().message();
    EXPECT_EQ((*after)->width(), 1000);
    EXPECT_EQ((*after)->height(), 600);
    EXPECT_FALSE((*after)->screenChanged());
    Result<Frame> frame = (*after)->captureFrame();
    ASSERT_TRUE(frame) << frame.error().message();
    EXPECT_EQ(frame->width, 1000);
    EXPECT_EQ(frame->height, 600);
    EXPECT_EQ(frameMismatch(*frame,
                            [](std::int64_t x, std::int64_t y) {
                                return patternRgb(static_cast<int>(x), static_cast<int>(y));
                            }),
              "");

    // Back to the first size: the first capturer fits again, the second no longer does.
    screen.xvfb().resize(1280, 720);
    EXPECT_TRUE(eventually([&] { return (*after)->screenChanged(); }, 5s));
    EXPECT_FALSE((*before)->screenChanged());
    (*before)->close();
    EXPECT_FALSE((*before)->screenChanged());
}

namespace {

// A pointer of 8 x 6 pixels with its hot spot at (3, 2): an opaque blue bottom row, above it
// two opaque magenta columns, three of half-covering white and three clear ones.
constexpr int pointerWidth = 8;
constexpr int pointerHeight = 6;
constexpr int pointerHotX = 3;
constexpr int pointerHotY = 2;

std::uint32_t pointerArgb(int x, int y) {
    if (y == pointerHeight - 1) {
        return 0xff0000ff;
    }
    if (x < 2) {
        return 0xffff00ff;
    }
    return x < 5 ? 0x80808080 : 0;
}

std::vector<std::uint32_t> pointerPicture(std::uint32_t (*argb)(int, int)) {
    std::vector<std::uint32_t> picture;
    for (int y = 0; y < pointerHeight; ++y) {
        for (int x = 0; x < pointerWidth; ++x) {
            picture.push_back(argb(x, y));
        }
    }
    return picture;
}

// A green screen: the half-covering white over it is 80ff80 whatever the rounding.
constexpr std::uint32_t green = 0x00ff00;

// What the frame shows over a green screen with the pointer's hot spot at (px, py).
std::uint32_t greenWithPointerAt(int px, int py, std::int64_t x, std::int64_t y) {
    const std::int64_t cx = x - px + pointerHotX;
    const std::int64_t cy = y - py + pointerHotY;
    if (cx < 0 || cy < 0 || cx >= pointerWidth || cy >= pointerHeight) {
        return green;
    }
    switch (pointerArgb(static_cast<int>(cx), static_cast<int>(cy))) {
        case 0xff0000ff:
            return 0x0000ff;
        case 0xffff00ff:
            return 0xff00ff;
        case 0x80808080:
            return 0x80ff80;
        default:
            return green;
    }
}

}  // namespace

// The pointer is drawn over the picture with its hot spot where the pointer is, blended by its
// alpha, and cut off where it overhangs the frame: at the screen's edges and at the column and
// row an odd screen's frame leaves out. Nothing else in the frame changes.
TEST(XCapturer, DrawsThePointerWhereItIs) {
    struct Place {
        const char* name;
        int x, y;
    };
    const Place places[] = {
        {"inside", 320, 200},
        {"top left corner", 0, 0},
        {"bottom right corner of the frame", 639, 399},
        {"the column the frame leaves out", 640, 100},
        {"the row the frame leaves out", 5, 400},
        {"the screen's bottom right corner", 640, 400},
    };
    for (const std::vector<std::string>& serverArgs : {std::vector<std::string>{}, withoutMitShm}) {
        XScreen screen(641, 401, serverArgs);
        screen.paint([](int, int) { return green; });
        screen.setPointer(pointerWidth, pointerHeight, pointerHotX, pointerHotY,
                          pointerPicture(pointerArgb));
        Result<std::unique_ptr<ScreenCapturer>> capturer = newScreenCapturer();
        ASSERT_TRUE(capturer) << capturer.error().message();
        for (const Place& place : places) {
            SCOPED_TRACE(testing::Message() << place.name << ", " << (*capturer)->method());
            screen.movePointer(place.x, place.y);
            Result<Frame> frame = (*capturer)->captureFrame();
            ASSERT_TRUE(frame) << frame.error().message();
            EXPECT_EQ(frameMismatch(*frame,
                                    [&](std::int64_t x, std::int64_t y) {
                                        return greenWithPointerAt(place.x, place.y, x, y);
                                    }),
                      "");
        }
    }
}

// The picture is fetched again when the pointer takes another look.
TEST(XCapturer, DrawsThePointersNewLook) {
    XScreen screen(640, 400);
    screen.paint([](int, int) { return green; });
    screen.setPointer(pointerWidth, pointerHeight, pointerHotX, pointerHotY,
                      pointerPicture(pointerArgb));
    screen.movePointer(100, 100);
    Result<std::unique_ptr<ScreenCapturer>> capturer = newScreenCapturer();
    ASSERT_TRUE(capturer) << capturer.error().message();
    Result<Frame> frame = (*capturer)->captureFrame();
    ASSERT_TRUE(frame) << frame.error().message();
    ASSERT_EQ(
        frameMismatch(*frame, [](std::int64_t x,
                                 std::int64_t y) { return greenWithPointerAt(100, 100, x, y); }),
        "");

    // The same size and hot spot, every pixel opaque red.
    screen.setPointer(pointerWidth, pointerHeight, pointerHotX, pointerHotY,
                      pointerPicture([](int, int) -> std::uint32_t { return 0xffff0000; }));
    std::string mismatch;
    EXPECT_TRUE(eventually(
        [&] {
            frame = (*capturer)->captureFrame();
            mismatch = frame ? frameMismatch(*frame,
                                             [](std::int64_t x, std::int64_t y) {
                                                 const bool under =
                                                     x >= 97 && x < 105 && y >= 98 && y < 104;
                                                 return under ? 0xff0000u : green;
                                             })
                             : frame.error().message();
            return mismatch.empty();
        },
        5s))
        << mismatch;
}

// A server without XFIXES shows no pointer to draw: the frames are the screen as it is, and
// the log says so once.
TEST(XCapturer, WithoutXfixesFramesHaveNoPointer) {
    // Xvfb without XFIXES aborts when a client leaves while another is there, or leaves
    // windows behind: its clients here come one at a time, and the screen is the bare root with
    // the server's own pointer in the middle.
    VirtualDisplay xvfb(640, 400, {"-extension", "XFIXES"});
    ScopedEnv env("DISPLAY", xvfb.name());
    std::vector<std::uint32_t> shown;
    {
        Display* display = XOpenDisplay(xvfb.name().c_str());
        ASSERT_NE(display, nullptr);
        shown = rootPixels(display);
        XCloseDisplay(display);
    }
    LogCapture log;
    for (int i = 0; i < 2; ++i) {
        Result<std::unique_ptr<ScreenCapturer>> capturer = newScreenCapturer();
        ASSERT_TRUE(capturer) << capturer.error().message();
        Result<Frame> frame = (*capturer)->captureFrame();
        ASSERT_TRUE(frame) << frame.error().message();
        EXPECT_EQ(frameMismatch(*frame,
                                [&](std::int64_t x, std::int64_t y) {
                                    return shown[static_cast<std::size_t>(y * 640 + x)];
                                }),
                  "");
    }
    EXPECT_EQ(log.messages(), std::vector<std::string>{"the X server has no XFIXES extension: "
                                                       "the picture shows no mouse pointer"});
}

namespace {

std::string runCommand(const std::string& command) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return output;
    }
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
        output += buffer;
    }
    pclose(pipe);
    return output;
}

}  // namespace

TEST(VideoPipeline, TheSystemEncoderMakesH264AtTheScreenSize) {
    std::unique_ptr<PatternScreen> screen = captureSetups().front().makeScreen();
    ScopedEnv path("PATH", "/usr/bin:/bin");
    screen->draw(3);

    auto track = std::make_shared<RecordingTrack>();
    EncoderSeams seams;
    seams.newTrack = [&](const TrackFormat&) -> Result<std::shared_ptr<SampleTrack>> {
        return track;
    };
    Result<std::unique_ptr<VideoEncoder>> encoder = startVideoEncoder(std::move(seams));
    ASSERT_TRUE(encoder) << encoder.error().message();
    // About thirty frames, the picture changing under way, and a viewer asking for a key frame
    // some way before the encoder's own second one.
    std::ptrdiff_t samplesAtRequest = 0;
    for (int seed = 4; seed < 24; ++seed) {
        std::this_thread::sleep_for(100ms);
        screen->draw(seed);
        if (seed == 10) {
            samplesAtRequest = std::ssize(track->samples());
            track->askForKeyFrame();
        }
    }
    (*encoder)->close();
    encoder->reset();

    TempDir tmp;
    std::string stream;
    const std::vector<MediaSample> samples = track->samples();
    ASSERT_FALSE(samples.empty());
    EXPECT_TRUE(samples.front().keyFrame);
    // The key frame follows at most the frames that were already on their way.
    const auto keyFrame = std::find_if(samples.begin() + samplesAtRequest, samples.end(),
                                       [](const MediaSample& sample) { return sample.keyFrame; });
    ASSERT_NE(keyFrame, samples.end());
    EXPECT_LE(keyFrame - samples.begin() - samplesAtRequest, 3);
    for (const MediaSample& sample : samples) {
        EXPECT_EQ(sample.duration, 66'666'666ns);
        stream.append(sample.data.begin(), sample.data.end());
    }
    ASSERT_GT(stream.size(), 4u);
    EXPECT_EQ(stream.substr(0, 4), std::string("\0\0\0\1", 4)) << "an Annex B byte stream";
    std::ofstream(tmp / "video.h264", std::ios::binary) << stream;
    const std::string probe = runCommand(
        "ffprobe -v error -count_frames -select_streams v:0 -show_entries "
        "stream=codec_name,width,height,nb_read_frames -of csv=p=0 '" +
        (tmp / "video.h264") + "'");
    int frames = 0;
    char codec[16] = {};
    int width = 0;
    int height = 0;
    ASSERT_EQ(std::sscanf(probe.c_str(), "%15[^,],%d,%d,%d", codec, &width, &height, &frames), 4)
        << probe;
    EXPECT_STREQ(codec, "h264");
    EXPECT_EQ(width, screen->width());
    EXPECT_EQ(height, screen->height());
    // Two seconds at fifteen a second, give or take what a loaded machine drops; one frame a
    // sample.
    EXPECT_GE(frames, 10);
    EXPECT_EQ(static_cast<std::size_t>(frames), samples.size());
}
