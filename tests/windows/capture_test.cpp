// The GDI capturer on recorded stand-ins for its calls, and the pipeline with a Windows encoder
// program. How it copies the real screen is the contract both OSes keep
// (tests/contract/capture_contract.cpp).
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "capture_contract.h"
#include "capture_windows.h"
#include "encoder.h"
#include "fake_rtc.h"
#include "signal_server.h"
#include "support.h"

using namespace std::chrono_literals;

namespace {

using U = std::uintptr_t;

constexpr U screenDC = 0x100;
constexpr U memDC = 0x200;
constexpr U bitmap = 0x300;
constexpr U oldBitmap = 0x400;
constexpr U arrow = 0x510;
constexpr U beam = 0x520;
// GetIconInfo's copies of a cursor's bitmaps: the cursor's handle plus these.
constexpr U maskCopy = 0x1;
constexpr U colorCopy = 0x2;
// A 32-bit result fills only the low half of the return register; the high half is noise.
constexpr U noise = 0xDEAD'BEEF'0000'0000;

struct FakeCursor {
    std::uint32_t flags = 0;  // hidden unless a test shows it
    U handle = arrow;
    std::int32_t x = 0;
    std::int32_t y = 0;
};

struct FakeHotSpot {
    std::uint32_t x, y;
    bool monochrome = false;  // no colour bitmap
};

// Records every call as text, in order. `failing` names the one call that fails.
struct FakeGdi {
    std::array<std::int32_t, 4> metrics{0, 0, 8, 4};  // x, y, width, height
    std::string failing;
    FakeCursor cursor;
    std::map<U, FakeHotSpot> hotSpots{{arrow, {1, 2}}, {beam, {3, 9, true}}};
    std::vector<std::string> calls;
    std::vector<bitmapInfoHeader> headers;
    int frame = 0;

    static std::string hex(U value) {
        char text[32];
        std::snprintf(text, sizeof text, "%#llx", static_cast<unsigned long long>(value));
        return text;
    }
    static std::string low(U value) { return std::to_string(static_cast<std::int32_t>(value)); }

    U result(const char* name, U success) { return failing == name ? noise : success; }

