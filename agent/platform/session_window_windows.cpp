// The session window on Windows: a topmost tool window that is never activated
// (WS_EX_NOACTIVATE, shown with SW_SHOWNOACTIVATE, MA_NOACTIVATE for clicks), so the viewer's
// keys keep going to the window that had the focus. Its "End session" button is drawn by the
// window itself: a button control would take the focus when clicked.
#include <windows.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>

#include "log.h"
#include "session_window.h"
#include "win32.h"

namespace {

using U = std::uintptr_t;

const SystemProc procRegisterClassExW(L"user32.dll", "RegisterClassExW");
const SystemProc procUnregisterClassW(L"user32.dll", "UnregisterClassW");
const SystemProc procCreateWindowExW(L"user32.dll", "CreateWindowExW");
const SystemProc procDestroyWindow(L"user32.dll", "DestroyWindow");
const SystemProc procDefWindowProcW(L"user32.dll", "DefWindowProcW");
const SystemProc procGetMessageW(L"user32.dll", "GetMessageW");
const SystemProc procTranslateMessage(L"user32.dll", "TranslateMessage");
const SystemProc procDispatchMessageW(L"user32.dll", "DispatchMessageW");
const SystemProc procPostMessageW(L"user32.dll", "PostMessageW");
const SystemProc procPostQuitMessage(L"user32.dll", "PostQuitMessage");
const SystemProc procShowWindow(L"user32.dll", "ShowWindow");
const SystemProc procSetWindowPos(L"user32.dll", "SetWindowPos");
const SystemProc procInvalidateRect(L"user32.dll", "InvalidateRect");
const SystemProc procBeginPaint(L"user32.dll", "BeginPaint");
const SystemProc procEndPaint(L"user32.dll", "EndPaint");
const SystemProc procFillRect(L"user32.dll", "FillRect");
const SystemProc procFrameRect(L"user32.dll", "FrameRect");
const SystemProc procDrawTextW(L"user32.dll", "DrawTextW");
const SystemProc procDrawFrameControl(L"user32.dll", "DrawFrameControl");
const SystemProc procGetSysColorBrush(L"user32.dll", "GetSysColorBrush");
const SystemProc procGetSysColor(L"user32.dll", "GetSysColor");
const SystemProc procGetClientRect(L"user32.dll", "GetClientRect");
const SystemProc procSystemParametersInfoW(L"user32.dll", "SystemParametersInfoW");
const SystemProc procGetDC(L"user32.dll", "GetDC");
const SystemProc procReleaseDC(L"user32.dll", "ReleaseDC");
const SystemProc procSetWindowLongPtrW(L"user32.dll", "SetWindowLongPtrW");
const SystemProc procGetWindowLongPtrW(L"user32.dll", "GetWindowLongPtrW");
const SystemProc procLoadCursorW(L"user32.dll", "LoadCursorW");
const SystemProc procGetStockObject(L"gdi32.dll", "GetStockObject");
const SystemProc procSelectObject(L"gdi32.dll", "SelectObject");
const SystemProc procGetTextExtentPoint32W(L"gdi32.dll", "GetTextExtentPoint32W");
const SystemProc procSetBkMode(L"gdi32.dll", "SetBkMode");
const SystemProc procSetTextColor(L"gdi32.dll", "SetTextColor");
const SystemProc procGetModuleHandleW(L"kernel32.dll", "GetModuleHandleW");

constexpr wchar_t windowClass[] = L"CorvaneSessionWindow";
// Posted by show and hide: the window thread applies the latest wish.
constexpr UINT applyMessage = WM_APP + 1;
// Posted by the destructor: the window goes and the loop ends.
constexpr UINT quitMessage = WM_APP + 2;
// Clear of the screen's very corner, which a maximised window's controls use.
constexpr int margin = 16;
constexpr int padding = 8;
constexpr int gap = 12;
constexpr wchar_t buttonText[] = L"End session";

template <class T>
U u(T value) {
    if constexpr (std::is_pointer_v<T>) {
        return reinterpret_cast<U>(value);
    } else {
        return static_cast<U>(value);
    }
}

HINSTANCE moduleInstance() {
    return reinterpret_cast<HINSTANCE>(procGetModuleHandleW.call(U(0)));
}

SIZE textSize(HDC dc, const std::wstring& text) {
    SIZE size{};
    procGetTextExtentPoint32W.call(u(dc), u(text.c_str()), u(text.size()), u(&size));
    return size;
}

// Threads: show, hide and the destructor on any thread; the window thread (thread_) alone
// touches the window and its drawing state. mu_ guards started_, window_ (for posts), text_,
// visible_ and onEnd_; onEnd_ is called with it held, so the destructor's clearing is final.
class WindowsSessionWindow final : public SessionWindow {
public:
    WindowsSessionWindow() {
        std::unique_lock lock(mu_);
        thread_ = std::jthread([this] { run(); });
        ready_.wait(lock, [this] { return started_; });
    }

