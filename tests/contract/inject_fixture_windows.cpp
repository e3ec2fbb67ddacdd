// The injection target on Windows: a top-most window over the whole virtual screen, the
// foreground one with the keyboard focus, which records the mouse and keyboard messages that
// SendInput's records become. Its messages are pumped on the test's thread.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string_view>

#include "inject_contract.h"

using namespace std::chrono_literals;

namespace {

std::vector<std::string>* recordedLines = nullptr;

// The virtual keys a US layout gives the typing area, whose keys the table leaves to the layout.
unsigned usVirtualKey(std::string_view code) {
    if (code.starts_with("Key") || code.starts_with("Digit")) {
        return static_cast<unsigned char>(code.back());
    }
    static const std::map<std::string_view, unsigned> others = {
        {"Minus", VK_OEM_MINUS},
        {"Equal", VK_OEM_PLUS},
        {"BracketLeft", VK_OEM_4},
        {"BracketRight", VK_OEM_6},
        {"Backslash", VK_OEM_5},
        {"Semicolon", VK_OEM_1},
        {"Quote", VK_OEM_7},
        {"Comma", VK_OEM_COMMA},
        {"Period", VK_OEM_PERIOD},
        {"Slash", VK_OEM_2},
        {"Backquote", VK_OEM_3},
        {"IntlBackslash", VK_OEM_102},
        // The Brazilian and Japanese keys: Wine's US layout has nothing there.
        {"IntlRo", 0},
        {"IntlYen", 0},
    };
    const auto it = others.find(code);
    if (it == others.end()) {
        ADD_FAILURE() << code << " is not a key of the typing area";
        return 0;
    }
    return it->second;
}

std::string line(const char* format, auto... values) {
    char text[96];
    std::snprintf(text, sizeof text, format, values...);
    return text;
}

LRESULT CALLBACK recordingProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    const int x = static_cast<short>(LOWORD(lParam));
    const int y = static_cast<short>(HIWORD(lParam));
    switch (message) {
        case WM_MOUSEMOVE:
            recordedLines->push_back(line("move %d %d", x, y));
            return 0;
        case WM_LBUTTONDOWN:
        case WM_LBUTTONUP:
        case WM_MBUTTONDOWN:
        case WM_MBUTTONUP:
        case WM_RBUTTONDOWN:
        case WM_RBUTTONUP: {
            const char* names[] = {"left-down", "left-up",     "",         "right-down", "right-up",
                                   "",          "middle-down", "middle-up"};
            recordedLines->push_back(line("%s %d %d", names[message - WM_LBUTTONDOWN], x, y));
            return 0;
        }
        case WM_MOUSEWHEEL:
            recordedLines->push_back(line("wheel %d", GET_WHEEL_DELTA_WPARAM(wParam)));
            return 0;
        case WM_KEYDOWN:
        case WM_KEYUP:
        case WM_SYSKEYDOWN:
        case WM_SYSKEYUP: {
            const bool up = message == WM_KEYUP || message == WM_SYSKEYUP;
            const bool sys = message == WM_SYSKEYDOWN || message == WM_SYSKEYUP;
            // The scan code is bits 16-23, the extended-key flag bit 24.
            recordedLines->push_back(line("%skey-%s 0x%02X scan 0x%02X%s", sys ? "sys" : "",
                                          up ? "up" : "down", unsigned(wParam),
                                          unsigned((lParam >> 16) & 0xFF),
                                          (lParam >> 24) & 1 ? " ext" : ""));
            return 0;  // no menu mode for Alt and F10
        }
        default:
            return DefWindowProcW(window, message, wParam, lParam);
    }
}

class WindowTarget final : public InjectionTarget {
public:
    WindowTarget() {
        recordedLines = &lines_;
        WNDCLASSW windowClass{};
        windowClass.lpfnWndProc = recordingProc;
        windowClass.hInstance = GetModuleHandleW(nullptr);
        windowClass.lpszClassName = L"CorvaneInjectTarget";
        windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
        RegisterClassW(&windowClass);
        window_ = CreateWindowExW(
            WS_EX_TOPMOST, L"CorvaneInjectTarget", L"inject target", WS_POPUP | WS_VISIBLE,
            GetSystemMetrics(SM_XVIRTUALSCREEN), GetSystemMetrics(SM_YVIRTUALSCREEN),
            GetSystemMetrics(SM_CXVIRTUALSCREEN), GetSystemMetrics(SM_CYVIRTUALSCREEN), nullptr,
            nullptr, windowClass.hInstance, nullptr);
        SetForegroundWindow(window_);
        SetFocus(window_);
        pump(200ms);
        lines_.clear();
    }
    ~WindowTarget() override {
        DestroyWindow(window_);
        pump(50ms);
        UnregisterClassW(L"CorvaneInjectTarget", GetModuleHandleW(nullptr));
        recordedLines = nullptr;
    }

    std::vector<std::string> readUntil(
        const std::function<bool(const std::string&)>& last) override {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            for (std::size_t i = 0; i < lines_.size(); ++i) {
                if (last(lines_[i])) {
                    std::vector<std::string> taken(lines_.begin(), lines_.begin() + i + 1);
                    lines_.erase(lines_.begin(), lines_.begin() + i + 1);
                    return taken;
                }
            }
            pump(20ms);
        }
        ADD_FAILURE() << "the window did not get the expected message in time";
        return std::exchange(lines_, {});
    }

    std::pair<int, int> pointer() override {
        POINT cursor{};
        GetCursorPos(&cursor);
        return {cursor.x, cursor.y};
    }

    // Window messages name the left and right Shift, Ctrl and Alt by their common code; Alt and
    // F10 are system keys. Pause comes with the scan code Windows reports for it.
    std::string keyLine(const PhysicalKey& key, bool up) const override {
        unsigned vk = key.vk != 0 ? key.vk : usVirtualKey(key.code);
        if (vk >= VK_LSHIFT && vk <= VK_RMENU) {
            vk = VK_SHIFT + (vk - VK_LSHIFT) / 2;
        }
        const char* prefix = vk == VK_MENU || vk == VK_F10 ? "sys" : "";
        const unsigned scan = key.code == "Pause" ? 0x45 : key.scanCode & 0xFF;
        return line("%skey-%s 0x%02X scan 0x%02X%s", prefix, up ? "up" : "down", vk, scan,
                    key.extended() ? " ext" : "");
    }

    void expectHeld(bool held) override {
        if (held) {
            // The right Ctrl, sent with its extended-key flag, is down as itself.
            for (const int vk : {VK_LSHIFT, VK_SHIFT, VK_RCONTROL, VK_CONTROL, VK_LBUTTON}) {
                EXPECT_NE(GetAsyncKeyState(vk) & 0x8000, 0) << vk;
            }
        } else {
            for (const int vk :
                 {VK_LSHIFT, VK_SHIFT, VK_LCONTROL, VK_RCONTROL, VK_CONTROL, VK_LBUTTON}) {
                EXPECT_EQ(GetAsyncKeyState(vk) & 0x8000, 0) << vk;
            }
        }
    }

private:
    void pump(std::chrono::milliseconds duration) {
        const auto until = std::chrono::steady_clock::now() + duration;
        do {
            MSG msg;
            while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
                TranslateMessage(&msg);
                DispatchMessageW(&msg);
            }
            MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
        } while (std::chrono::steady_clock::now() < until);
    }

    std::vector<std::string> lines_;
    HWND window_ = nullptr;
};

}  // namespace

std::unique_ptr<InjectionTarget> newInjectionTarget() {
    return std::make_unique<WindowTarget>();
}