    GdiCalls table() {
        return {
            .getSystemMetrics =
                [this](U index) {
                    calls.push_back("GetSystemMetrics(" + low(index) + ")");
                    return noise | static_cast<std::uint32_t>(metrics[index - 76]);
                },
            .getDC =
                [this](U window) {
                    calls.push_back("GetDC(" + hex(window) + ")");
                    return failing == "GetDC" ? 0 : screenDC;
                },
            .releaseDC =
                [this](U window, U dc) {
                    calls.push_back("ReleaseDC(" + hex(window) + "," + hex(dc) + ")");
                    return U{1};
                },
            .createCompatibleDC =
                [this](U dc) {
                    calls.push_back("CreateCompatibleDC(" + hex(dc) + ")");
                    return failing == "CreateCompatibleDC" ? 0 : memDC;
                },
            .createCompatibleBmp =
                [this](U dc, U width, U height) {
                    calls.push_back("CreateCompatibleBitmap(" + hex(dc) + "," + low(width) + "," +
                                    low(height) + ")");
                    return failing == "CreateCompatibleBitmap" ? 0 : bitmap;
                },
            .selectObject =
                [this](U dc, U object) {
                    calls.push_back("SelectObject(" + hex(dc) + "," + hex(object) + ")");
                    return oldBitmap;
                },
            .deleteDC =
                [this](U dc) {
                    calls.push_back("DeleteDC(" + hex(dc) + ")");
                    return U{1};
                },
            .deleteObject =
                [this](U object) {
                    calls.push_back("DeleteObject(" + hex(object) + ")");
                    return U{1};
                },
            .bitBlt =
                [this](U dest, U x, U y, U width, U height, U source, U sourceX, U sourceY, U rop) {
                    calls.push_back("BitBlt(" + hex(dest) + "," + low(x) + "," + low(y) + "," +
                                    low(width) + "," + low(height) + "," + hex(source) + "," +
                                    low(sourceX) + "," + low(sourceY) + "," + hex(rop) + ")");
                    return result("BitBlt", noise | 1);
                },
            .getDIBits =
                [this](U dc, U bmp, U start, U lines, U bits, U info, U usage) {
                    calls.push_back("GetDIBits(" + hex(dc) + "," + hex(bmp) + "," + low(start) +
                                    "," + low(lines) + ",bits,header," + low(usage) + ")");
                    const auto& header = *reinterpret_cast<const bitmapInfoHeader*>(info);
                    headers.push_back(header);
                    auto* out = reinterpret_cast<std::uint8_t*>(bits);
                    const std::size_t size = static_cast<std::size_t>(header.biWidth) *
                                             static_cast<std::size_t>(-header.biHeight) * 4;
                    ++frame;
                    for (std::size_t i = 0; i < size; ++i) {
                        out[i] = static_cast<std::uint8_t>(i + static_cast<std::size_t>(frame));
                    }
                    return result("GetDIBits", noise | lines);
                },
            .getCursorInfo =
                [this](U info) {
                    auto& out = *reinterpret_cast<cursorInfo*>(info);
                    calls.push_back("GetCursorInfo(" + std::to_string(out.cbSize) + ")");
                    if (failing == "GetCursorInfo") {
                        return noise;
                    }
                    out.flags = cursor.flags;
                    out.hCursor = cursor.handle;
                    out.x = cursor.x;
                    out.y = cursor.y;
                    return noise | 1;
                },
            .getIconInfo =
                [this](U icon, U info) {
                    calls.push_back("GetIconInfo(" + hex(icon) + ")");
                    if (failing == "GetIconInfo") {
                        return noise;
                    }
                    const FakeHotSpot& hot = hotSpots.at(icon);
                    *reinterpret_cast<iconInfo*>(info) = {
                        .fIcon = 0,
                        .xHotspot = hot.x,
                        .yHotspot = hot.y,
                        .hbmMask = icon + maskCopy,
                        .hbmColor = hot.monochrome ? 0 : icon + colorCopy,
                    };
                    return noise | 1;
                },
            .drawIconEx =
                [this](U dc, U x, U y, U icon, U width, U height, U step, U brush, U flags) {
                    calls.push_back("DrawIconEx(" + hex(dc) + "," + low(x) + "," + low(y) + "," +
                                    hex(icon) + "," + low(width) + "," + low(height) + "," +
                                    low(step) + "," + hex(brush) + "," + low(flags) + ")");
                    return result("DrawIconEx", noise | 1);
                },
        };
    }
};

const std::vector<std::string> metricCalls = {"GetSystemMetrics(76)", "GetSystemMetrics(77)",
                                              "GetSystemMetrics(78)", "GetSystemMetrics(79)"};

std::vector<std::string> join(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace

TEST(GdiCapturer, FailedCreationReleasesWhatItAcquiredInReverse) {
    struct Case {
        std::array<std::int32_t, 4> metrics;
        std::string failing;
        std::string error;
        std::vector<std::string> calls;  // after the four metrics
    };
    const Case cases[] = {
        {{0, 0, 0, 1080}, "", "could not read screen size (got 0x1080)", {}},
        {{0, 0, 1920, -1}, "", "could not read screen size (got 1920x-1)", {}},
        {{0, 0, 8, 4}, "GetDC", "GetDC failed", {"GetDC(0)"}},
        {{0, 0, 8, 4},
         "CreateCompatibleDC",
         "CreateCompatibleDC failed",
         {"GetDC(0)", "CreateCompatibleDC(0x100)", "ReleaseDC(0,0x100)"}},
        {{0, 0, 8, 4},
         "CreateCompatibleBitmap",
         "CreateCompatibleBitmap failed",
         {"GetDC(0)", "CreateCompatibleDC(0x100)", "CreateCompatibleBitmap(0x100,8,4)",
          "DeleteDC(0x200)", "ReleaseDC(0,0x100)"}},
    };
    for (const Case& c : cases) {
        FakeGdi gdi{.metrics = c.metrics, .failing = c.failing};
        const GdiCalls calls = gdi.table();
        Result<std::unique_ptr<ScreenCapturer>> capturer = newScreenCapturer(calls);
        ASSERT_FALSE(capturer) << c.error;
        EXPECT_EQ(capturer.error().message(), c.error);
        EXPECT_EQ(gdi.calls, join(metricCalls, c.calls)) << c.error;
    }
}

TEST(GdiCapturer, CapturesIntoOneBufferAndClosesInReverse) {
    // A monitor left of and above the primary one: the virtual screen starts at (-5, -3).
    FakeGdi gdi{.metrics = {-5, -3, 8, 4}};
    const GdiCalls calls = gdi.table();
    Result<std::unique_ptr<ScreenCapturer>> capturer = newScreenCapturer(calls);
    ASSERT_TRUE(capturer) << capturer.error().message();
    EXPECT_EQ((*capturer)->width(), 8);
    EXPECT_EQ((*capturer)->height(), 4);
    EXPECT_EQ(gdi.calls, join(metricCalls,
                              {"GetDC(0)", "CreateCompatibleDC(0x100)",
                               "CreateCompatibleBitmap(0x100,8,4)", "SelectObject(0x200,0x300)"}));

    gdi.calls.clear();
    Result<Frame> first = (*capturer)->captureFrame();
    ASSERT_TRUE(first) << first.error().message();
    // SRCCOPY alone: CAPTUREBLT makes the local pointer blink.
    EXPECT_EQ(gdi.calls, (std::vector<std::string>{"BitBlt(0x200,0,0,8,4,0x100,-5,-3,0xcc0020)",
                                                   "GetCursorInfo(24)",
                                                   "GetDIBits(0x200,0x300,0,4,bits,header,0)"}));
    ASSERT_EQ(gdi.headers.size(), 1u);
    const bitmapInfoHeader& h = gdi.headers[0];
    EXPECT_EQ(h.biSize, 40u);
    EXPECT_EQ(h.biWidth, 8);
    EXPECT_EQ(h.biHeight, -4) << "rows must come top-down";
    EXPECT_EQ(h.biPlanes, 1);
    EXPECT_EQ(h.biBitCount, 32);
    EXPECT_EQ(h.biCompression, 0u);
    EXPECT_EQ(h.biSizeImage, 0u);
    EXPECT_EQ(h.biXPelsPerMeter, 0);
    EXPECT_EQ(h.biYPelsPerMeter, 0);
    EXPECT_EQ(h.biClrUsed, 0u);
    EXPECT_EQ(h.biClrImportant, 0u);
    ASSERT_EQ(first->pixels.size(), 8u * 4 * 4);
    EXPECT_EQ(first->pixels[0], 1);
    const std::uint8_t* buffer = first->pixels.data();

    Result<Frame> second = (*capturer)->captureFrame();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->pixels.data(), buffer) << "every frame goes into the one buffer";
    EXPECT_EQ(second->pixels[0], 2);

    gdi.calls.clear();
    (*capturer)->close();
    EXPECT_EQ(gdi.calls,
              (std::vector<std::string>{"SelectObject(0x200,0x400)", "DeleteObject(0x300)",
                                        "DeleteDC(0x200)", "ReleaseDC(0,0x100)"}));
    capturer->reset();
    EXPECT_EQ(gdi.calls.size(), 4u) << "closing twice released something twice";
}

TEST(GdiCapturer, AFailedFrameLeavesTheCapturerUsable) {
    for (const char* failing : {"BitBlt", "GetDIBits"}) {
        FakeGdi gdi;
        const GdiCalls calls = gdi.table();
        Result<std::unique_ptr<ScreenCapturer>> capturer = newScreenCapturer(calls);
        ASSERT_TRUE(capturer);
        gdi.failing = failing;
        gdi.calls.clear();
        Result<Frame> frame = (*capturer)->captureFrame();
        ASSERT_FALSE(frame);
        EXPECT_EQ(frame.error().message(), std::string(failing) + " failed");
        EXPECT_EQ(gdi.calls.back().substr(0, gdi.failing.size()), gdi.failing)
            << "calls went on after the failed one";
        gdi.failing.clear();
        EXPECT_TRUE((*capturer)->captureFrame()) << "after a failed " << failing;
    }
}

TEST(GdiCapturer, AnOddScreenLosesItsLastColumnOrRowNotItsOrigin) {
    struct Case {
        std::array<std::int32_t, 4> metrics;
        std::int64_t width, height;
    };
    const Case cases[] = {
        {{-7, -3, 9, 5}, 8, 4},
        {{0, 0, 9, 4}, 8, 4},
        {{0, 0, 8, 5}, 8, 4},
        {{0, 0, 8, 4}, 8, 4},
    };
    for (const Case& c : cases) {
        FakeGdi gdi{.metrics = c.metrics};
        const GdiCalls calls = gdi.table();
        Result<std::unique_ptr<ScreenCapturer>> capturer = newScreenCapturer(calls);
        ASSERT_TRUE(capturer) << capturer.error().message();
        const std::string size = std::to_string(c.width) + "," + std::to_string(c.height);
        EXPECT_EQ(gdi.calls[6], "CreateCompatibleBitmap(0x100," + size + ")");
        EXPECT_EQ((*capturer)->width(), c.width);
        EXPECT_EQ((*capturer)->height(), c.height);
        gdi.calls.clear();
        Result<Frame> frame = (*capturer)->captureFrame();
        ASSERT_TRUE(frame);
        EXPECT_EQ(gdi.calls.front(), "BitBlt(0x200,0,0," + size + ",0x100," +
                                         std::to_string(c.metrics[0]) + "," +
                                         std::to_string(c.metrics[1]) + ",0xcc0020)");
        EXPECT_EQ(gdi.calls.back(),
                  "GetDIBits(0x200,0x300,0," + std::to_string(c.height) + ",bits,header,0)");
        EXPECT_EQ(gdi.headers.at(0).biWidth, c.width);
        EXPECT_EQ(gdi.headers.at(0).biHeight, -c.height);
        EXPECT_EQ(frame->width, c.width);
        EXPECT_EQ(frame->height, c.height);
        EXPECT_EQ(frame->pixels.size(), static_cast<std::size_t>(c.width * c.height * 4));
    }
}

TEST(GdiCapturer, TheScreenHasChangedWhenAnyEdgeDiffersFromCreation) {
    FakeGdi gdi{.metrics = {-5, -3, 9, 5}};
    const GdiCalls calls = gdi.table();
    Result<std::unique_ptr<ScreenCapturer>> capturer = newScreenCapturer(calls);
    ASSERT_TRUE(capturer);
    gdi.calls.clear();
    EXPECT_FALSE((*capturer)->screenChanged());
    EXPECT_EQ(gdi.calls, metricCalls) << "it asks only for the four metrics";

    struct Case {
        std::array<std::int32_t, 4> metrics;
        const char* what;
    };
    const Case cases[] = {
        {{0, -3, 9, 5}, "a monitor on the left unplugged"},
        {{-5, 0, 9, 5}, "a monitor above unplugged"},
        {{-5, -3, 10, 5}, "wider"},
        {{-5, -3, 9, 6}, "taller"},
        // The same frame size, but not the same screen: the capturer's picture would be off.
        {{-5, -3, 8, 5}, "a column narrower"},
        {{-4, -3, 9, 5}, "the same size, moved"},
    };
    for (const Case& c : cases) {
        gdi.metrics = c.metrics;
        EXPECT_TRUE((*capturer)->screenChanged()) << c.what;
    }
    // Against the rectangle it was created for, not the last one read.
    gdi.metrics = {-5, -3, 9, 5};
    EXPECT_FALSE((*capturer)->screenChanged());
}

TEST(GdiCapturer, DrawsThePointerWithItsHotSpotAtThePointerInTheFrame) {
    struct Case {
        const char* what;
        std::array<std::int32_t, 4> metrics;
        FakeCursor cursor;
        std::vector<std::string> calls;  // between BitBlt and GetDIBits
    };
    const Case cases[] = {
        {"the primary monitor's top left is the frame's",
         {0, 0, 8, 4},
         {.flags = 1, .handle = arrow, .x = 5, .y = 3},
         {"GetCursorInfo(24)", "GetIconInfo(0x510)", "DeleteObject(0x512)", "DeleteObject(0x511)",
          "DrawIconEx(0x200,4,1,0x510,0,0,0,0,3)"}},
        {"a monitor left of and above the primary one",
         {-5, -3, 8, 4},
         {.flags = 1, .handle = arrow, .x = -2, .y = 0},
         {"GetCursorInfo(24)", "GetIconInfo(0x510)", "DeleteObject(0x512)", "DeleteObject(0x511)",
          "DrawIconEx(0x200,2,1,0x510,0,0,0,0,3)"}},
        {"a hot spot beyond the frame's edge: drawn in part, clipped by the bitmap",
         {-5, -3, 8, 4},
         {.flags = 1, .handle = beam, .x = -5, .y = -3},
         {"GetCursorInfo(24)", "GetIconInfo(0x520)", "DeleteObject(0x521)",
          "DrawIconEx(0x200,-3,-9,0x520,0,0,0,0,3)"}},
    };
    for (const Case& c : cases) {
        FakeGdi gdi{.metrics = c.metrics, .cursor = c.cursor};
        const GdiCalls calls = gdi.table();
        Result<std::unique_ptr<ScreenCapturer>> capturer = newScreenCapturer(calls);
        ASSERT_TRUE(capturer);
        gdi.calls.clear();
        ASSERT_TRUE((*capturer)->captureFrame()) << c.what;
        ASSERT_EQ(gdi.calls.size(), c.calls.size() + 2) << c.what;
        EXPECT_EQ(std::vector(gdi.calls.begin() + 1, gdi.calls.end() - 1), c.calls) << c.what;
        EXPECT_EQ(gdi.calls.front().substr(0, 7), "BitBlt(");
        EXPECT_EQ(gdi.calls.back().substr(0, 10), "GetDIBits(");
    }
}

TEST(GdiCapturer, APointerThatCannotBeDrawnLeavesThePictureAsItIs) {
    struct Case {
        const char* what;
        FakeCursor cursor;
        std::string failing;
        std::vector<std::string> calls;  // between BitBlt and GetDIBits
    };
    const Case cases[] = {
        {"hidden", {.flags = 0}, "", {"GetCursorInfo(24)"}},
        {"suppressed by touch input", {.flags = 2}, "", {"GetCursorInfo(24)"}},
        {"showing without a shape", {.flags = 1, .handle = 0}, "", {"GetCursorInfo(24)"}},
        {"no cursor information", {.flags = 1}, "GetCursorInfo", {"GetCursorInfo(24)"}},
        {"no hot spot", {.flags = 1}, "GetIconInfo", {"GetCursorInfo(24)", "GetIconInfo(0x510)"}},
        {"not drawn",
         {.flags = 1},
         "DrawIconEx",
         {"GetCursorInfo(24)", "GetIconInfo(0x510)", "DeleteObject(0x512)", "DeleteObject(0x511)",
          "DrawIconEx(0x200,-1,-2,0x510,0,0,0,0,3)"}},
    };
    for (const Case& c : cases) {
        FakeGdi gdi{.cursor = c.cursor};
        const GdiCalls calls = gdi.table();
        Result<std::unique_ptr<ScreenCapturer>> capturer = newScreenCapturer(calls);
        ASSERT_TRUE(capturer);
        gdi.calls.clear();
        gdi.failing = c.failing;
        Result<Frame> frame = (*capturer)->captureFrame();
        ASSERT_TRUE(frame) << c.what << ": " << frame.error().message();
        EXPECT_EQ(std::vector(gdi.calls.begin() + 1, gdi.calls.end() - 1), c.calls) << c.what;
        EXPECT_EQ(gdi.calls.back().substr(0, 10), "GetDIBits(") << c.what;
    }
}

TEST(GdiCapturer, AsksForAHotSpotOnlyWhenThePointerChangesShape) {
    FakeGdi gdi{.cursor = {.flags = 1, .handle = arrow, .x = 3, .y = 3}};
    const GdiCalls calls = gdi.table();
    Result<std::unique_ptr<ScreenCapturer>> capturer = newScreenCapturer(calls);
    ASSERT_TRUE(capturer);
    // What each frame asks between BitBlt and GetDIBits.
    const auto frame = [&] {
        gdi.calls.clear();
        EXPECT_TRUE((*capturer)->captureFrame());
        return std::vector(gdi.calls.begin() + 1, gdi.calls.end() - 1);
    };
    frame();
    gdi.cursor.x = 6;
    EXPECT_EQ(frame(), (std::vector<std::string>{"GetCursorInfo(24)",
                                                 "DrawIconEx(0x200,5,1,0x510,0,0,0,0,3)"}))
        << "moved, same shape";
    gdi.cursor.handle = beam;
    EXPECT_EQ(frame(), (std::vector<std::string>{"GetCursorInfo(24)", "GetIconInfo(0x520)",
                                                 "DeleteObject(0x521)",
                                                 "DrawIconEx(0x200,3,-6,0x520,0,0,0,0,3)"}))
        << "a new shape brings its own hot spot";
    gdi.cursor.flags = 0;
    frame();
    gdi.cursor.flags = 1;
    EXPECT_EQ(frame(), (std::vector<std::string>{"GetCursorInfo(24)",
                                                 "DrawIconEx(0x200,3,-6,0x520,0,0,0,0,3)"}))
        << "hidden and shown again, same shape";
    gdi.cursor.handle = arrow;
    gdi.failing = "GetIconInfo";
    EXPECT_EQ(frame(), (std::vector<std::string>{"GetCursorInfo(24)", "GetIconInfo(0x510)"}));
    gdi.failing.clear();
    EXPECT_EQ(frame(), (std::vector<std::string>{"GetCursorInfo(24)", "GetIconInfo(0x510)",
                                                 "DeleteObject(0x512)", "DeleteObject(0x511)",
                                                 "DrawIconEx(0x200,5,1,0x510,0,0,0,0,3)"}))
        << "a hot spot that could not be read is asked for again";
}

namespace {

// A frame's pixels in a rectangle, without the byte that carries no meaning.
std::vector<std::uint32_t> areaOf(const Frame& frame, int left, int top, int width, int height) {
    std::vector<std::uint32_t> pixels;
    for (int y = top; y < top + height; ++y) {
        for (int x = left; x < left + width; ++x) {
            std::uint32_t p = 0;
            std::memcpy(
                &p, frame.pixels.data() + static_cast<std::size_t>((y * frame.width + x) * 4), 4);
            pixels.push_back(p & 0xFFFFFF);
        }
    }
    return pixels;
}

// A white top-most window whose class cursor is the arrow, with the pointer in its middle.
class PointerOverWindow {
public:
    static constexpr int left = 400, top = 200, width = 120, height = 90;

