// The X capturer against a virtual display, and the whole pipeline with the system's ffmpeg.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include "capture.h"
#include "encoder.h"
#include "support.h"
#include "xvfb_linux.h"

// Last: Xlib's macros (None, Bool, Status ...) would break the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

using namespace std::chrono_literals;

namespace {

struct Bgr {
    std::uint8_t b, g, r;
    bool operator==(const Bgr&) const = default;
};

// A test pattern in which neighbouring pixels, rows and channels all differ.
Bgr patternAt(int x, int y, int seed) {
    return {static_cast<std::uint8_t>(x * 5 + y + seed), static_cast<std::uint8_t>((y * 3) ^ x),
            static_cast<std::uint8_t>(x + y * 7 + seed * 13)};
}

// A borderless window at a fixed place on the display, showing the pattern. Without a window
// manager, what it shows is what the screen holds there.
class PatternWindow {
public:
    PatternWindow(const std::string& display, int x, int y, int width, int height)
        : display_(XOpenDisplay(display.c_str())), width_(width), height_(height) {
        if (display_ == nullptr) {
            throw std::runtime_error("cannot open " + display);
        }
        XSetWindowAttributes attributes{};
        attributes.override_redirect = True;
        attributes.background_pixel = 0;
        window_ =
            XCreateWindow(display_, DefaultRootWindow(display_), x, y, static_cast<unsigned>(width),
                          static_cast<unsigned>(height), 0, CopyFromParent, InputOutput,
                          CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
        XSelectInput(display_, window_, ExposureMask);
        XMapRaised(display_, window_);
        XEvent event;
        XWindowEvent(display_, window_, ExposureMask, &event);
    }
    ~PatternWindow() { XCloseDisplay(display_); }
    PatternWindow(const PatternWindow&) = delete;
    PatternWindow& operator=(const PatternWindow&) = delete;

    void draw(int seed) {
        // The image owns its malloc'ed pixels and frees them with itself.
        char* data =
            static_cast<char*>(std::malloc(static_cast<std::size_t>(width_ * height_ * 4)));
        XImage* image = XCreateImage(display_, DefaultVisual(display_, DefaultScreen(display_)), 24,
                                     ZPixmap, 0, data, static_cast<unsigned>(width_),
                                     static_cast<unsigned>(height_), 32, 0);
        for (int y = 0; y < height_; ++y) {
            for (int x = 0; x < width_; ++x) {
                const Bgr p = patternAt(x, y, seed);
                XPutPixel(image, x, y, (static_cast<unsigned long>(p.r) << 16) | (p.g << 8) | p.b);
            }
        }
        GC gc = XCreateGC(display_, window_, 0, nullptr);
        XPutImage(display_, window_, gc, image, 0, 0, 0, 0, static_cast<unsigned>(width_),
                  static_cast<unsigned>(height_));
        XFreeGC(display_, gc);
        XDestroyImage(image);
        XSync(display_, False);
    }

    // The whole screen as the server itself gives it to this connection, as B, G, R per pixel.
    std::vector<Bgr> screen(int width, int height) {
        XImage* image =
            XGetImage(display_, DefaultRootWindow(display_), 0, 0, static_cast<unsigned>(width),
                      static_cast<unsigned>(height), AllPlanes, ZPixmap);
        std::vector<Bgr> pixels;
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                const unsigned long p = XGetPixel(image, x, y);
                pixels.push_back({static_cast<std::uint8_t>(p), static_cast<std::uint8_t>(p >> 8),
                                  static_cast<std::uint8_t>(p >> 16)});
            }
        }
        XDestroyImage(image);
        return pixels;
    }

private:
    Display* display_;
    Window window_ = 0;
    int width_;
    int height_;
};

Bgr pixelOf(const Frame& frame, int x, int y) {
    const std::uint8_t* p =
        frame.pixels.data() + (static_cast<std::size_t>(y) * frame.width + x) * 4;
    return {p[0], p[1], p[2]};
}

// Where the pattern lies and whether the frame shows it there exactly, as a failure text.
std::string patternMismatch(const Frame& frame, int left, int top, int width, int height,
                            int seed) {
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            if (!(pixelOf(frame, left + x, top + y) == patternAt(x, y, seed))) {
                return "first difference at " + std::to_string(left + x) + "," +
                       std::to_string(top + y);
            }
        }
    }
    return "";
}

}  // namespace

