// The session window seen through Win32 as the user would see it: a topmost tool window in the
// work area's bottom-right corner that is never activated, whose End session answers a real
// click.
#include "session_window.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "support.h"
#include "sync.h"
#include "win32.h"

namespace {

using namespace std::chrono_literals;

const std::wstring title = widen(sessionWindowTitle);

HWND sessionWindow() {
    return FindWindowW(L"CorvaneSessionWindow", title.c_str());
}

bool shown() {
    const HWND window = sessionWindow();
    return window != nullptr && IsWindowVisible(window) != FALSE;
}

// A window of the test's with the foreground, as the window the viewer types into would have:
// it must keep it. Its loop runs on a thread of its own.
class ForegroundWindow {
public:
    ForegroundWindow() {
        thread_ = std::thread([this] {
            WNDCLASSEXW cls{};
            cls.cbSize = sizeof cls;
            cls.lpfnWndProc = DefWindowProcW;
            cls.hInstance = GetModuleHandleW(nullptr);
            cls.lpszClassName = L"CorvaneSessionWindowTestTarget";
            RegisterClassExW(&cls);
            window_ = CreateWindowExW(0, cls.lpszClassName, L"Typing here", WS_POPUP | WS_VISIBLE,
                                      100, 100, 300, 200, nullptr, nullptr, cls.hInstance, nullptr);
            SetForegroundWindow(window_);
            SetFocus(window_);
            threadId_ = GetCurrentThreadId();
            made_.raise();
            MSG message;
            while (GetMessageW(&message, nullptr, 0, 0) > 0) {
                DispatchMessageW(&message);
            }
            DestroyWindow(window_);
        });
        EXPECT_TRUE(made_.waitFor(10s));
        EXPECT_TRUE(eventually([&] { return GetForegroundWindow() == window_; }));
    }
    ~ForegroundWindow() {
        PostThreadMessageW(threadId_, WM_QUIT, 0, 0);
        thread_.join();
    }
    ForegroundWindow(const ForegroundWindow&) = delete;
    ForegroundWindow& operator=(const ForegroundWindow&) = delete;

    HWND get() const { return window_; }

private:
    HWND window_ = nullptr;
    DWORD threadId_ = 0;
    OneShotSignal made_;
    std::thread thread_;
};

void clickAt(int x, int y) {
    SetCursorPos(x, y);
    INPUT inputs[2]{};
    inputs[0].type = INPUT_MOUSE;
    inputs[0].mi.dwFlags = MOUSEEVENTF_LEFTDOWN;
    inputs[1].type = INPUT_MOUSE;
    inputs[1].mi.dwFlags = MOUSEEVENTF_LEFTUP;
    SendInput(2, inputs, sizeof(INPUT));
}

}  // namespace

TEST(SessionWindow, ShowsTopmostInTheCornerWithoutActivatingAndEndsOnClick) {
    ForegroundWindow typing;
    std::atomic<int> ends{0};
    std::unique_ptr<SessionWindow> window = newSessionWindow();
    EXPECT_EQ(sessionWindow() != nullptr && shown(), false) << "nothing shows before a session";
    window->show("Your screen is being viewed and controlled from site.example", [&] { ++ends; });
    ASSERT_TRUE(eventually(shown));
    const HWND hwnd = sessionWindow();

    const auto exStyle = static_cast<DWORD>(GetWindowLongPtrW(hwnd, GWL_EXSTYLE));
    const DWORD wanted = WS_EX_NOACTIVATE | WS_EX_TOPMOST | WS_EX_TOOLWINDOW;
    EXPECT_EQ(exStyle & wanted, wanted) << std::hex << exStyle;

    // A strip in the work area's bottom-right corner, clear of the very corner.
    RECT work{};
    ASSERT_TRUE(SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0));
    RECT rect{};
    ASSERT_TRUE(GetWindowRect(hwnd, &rect));
    EXPECT_EQ(rect.right, work.right - 16);
    EXPECT_EQ(rect.bottom, work.bottom - 16);
    EXPECT_LT(rect.right - rect.left, (work.right - work.left) / 2);
    EXPECT_LT(rect.bottom - rect.top, 60);

    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(GetForegroundWindow(), typing.get()) << "showing took the foreground";

    // End session sits at the right end of the strip.
    clickAt(rect.right - 30, (rect.top + rect.bottom) / 2);
    EXPECT_TRUE(eventually([&] { return ends == 1; }));
    EXPECT_EQ(GetForegroundWindow(), typing.get()) << "the click took the foreground";
    // A click beside the button ends nothing.
    clickAt(rect.left + 10, (rect.top + rect.bottom) / 2);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(ends, 1);

    // A second show changes the one window and its action.
    window->show("changed", [&] { ends += 10; });
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(GetWindowRect(sessionWindow(), &rect));
    clickAt(rect.right - 30, (rect.top + rect.bottom) / 2);
    EXPECT_TRUE(eventually([&] { return ends == 11; })) << "the new action runs";

    window->hide();
    EXPECT_TRUE(eventually([] { return !shown(); }));
    window->show("again", [&] { ++ends; });
    EXPECT_TRUE(eventually(shown));
    window.reset();
    EXPECT_EQ(sessionWindow(), nullptr) << "the window goes with the facility";
    EXPECT_EQ(ends, 11);
}