    PointerOverWindow() {
        WNDCLASSW windowClass{};
        windowClass.lpfnWndProc = DefWindowProcW;
        windowClass.hInstance = GetModuleHandleW(nullptr);
        windowClass.hCursor = arrow();
        windowClass.hbrBackground = static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH));
        windowClass.lpszClassName = L"CorvanePointerTest";
        RegisterClassW(&windowClass);
        window_ = CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, L"CorvanePointerTest", L"",
                                  WS_POPUP | WS_VISIBLE, left, top, width, height, nullptr, nullptr,
                                  windowClass.hInstance, nullptr);
        SetForegroundWindow(window_);
        SetCursorPos(left + width / 2, top + height / 2);
        settle();
        SetCursor(arrow());
    }
    ~PointerOverWindow() {
        DestroyWindow(window_);
        UnregisterClassW(L"CorvanePointerTest", GetModuleHandleW(nullptr));
    }

    static HCURSOR arrow() { return LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW)); }

    void settle() {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            DispatchMessageW(&msg);
        }
    }

    // The window as a frame should show it: white, and the arrow drawn by the test's own calls
    // with its hot spot on the pointer.
    static std::vector<std::uint32_t> expected(bool withPointer) {
        HDC screen = GetDC(nullptr);
        HDC memory = CreateCompatibleDC(screen);
        HBITMAP picture = CreateCompatibleBitmap(screen, width, height);
        HGDIOBJ old = SelectObject(memory, picture);
        const RECT all{0, 0, width, height};
        FillRect(memory, &all, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
        if (withPointer) {
            ICONINFO icon{};
            GetIconInfo(arrow(), &icon);
            DeleteObject(icon.hbmMask);
            DeleteObject(icon.hbmColor);
            DrawIconEx(memory, width / 2 - static_cast<int>(icon.xHotspot),
                       height / 2 - static_cast<int>(icon.yHotspot), arrow(), 0, 0, 0, nullptr,
                       DI_NORMAL);
        }
        SelectObject(memory, old);
        BITMAPINFO info{};
        info.bmiHeader.biSize = sizeof info.bmiHeader;
        info.bmiHeader.biWidth = width;
        info.bmiHeader.biHeight = -height;
        info.bmiHeader.biPlanes = 1;
        info.bmiHeader.biBitCount = 32;
        info.bmiHeader.biCompression = BI_RGB;
        std::vector<std::uint32_t> pixels(width * height);
        GetDIBits(memory, picture, 0, height, pixels.data(), &info, DIB_RGB_COLORS);
        DeleteObject(picture);
        DeleteDC(memory);
        ReleaseDC(nullptr, screen);
        for (std::uint32_t& p : pixels) {
            p &= 0xFFFFFF;
        }
        return pixels;
    }

private:
    HWND window_ = nullptr;
};

}  // namespace

