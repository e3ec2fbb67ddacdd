// The screen of the GDI capturer: the desktop as Windows (here Wine) has it, with a borderless
// top-most window that paints the pattern and the pointer beside that window, not over it.
#include <windows.h>

#include "capture_contract.h"

namespace {

class WindowPatternScreen final : public PatternScreen {
public:
    WindowPatternScreen() : pixels_(static_cast<std::size_t>(place_.width * place_.height)) {
        WNDCLASSW windowClass{};
        windowClass.lpfnWndProc = &WindowPatternScreen::procedure;
        windowClass.hInstance = GetModuleHandleW(nullptr);
        windowClass.lpszClassName = L"CorvaneCapturePattern";
        RegisterClassW(&windowClass);
        window_ = CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, L"CorvaneCapturePattern", L"",
                                  WS_POPUP | WS_VISIBLE, place_.left, place_.top, place_.width,
                                  place_.height, nullptr, nullptr, windowClass.hInstance, this);
        // Frames have the pointer in them, so the suite sees one; over the window it would hide
        // part of the pattern.
        SetCursorPos(place_.left + place_.width + 40, place_.top + place_.height + 40);
        SetCursor(LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW)));
    }
    ~WindowPatternScreen() override {
        DestroyWindow(window_);
        UnregisterClassW(L"CorvaneCapturePattern", GetModuleHandleW(nullptr));
    }

    std::int64_t width() const override { return GetSystemMetrics(SM_CXVIRTUALSCREEN); }
    std::int64_t height() const override { return GetSystemMetrics(SM_CYVIRTUALSCREEN); }
    Place window() const override { return place_; }

    void draw(int seed) override {
        for (int y = 0; y < place_.height; ++y) {
            for (int x = 0; x < place_.width; ++x) {
                const Bgr p = patternAt(x, y, seed);
                pixels_[static_cast<std::size_t>(y * place_.width + x)] =
                    p.b | std::uint32_t{p.g} << 8 | std::uint32_t{p.r} << 16;
            }
        }
        InvalidateRect(window_, nullptr, FALSE);
        UpdateWindow(window_);
        settle();
    }

    void settle() override {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            DispatchMessageW(&msg);
        }
    }

    // Copied from the screen's device context with calls of the test's own, and the pointer
    // drawn in where the user sees it.
    std::vector<Bgr> pixels() override {
        const int w = static_cast<int>(width());
        const int h = static_cast<int>(height());
        HDC screen = GetDC(nullptr);
        HDC memory = CreateCompatibleDC(screen);
        BITMAPINFO info{};
        info.bmiHeader.biSize = sizeof info.bmiHeader;
        info.bmiHeader.biWidth = w;
        info.bmiHeader.biHeight = -h;
        info.bmiHeader.biPlanes = 1;
        info.bmiHeader.biBitCount = 32;
        info.bmiHeader.biCompression = BI_RGB;
        void* bits = nullptr;
        HBITMAP bitmap = CreateDIBSection(memory, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
        HGDIOBJ old = SelectObject(memory, bitmap);
        const int left = GetSystemMetrics(SM_XVIRTUALSCREEN);
        const int top = GetSystemMetrics(SM_YVIRTUALSCREEN);
        BitBlt(memory, 0, 0, w, h, screen, left, top, SRCCOPY);
        CURSORINFO cursor{};
        cursor.cbSize = sizeof cursor;
        ICONINFO icon{};
        if (GetCursorInfo(&cursor) && (cursor.flags & CURSOR_SHOWING) != 0 &&
            cursor.hCursor != nullptr && GetIconInfo(cursor.hCursor, &icon)) {
            DeleteObject(icon.hbmMask);
            DeleteObject(icon.hbmColor);
            DrawIconEx(memory, cursor.ptScreenPos.x - static_cast<int>(icon.xHotspot) - left,
                       cursor.ptScreenPos.y - static_cast<int>(icon.yHotspot) - top, cursor.hCursor,
                       0, 0, 0, nullptr, DI_NORMAL);
        }
        GdiFlush();
        std::vector<Bgr> pixels;
        const auto* p = static_cast<const std::uint8_t*>(bits);
        for (int i = 0; i < w * h; ++i) {
            pixels.push_back({p[i * 4], p[i * 4 + 1], p[i * 4 + 2]});
        }
        SelectObject(memory, old);
        DeleteObject(bitmap);
        DeleteDC(memory);
        ReleaseDC(nullptr, screen);
        return pixels;
    }

private:
    static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM w, LPARAM l) {
        if (message == WM_NCCREATE) {
            SetWindowLongPtrW(
                window, GWLP_USERDATA,
                reinterpret_cast<LONG_PTR>(reinterpret_cast<CREATESTRUCTW*>(l)->lpCreateParams));
        } else if (message == WM_PAINT) {
            auto* self =
                reinterpret_cast<WindowPatternScreen*>(GetWindowLongPtrW(window, GWLP_USERDATA));
            PAINTSTRUCT paint;
            HDC dc = BeginPaint(window, &paint);
            BITMAPINFO info{};
            info.bmiHeader.biSize = sizeof info.bmiHeader;
            info.bmiHeader.biWidth = self->place_.width;
            info.bmiHeader.biHeight = -self->place_.height;
            info.bmiHeader.biPlanes = 1;
            info.bmiHeader.biBitCount = 32;
            info.bmiHeader.biCompression = BI_RGB;
            SetDIBitsToDevice(dc, 0, 0, self->place_.width, self->place_.height, 0, 0, 0,
                              self->place_.height, self->pixels_.data(), &info, DIB_RGB_COLORS);
            EndPaint(window, &paint);
            return 0;
        }
        return DefWindowProcW(window, message, w, l);
    }

    const Place place_{53, 31, 320, 200};
    std::vector<std::uint32_t> pixels_;
    HWND window_ = nullptr;
};

}  // namespace

std::vector<CaptureSetup> captureSetups() {
    return {{"Gdi", "gdi", [] { return std::make_unique<WindowPatternScreen>(); }}};
}
