#include "capture_windows.h"

#include <windows.h>

#include <cstddef>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "format.h"
#include "win32.h"

namespace {

const SystemProc procGetSystemMetrics(L"user32.dll", "GetSystemMetrics");
const SystemProc procGetDC(L"user32.dll", "GetDC");
const SystemProc procReleaseDC(L"user32.dll", "ReleaseDC");
const SystemProc procCreateCompatibleDC(L"gdi32.dll", "CreateCompatibleDC");
const SystemProc procCreateCompatibleBmp(L"gdi32.dll", "CreateCompatibleBitmap");
const SystemProc procSelectObject(L"gdi32.dll", "SelectObject");
const SystemProc procDeleteDC(L"gdi32.dll", "DeleteDC");
const SystemProc procDeleteObject(L"gdi32.dll", "DeleteObject");
const SystemProc procBitBlt(L"gdi32.dll", "BitBlt");
const SystemProc procGetDIBits(L"gdi32.dll", "GetDIBits");
const SystemProc procGetCursorInfo(L"user32.dll", "GetCursorInfo");
const SystemProc procGetIconInfo(L"user32.dll", "GetIconInfo");
const SystemProc procDrawIconEx(L"user32.dll", "DrawIconEx");

// The records as the SDK declares them.
static_assert(sizeof(CURSORINFO) == sizeof(cursorInfo) &&
              offsetof(CURSORINFO, flags) == offsetof(cursorInfo, flags) &&
              offsetof(CURSORINFO, hCursor) == offsetof(cursorInfo, hCursor) &&
              offsetof(CURSORINFO, ptScreenPos) == offsetof(cursorInfo, x) &&
              sizeof(POINT) == 2 * sizeof(std::int32_t));
static_assert(sizeof(ICONINFO) == sizeof(iconInfo) &&
              offsetof(ICONINFO, xHotspot) == offsetof(iconInfo, xHotspot) &&
              offsetof(ICONINFO, yHotspot) == offsetof(iconInfo, yHotspot) &&
              offsetof(ICONINFO, hbmMask) == offsetof(iconInfo, hbmMask) &&
              offsetof(ICONINFO, hbmColor) == offsetof(iconInfo, hbmColor));

using U = std::uintptr_t;

constexpr int smXVirtualScreen = 76;
constexpr int smYVirtualScreen = 77;
constexpr int smCXVirtualScreen = 78;
constexpr int smCYVirtualScreen = 79;
// SRCCOPY alone: with CAPTUREBLT the local pointer blinks at every copy, and composition, always
// on since Windows 8, already puts layered windows into the copied picture.
constexpr U srcCopy = 0x00CC0020;
constexpr U dibRGBColors = 0;
constexpr std::uint32_t cursorShowing = 1;  // CURSOR_SHOWING
constexpr U diNormal = 3;                   // DI_NORMAL: the image through its mask

// BOOL and int results fill only the low half of the return register.
bool failed32(U result) {
    return static_cast<std::uint32_t>(result) == 0;
}

// Owns one GDI handle (or, for the selection, the object to select back) and releases it once;
// `Release` gets the calls, the handle and its owner (the DC a selection belongs to).
template <void (*Release)(const GdiCalls&, U handle, U owner)>
class GdiHandle {
public:
    GdiHandle() = default;
    GdiHandle(const GdiCalls& calls, U handle, U owner = 0)
        : calls_(&calls), handle_(handle), owner_(owner) {}
    ~GdiHandle() { reset(); }
    GdiHandle(GdiHandle&& other) noexcept
        : calls_(std::exchange(other.calls_, nullptr)),
          handle_(other.handle_),
          owner_(other.owner_) {}
    GdiHandle& operator=(GdiHandle other) noexcept {
        std::swap(calls_, other.calls_);
        std::swap(handle_, other.handle_);
        std::swap(owner_, other.owner_);
        return *this;
    }