TEST(GdiCapturer, RealFramesShowThePointerWhereItIsUnlessItIsHidden) {
    PointerOverWindow screen;
    Result<std::unique_ptr<ScreenCapturer>> capturer = newScreenCapturer();
    ASSERT_TRUE(capturer) << capturer.error().message();
    const auto shows = [&](const std::vector<std::uint32_t>& want) {
        std::size_t differing = 0;
        const bool shown = eventually(
            [&] {
                screen.settle();
                Result<Frame> frame = (*capturer)->captureFrame();
                if (!frame) {
                    return false;
                }
                const std::vector<std::uint32_t> got =
                    areaOf(*frame, screen.left, screen.top, screen.width, screen.height);
                differing = 0;
                for (std::size_t i = 0; i < got.size(); ++i) {
                    differing += got[i] != want[i];
                }
                return differing == 0;
            },
            10s);
        EXPECT_TRUE(shown) << differing << " pixels differ";
    };
    const std::vector<std::uint32_t> withPointer = PointerOverWindow::expected(true);
    const std::vector<std::uint32_t> without = PointerOverWindow::expected(false);
    ASSERT_NE(withPointer, without) << "the arrow draws nothing here";
    shows(withPointer);
    ShowCursor(FALSE);
    shows(without);
    ShowCursor(TRUE);
    shows(withPointer);
}