    ~WindowsSessionWindow() override {
        {
            std::lock_guard lock(mu_);
            onEnd_ = nullptr;
            if (window_ != nullptr) {
                procPostMessageW.call(u(window_), U(quitMessage), U(0), U(0));
            }
        }
        thread_.join();
    }

    void show(std::string_view text, std::function<void()> onEnd) override {
        std::lock_guard lock(mu_);
        text_ = widen(text);
        onEnd_ = std::move(onEnd);
        visible_ = true;
        if (window_ != nullptr) {
            procPostMessageW.call(u(window_), U(applyMessage), U(0), U(0));
        }
    }

    void hide() override {
        std::lock_guard lock(mu_);
        visible_ = false;
        if (window_ != nullptr) {
            procPostMessageW.call(u(window_), U(applyMessage), U(0), U(0));
        }
    }

private:
    static LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
        if (message == WM_NCCREATE) {
            procSetWindowLongPtrW.call(
                u(window), u(GWLP_USERDATA),
                u(reinterpret_cast<const CREATESTRUCTW*>(lParam)->lpCreateParams));
        }
        auto* self = reinterpret_cast<WindowsSessionWindow*>(
            procGetWindowLongPtrW.call(u(window), u(GWLP_USERDATA)));
        if (self != nullptr) {
            if (std::optional<LRESULT> handled = self->handle(window, message, lParam)) {
                return *handled;
            }
        }
        return static_cast<LRESULT>(
            procDefWindowProcW.call(u(window), U(message), U(wParam), U(lParam)));
    }

    // The window thread from here on.
    void run() {
        const HINSTANCE instance = moduleInstance();
        WNDCLASSEXW cls{};
        cls.cbSize = sizeof cls;
        cls.lpfnWndProc = windowProc;
        cls.hInstance = instance;
        cls.hCursor = reinterpret_cast<HCURSOR>(procLoadCursorW.call(U(0), u(IDC_ARROW)));
        cls.lpszClassName = windowClass;
        const bool registered = procRegisterClassExW.call(u(&cls)) != 0;
        HWND window = nullptr;
        if (registered) {
            // Made hidden at once, so that show and hide only ever post to it.
            window = reinterpret_cast<HWND>(procCreateWindowExW.call(
                U(WS_EX_NOACTIVATE | WS_EX_TOPMOST | WS_EX_TOOLWINDOW), u(windowClass),
                u(widen(sessionWindowTitle).c_str()), U(WS_POPUP), U(0), U(0), U(0), U(0), U(0),
                U(0), u(instance), u(this)));
        }
        {
            std::lock_guard lock(mu_);
            window_ = window;
            started_ = true;
            if (window_ != nullptr && visible_) {
                procPostMessageW.call(u(window_), U(applyMessage), U(0), U(0));
            }
        }
        ready_.notify_all();
        if (window == nullptr) {
            logf("the session window could not be made");
            if (registered) {
                procUnregisterClassW.call(u(windowClass), u(instance));
            }
            return;
        }
        MSG message;
        while (static_cast<int>(procGetMessageW.call(u(&message), U(0), U(0), U(0))) > 0) {
            procTranslateMessage.call(u(&message));
            procDispatchMessageW.call(u(&message));
        }
        procUnregisterClassW.call(u(windowClass), u(instance));
    }

    std::optional<LRESULT> handle(HWND window, UINT message, LPARAM lParam) {
        switch (message) {
            case applyMessage:
                apply(window);
                return 0;
            case quitMessage: {
                {
                    std::lock_guard lock(mu_);
                    window_ = nullptr;
                }
                procDestroyWindow.call(u(window));
                procPostQuitMessage.call(U(0));
                return 0;
            }
            case WM_MOUSEACTIVATE:
                return MA_NOACTIVATE;
            case WM_PAINT:
                paint(window);
                return 0;
            case WM_LBUTTONDOWN:
                pressed_ = inButton(lParam);
                procInvalidateRect.call(u(window), U(0), U(FALSE));
                return 0;
            case WM_LBUTTONUP: {
                const bool clicked = pressed_ && inButton(lParam);
                pressed_ = false;
                procInvalidateRect.call(u(window), U(0), U(FALSE));
                if (clicked) {
                    std::lock_guard lock(mu_);
                    if (onEnd_) {
                        onEnd_();
                    }
                }
                return 0;
            }
            case WM_CLOSE:
                // Only the session's end takes the window down.
                return 0;
            default:
                return std::nullopt;
        }
    }