    U get() const { return handle_; }
    void reset() {
        if (calls_ != nullptr) {
            Release(*std::exchange(calls_, nullptr), handle_, owner_);
        }
    }

private:
    const GdiCalls* calls_ = nullptr;  // null once released
    U handle_ = 0;
    U owner_ = 0;
};

void releaseScreenDC(const GdiCalls& calls, U dc, U) {
    calls.releaseDC(0, dc);
}
void deleteDC(const GdiCalls& calls, U dc, U) {
    calls.deleteDC(dc);
}
void deleteObject(const GdiCalls& calls, U object, U) {
    calls.deleteObject(object);
}
void selectBack(const GdiCalls& calls, U oldObject, U dc) {
    calls.selectObject(dc, oldObject);
}

using ScreenDC = GdiHandle<releaseScreenDC>;
using MemoryDC = GdiHandle<deleteDC>;
using Bitmap = GdiHandle<deleteObject>;
using Selection = GdiHandle<selectBack>;

// Threads: those of ScreenCapturer, one at a time; the hot-spot cache is the capturer's own, so
// no lock. Each capturer holds DCs and a bitmap of its own, so two can live side by side and be
// closed in either order.
class GdiCapturer final : public ScreenCapturer {
public:
    GdiCapturer(const GdiCalls& calls, ScreenDC screenDC, MemoryDC memDC, Bitmap bitmap,
                Selection oldBitmap, std::array<std::int64_t, 4> bounds, FrameSize size)
        : calls_(calls),
          screenDC_(std::move(screenDC)),
          memDC_(std::move(memDC)),
          bitmap_(std::move(bitmap)),
          oldBitmap_(std::move(oldBitmap)),
          bounds_(bounds),
          width_(size.width),
          height_(size.height),
          pixelBuf_(static_cast<std::size_t>(width_ * height_ * 4)) {}

    std::int64_t width() const override { return width_; }
    std::int64_t height() const override { return height_; }
    std::string_view method() const override { return "gdi"; }
    bool screenChanged() override { return screenBounds(calls_) != bounds_; }

    Result<Frame> captureFrame() override {
        if (failed32(calls_.bitBlt(memDC_.get(), 0, 0, static_cast<U>(width_),
                                   static_cast<U>(height_), screenDC_.get(),
                                   static_cast<U>(bounds_[0]), static_cast<U>(bounds_[1]),
                                   srcCopy))) {
            return fail("BitBlt failed");
        }
        drawPointer();
        bitmapInfoHeader header{
            .biSize = sizeof(bitmapInfoHeader),
            .biWidth = static_cast<std::int32_t>(width_),
            .biHeight = static_cast<std::int32_t>(-height_),  // negative: rows top-down
            .biPlanes = 1,
            .biBitCount = 32,
            .biCompression = 0,  // BI_RGB
            .biSizeImage = 0,
            .biXPelsPerMeter = 0,
            .biYPelsPerMeter = 0,
            .biClrUsed = 0,
            .biClrImportant = 0,
        };
        if (failed32(calls_.getDIBits(memDC_.get(), bitmap_.get(), 0, static_cast<U>(height_),
                                      reinterpret_cast<U>(pixelBuf_.data()),
                                      reinterpret_cast<U>(&header), dibRGBColors))) {
            return fail("GetDIBits failed");
        }
        return Frame{pixelBuf_, width_, height_};
    }

    // The reverse of creation: the old object back into the memory DC, then the bitmap, the
    // memory DC and the screen DC.
    void close() override {
        oldBitmap_.reset();
        bitmap_.reset();
        memDC_.reset();
        screenDC_.reset();
    }

private:
    struct HotSpot {
        std::int64_t x = 0;
        std::int64_t y = 0;
    };

    // The pointer as the local user sees it, into the memory DC: the copy from the screen DC
    // does not have it. A picture without it is still a picture, so nothing here fails a frame.
    void drawPointer() {
        cursorInfo cursor{.cbSize = sizeof(cursorInfo), .flags = 0, .hCursor = 0, .x = 0, .y = 0};
        if (failed32(calls_.getCursorInfo(reinterpret_cast<U>(&cursor))) ||
            (cursor.flags & cursorShowing) == 0 || cursor.hCursor == 0) {
            return;
        }
        const std::optional<HotSpot> hot = hotSpotOf(cursor.hCursor);
        if (!hot) {
            return;
        }
        calls_.drawIconEx(memDC_.get(), static_cast<U>(cursor.x - hot->x - bounds_[0]),
                          static_cast<U>(cursor.y - hot->y - bounds_[1]), cursor.hCursor, 0, 0, 0,
                          0, diNormal);
    }

    // Asked of the system only when the pointer's shape has changed: GetIconInfo makes copies
    // of the cursor's bitmaps every time.
    std::optional<HotSpot> hotSpotOf(U cursor) {
        if (cursor == hotSpotCursor_) {
            return hotSpot_;
        }
        iconInfo icon{.fIcon = 0, .xHotspot = 0, .yHotspot = 0, .hbmMask = 0, .hbmColor = 0};
        const U result = calls_.getIconInfo(cursor, reinterpret_cast<U>(&icon));
        // The copies are ours; a monochrome cursor has no colour bitmap.
        const Bitmap mask = icon.hbmMask != 0 ? Bitmap(calls_, icon.hbmMask) : Bitmap();
        const Bitmap color = icon.hbmColor != 0 ? Bitmap(calls_, icon.hbmColor) : Bitmap();
        if (failed32(result)) {
            return std::nullopt;
        }
        hotSpotCursor_ = cursor;
        hotSpot_ = {icon.xHotspot, icon.yHotspot};
        return hotSpot_;
    }