TEST(GdiCapturer, TwoRealCapturersLiveSideBySideAndCloseInEitherOrder) {
    // What the encoder does when captures keep failing: a new capturer while the old one lives.
    std::unique_ptr<PatternScreen> screen = captureSetups().at(0).makeScreen();
    screen->draw(3);
    const PatternScreen::Place at = screen->window();
    std::vector<std::uint32_t> pattern;
    for (int y = 0; y < at.height; ++y) {
        for (int x = 0; x < at.width; ++x) {
            const Bgr p = patternAt(x, y, 3);
            pattern.push_back(p.b | std::uint32_t{p.g} << 8 | std::uint32_t{p.r} << 16);
        }
    }
    const auto showsPattern = [&](ScreenCapturer& capturer) {
        return eventually(
            [&] {
                screen->settle();
                Result<Frame> frame = capturer.captureFrame();
                return frame && areaOf(*frame, at.left, at.top, at.width, at.height) == pattern;
            },
            10s);
    };
    for (const bool oldClosesFirst : {true, false}) {
        Result<std::unique_ptr<ScreenCapturer>> old = newScreenCapturer();
        ASSERT_TRUE(old) << old.error().message();
        ASSERT_TRUE(showsPattern(**old));
        Result<std::unique_ptr<ScreenCapturer>> replacement = newScreenCapturer();
        ASSERT_TRUE(replacement) << replacement.error().message();
        EXPECT_TRUE(showsPattern(**replacement));
        EXPECT_TRUE(showsPattern(**old));
        ScreenCapturer& first = oldClosesFirst ? **old : **replacement;
        ScreenCapturer& second = oldClosesFirst ? **replacement : **old;
        first.close();
        EXPECT_TRUE(showsPattern(second))
            << "after the " << (oldClosesFirst ? "old" : "new") << " one closed";
        second.close();
    }
}