TEST(XCapturer, CopiesTheScreenPixelExact) {
    struct Case {
        const char* name;
        std::vector<std::string> serverArgs;
        const char* method;
    };
    const Case cases[] = {
        {"shared memory", {}, "xshm"},
        {"plain requests on a server without MIT-SHM", {"-extension", "MIT-SHM"}, "xgetimage"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VirtualDisplay display(640, 400, c.serverArgs);
        ScopedEnv env("DISPLAY", display.name());
        PatternWindow window(display.name(), 37, 21, 300, 200);
        window.draw(1);

        Result<std::unique_ptr<ScreenCapturer>> capturer = newScreenCapturer();
        ASSERT_TRUE(capturer) << capturer.error().message();
        EXPECT_EQ((*capturer)->method(), c.method);
        EXPECT_EQ((*capturer)->width(), 640);
        EXPECT_EQ((*capturer)->height(), 400);

        Result<Frame> first = (*capturer)->captureFrame();
        ASSERT_TRUE(first) << first.error().message();
        ASSERT_EQ(first->width, 640);
        ASSERT_EQ(first->height, 400);
        ASSERT_EQ(first->pixels.size(), 640u * 400 * 4);
        EXPECT_EQ(patternMismatch(*first, 37, 21, 300, 200, 1), "");
        // Everywhere else too, the frame is what the server shows.
        const std::vector<Bgr> screen = window.screen(640, 400);
        for (int y = 0; y < 400; ++y) {
            for (int x = 0; x < 640; ++x) {
                ASSERT_EQ(pixelOf(*first, x, y), screen[static_cast<std::size_t>(y * 640 + x)])
                    << x << "," << y;
            }
        }

        // The next frame comes in the same buffer, with what the screen shows now.
        const std::uint8_t* buffer = first->pixels.data();
        window.draw(2);
        Result<Frame> second = (*capturer)->captureFrame();
        ASSERT_TRUE(second) << second.error().message();
        EXPECT_EQ(second->pixels.data(), buffer);
        EXPECT_EQ(patternMismatch(*second, 37, 21, 300, 200, 2), "");
        (*capturer)->close();
        (*capturer)->close();
    }
}

TEST(XCapturer, FailsWithoutADisplay) {
    ScopedEnv env("DISPLAY", ":4242");
    Result<std::unique_ptr<ScreenCapturer>> capturer = newScreenCapturer();
    ASSERT_FALSE(capturer);
    EXPECT_EQ(capturer.error().message(), "XOpenDisplay failed");
}

namespace {

// Keeps every sample. Threads: the sample reader thread writes, the test reads after close.
class CollectingTrack final : public SampleTrack {
public:
    Result<void> writeSample(MediaSample sample) override {
        std::lock_guard lock(mu_);
        samples.push_back(std::move(sample));
        return {};
    }
    std::mutex mu_;
    std::vector<MediaSample> samples;
};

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
    VirtualDisplay display(640, 360);
    ScopedEnv env("DISPLAY", display.name());
    ScopedEnv path("PATH", "/usr/bin:/bin");
    PatternWindow window(display.name(), 100, 50, 320, 200);
    window.draw(3);

    auto track = std::make_shared<CollectingTrack>();
    EncoderSeams seams;
    seams.newTrack = [&](const TrackFormat&) -> Result<std::shared_ptr<SampleTrack>> {
        return track;
    };
    Result<std::unique_ptr<VideoEncoder>> encoder = startVideoEncoder(std::move(seams));
    ASSERT_TRUE(encoder) << encoder.error().message();
    // About thirty frames, the picture changing under way.
    for (int seed = 4; seed < 24; ++seed) {
        std::this_thread::sleep_for(100ms);
        window.draw(seed);
    }
    (*encoder)->close();
    encoder->reset();

    TempDir tmp;
    std::string stream;
    for (const MediaSample& sample : track->samples) {
        EXPECT_LE(sample.data.size(), 32'768u);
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
    EXPECT_EQ(width, 640);
    EXPECT_EQ(height, 360);
    // Two seconds at fifteen a second, give or take what a loaded machine drops.
    EXPECT_GE(frames, 10);
}