    const GdiCalls& calls_;
    ScreenDC screenDC_;
    MemoryDC memDC_;
    Bitmap bitmap_;
    Selection oldBitmap_;  // selected back first: members are released in reverse order
    std::array<std::int64_t, 4> bounds_;  // the virtual screen as it was at creation
    std::int64_t width_;                  // of the frames: the screen's, made even
    std::int64_t height_;
    std::vector<std::uint8_t> pixelBuf_;  // allocated once, reused by every frame
    U hotSpotCursor_ = 0;                 // the cursor whose hot spot is hotSpot_, or 0
    HotSpot hotSpot_;
};

}  // namespace

const GdiCalls& systemGdiCalls() {
    static const GdiCalls calls{
        .getSystemMetrics = [](U index) { return procGetSystemMetrics.call(index); },
        .getDC = [](U window) { return procGetDC.call(window); },
        .releaseDC = [](U window, U dc) { return procReleaseDC.call(window, dc); },
        .createCompatibleDC = [](U dc) { return procCreateCompatibleDC.call(dc); },
        .createCompatibleBmp =
            [](U dc, U width, U height) { return procCreateCompatibleBmp.call(dc, width, height); },
        .selectObject = [](U dc, U object) { return procSelectObject.call(dc, object); },
        .deleteDC = [](U dc) { return procDeleteDC.call(dc); },
        .deleteObject = [](U object) { return procDeleteObject.call(object); },
        .bitBlt =
            [](U dest, U x, U y, U width, U height, U source, U sourceX, U sourceY, U rop) {
                return procBitBlt.call(dest, x, y, width, height, source, sourceX, sourceY, rop);
            },
        .getDIBits =
            [](U dc, U bitmap, U start, U lines, U bits, U info, U usage) {
                return procGetDIBits.call(dc, bitmap, start, lines, bits, info, usage);
            },
        .getCursorInfo = [](U info) { return procGetCursorInfo.call(info); },
        .getIconInfo = [](U icon, U info) { return procGetIconInfo.call(icon, info); },
        .drawIconEx =
            [](U dc, U x, U y, U icon, U width, U height, U step, U brush, U flags) {
                return procDrawIconEx.call(dc, x, y, icon, width, height, step, brush, flags);
            },
    };
    return calls;
}

std::int64_t getSystemMetrics(const GdiCalls& calls, int index) {
    return static_cast<std::int32_t>(calls.getSystemMetrics(static_cast<U>(index)));
}

std::array<std::int64_t, 4> screenBounds(const GdiCalls& calls) {
    const std::int64_t x = getSystemMetrics(calls, smXVirtualScreen);
    const std::int64_t y = getSystemMetrics(calls, smYVirtualScreen);
    const std::int64_t w = getSystemMetrics(calls, smCXVirtualScreen);
    const std::int64_t h = getSystemMetrics(calls, smCYVirtualScreen);
    return {x, y, w, h};
}

Result<std::unique_ptr<ScreenCapturer>> newScreenCapturer(const GdiCalls& calls) {
    const std::array<std::int64_t, 4> bounds = screenBounds(calls);
    if (bounds[2] <= 0 || bounds[3] <= 0) {
        return fail(textf("could not read screen size (got %dx%d)", bounds[2], bounds[3]));
    }
    // The frame starts at the virtual screen's top left corner; an odd width or height loses
    // the last column or row.
    const FrameSize size = frameSizeFor(bounds[2], bounds[3]);
    // A failure below releases what was acquired so far, in reverse order, as the handles go
    // out of scope.
    const U screen = calls.getDC(0);
    if (screen == 0) {
        return fail("GetDC failed");
    }
    ScreenDC screenDC(calls, screen);
    const U mem = calls.createCompatibleDC(screenDC.get());
    if (mem == 0) {
        return fail("CreateCompatibleDC failed");
    }
    MemoryDC memDC(calls, mem);
    const U bmp = calls.createCompatibleBmp(screenDC.get(), static_cast<U>(size.width),
                                            static_cast<U>(size.height));
    if (bmp == 0) {
        return fail("CreateCompatibleBitmap failed");
    }
    Bitmap bitmap(calls, bmp);
    // Stays selected for the capturer's life; the old object is kept, unexamined, for close.
    Selection oldBitmap(calls, calls.selectObject(memDC.get(), bitmap.get()), memDC.get());
    return std::make_unique<GdiCapturer>(calls, std::move(screenDC), std::move(memDC),
                                         std::move(bitmap), std::move(oldBitmap), bounds, size);
}

Result<std::unique_ptr<ScreenCapturer>> newScreenCapturer() {
    return newScreenCapturer(systemGdiCalls());
}