namespace {

EncoderSeams collectInto(const std::shared_ptr<RecordingTrack>& track) {
    EncoderSeams seams;
    seams.newTrack = [track](const TrackFormat&) -> Result<std::shared_ptr<SampleTrack>> {
        return track;
    };
    return seams;
}

}  // namespace

TEST(VideoPipeline, RunsAWindowsEncoderFoundOnPath) {
    // The stand-in as "ffmpeg.exe" in a directory with spaces, found through PATH and PATHEXT
    // and started through a quoted command line.
    TempDir tmp;
    const std::string dir = tmp / "Corvane Remote tools";
    const std::string program = dir + "\\ffmpeg.exe";
    ASSERT_TRUE(CreateDirectoryW(widen(dir).c_str(), nullptr));
    ASSERT_TRUE(
        CopyFileW(widen(nativePath(STAND_IN_ENCODER)).c_str(), widen(program).c_str(), TRUE));
    ScopedEnv path("PATH", dir + ";C:\\windows\\system32");
    ScopedEnv pathExt("PATHEXT", ".COM;.EXE");
    ScopedEnv mode("CORVANE_STAND_IN", "encode");
    ScopedEnv record("CORVANE_STAND_IN_RECORD", tmp / "record");

    auto track = std::make_shared<RecordingTrack>();
    Result<std::unique_ptr<VideoEncoder>> encoder = startVideoEncoder(collectInto(track));
    ASSERT_TRUE(encoder) << encoder.error().message();
    // Whole frames of the virtual screen, one after another.
    EXPECT_TRUE(eventually([&] { return track->bytes().find("frame 2 ") != std::string::npos; }))
        << track->bytes();
    (*encoder)->close();
    const std::string out = track->bytes();
    EXPECT_NE(out.find(std::string("\x41\x80", 2) + "end "), std::string::npos) << out;
    EXPECT_EQ(out.substr(out.size() - 3), " 0\n") << "a frame reached the encoder in part";

    const std::string recorded = readFile(tmp / "record");
    std::ostringstream size;
    size << GetSystemMetrics(SM_CXVIRTUALSCREEN) << "x" << GetSystemMetrics(SM_CYVIRTUALSCREEN);
    EXPECT_NE(recorded.find("arg:-y\narg:-f\narg:rawvideo\narg:-pix_fmt\narg:bgra\narg:-s\narg:" +
                            size.str() + "\n"),
              std::string::npos)
        << recorded;
    EXPECT_NE(recorded.find("stdin:pipe\nstdout:pipe\nstderr:pipe\n"), std::string::npos)
        << recorded;
}