    bool inButton(LPARAM lParam) const {
        const int x = static_cast<short>(LOWORD(lParam));
        const int y = static_cast<short>(HIWORD(lParam));
        return x >= button_.left && x < button_.right && y >= button_.top && y < button_.bottom;
    }

    // Sizes the window to its text, puts it in the work area's bottom-right corner (above the
    // taskbar) and shows it,
    // or hides it.
    void apply(HWND window) {
        bool visible = false;
        {
            std::lock_guard lock(mu_);
            visible = visible_;
            shownText_ = text_;
        }
        if (!visible) {
            procShowWindow.call(u(window), U(SW_HIDE));
            return;
        }
        const HDC dc = reinterpret_cast<HDC>(procGetDC.call(u(window)));
        const auto font = procGetStockObject.call(U(DEFAULT_GUI_FONT));
        const auto old = procSelectObject.call(u(dc), font);
        const SIZE text = textSize(dc, shownText_);
        const SIZE button = textSize(dc, buttonText);
        procSelectObject.call(u(dc), old);
        procReleaseDC.call(u(window), u(dc));

        const int buttonWidth = static_cast<int>(button.cx) + 2 * padding + 8;
        const int buttonHeight = static_cast<int>(std::max(text.cy, button.cy)) + 10;
        const int width = padding + static_cast<int>(text.cx) + gap + buttonWidth + padding;
        const int height = buttonHeight + 2 * 6;
        button_ = RECT{width - padding - buttonWidth, 6, width - padding, 6 + buttonHeight};
        textRect_ = RECT{padding, 0, padding + static_cast<int>(text.cx), height};

        RECT area{};
        if (procSystemParametersInfoW.call(U(SPI_GETWORKAREA), U(0), u(&area), U(0)) == 0) {
            area = RECT{0, 0, 1024, 768};
        }
        procSetWindowPos.call(
            u(window), u(HWND_TOPMOST),
            static_cast<U>(static_cast<std::intptr_t>(area.right - margin - width)),
            static_cast<U>(static_cast<std::intptr_t>(area.bottom - margin - height)), U(width),
            U(height), U(SWP_NOACTIVATE));
        procInvalidateRect.call(u(window), U(0), U(TRUE));
        procShowWindow.call(u(window), U(SW_SHOWNOACTIVATE));
    }

    void paint(HWND window) {
        PAINTSTRUCT ps{};
        const HDC dc = reinterpret_cast<HDC>(procBeginPaint.call(u(window), u(&ps)));
        RECT client{};
        procGetClientRect.call(u(window), u(&client));
        procFillRect.call(u(dc), u(&client), procGetSysColorBrush.call(U(COLOR_INFOBK)));
        procFrameRect.call(u(dc), u(&client), procGetSysColorBrush.call(U(COLOR_WINDOWFRAME)));
        const auto old = procSelectObject.call(u(dc), procGetStockObject.call(U(DEFAULT_GUI_FONT)));
        procSetBkMode.call(u(dc), U(TRANSPARENT));
        procSetTextColor.call(u(dc), procGetSysColor.call(U(COLOR_INFOTEXT)));
        RECT text = textRect_;
        procDrawTextW.call(u(dc), u(shownText_.c_str()), static_cast<U>(-1), u(&text),
                           U(DT_SINGLELINE | DT_VCENTER | DT_LEFT | DT_NOPREFIX));
        RECT button = button_;
        procDrawFrameControl.call(u(dc), u(&button), U(DFC_BUTTON),
                                  U(DFCS_BUTTONPUSH | (pressed_ ? DFCS_PUSHED : 0)));
        procSetTextColor.call(u(dc), procGetSysColor.call(U(COLOR_BTNTEXT)));
        procDrawTextW.call(u(dc), u(buttonText), static_cast<U>(-1), u(&button),
                           U(DT_SINGLELINE | DT_VCENTER | DT_CENTER | DT_NOPREFIX));
        procSelectObject.call(u(dc), old);
        procEndPaint.call(u(window), u(&ps));
    }

    std::mutex mu_;
    std::condition_variable ready_;
    bool started_ = false;
    HWND window_ = nullptr;  // for posts; null before the window is made and once it goes
    std::wstring text_;
    bool visible_ = false;
    std::function<void()> onEnd_;

    // The window thread's own.
    std::wstring shownText_;
    RECT textRect_{};
    RECT button_{};
    bool pressed_ = false;

    // Last: it starts once everything it touches exists.
    std::jthread thread_;
};

}  // namespace

std::unique_ptr<SessionWindow> newSessionWindow() {
    return std::make_unique<WindowsSessionWindow>();
}