TEST(VideoPipeline, RealEncoderMakesH264) {
    // scripts/windows-ffmpeg installs the Windows build of the encoder (./run test does).
    if (std::string_view(WINDOWS_FFMPEG).empty()) {
        GTEST_SKIP() << "no Windows ffmpeg.exe (scripts/windows-ffmpeg installs it)";
    }
    const std::string ffmpeg = nativePath(WINDOWS_FFMPEG);
    auto track = std::make_shared<RecordingTrack>();
    EncoderSeams seams = collectInto(track);
    seams.findEncoder = [&]() -> Result<std::string> { return ffmpeg; };
    Result<std::unique_ptr<VideoEncoder>> encoder = startVideoEncoder(std::move(seams));
    ASSERT_TRUE(encoder) << encoder.error().message();
    std::this_thread::sleep_for(3s);
    (*encoder)->close();

    // An Annex B stream with parameter sets and a key frame.
    const std::string out = track->bytes();
    ASSERT_GT(out.size(), 4u);
    EXPECT_EQ(out.substr(0, 4), std::string("\0\0\0\1", 4));
    std::set<int> types;
    for (std::size_t at = out.find(std::string("\0\0\1", 3)); at != std::string::npos;
         at = out.find(std::string("\0\0\1", 3), at + 3)) {
        if (at + 3 < out.size()) {
            types.insert(out[at + 3] & 0x1f);
        }
    }
    EXPECT_TRUE(types.count(7) && types.count(8) && types.count(5)) << out.size() << " bytes";
}
