// Input injected with SendInput reaches a Windows window: a top-most window over the whole
// virtual screen that records the mouse and keyboard messages it gets.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "inject.h"
#include "input.h"
#include "support.h"

using namespace std::chrono_literals;

namespace {

std::vector<std::string>* recordedLines = nullptr;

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
            recordedLines->push_back(
                line("%skey-%s 0x%02X", sys ? "sys" : "", up ? "up" : "down", unsigned(wParam)));
            return 0;  // no menu mode for Alt and F10
        }
        default:
            return DefWindowProcW(window, message, wParam, lParam);
    }
}

// The window, the foreground one with the keyboard focus, on this thread; read() pumps its
// messages.
class RecordingWindow {
public:
    RecordingWindow() {
        recordedLines = &lines_;
        WNDCLASSW windowClass{};
        windowClass.lpfnWndProc = recordingProc;
        windowClass.hInstance = GetModuleHandleW(nullptr);
        windowClass.lpszClassName = L"CorvaneInjectTarget";
        windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
        RegisterClassW(&windowClass);
        left_ = GetSystemMetrics(SM_XVIRTUALSCREEN);
        top_ = GetSystemMetrics(SM_YVIRTUALSCREEN);
        width_ = GetSystemMetrics(SM_CXVIRTUALSCREEN);
        height_ = GetSystemMetrics(SM_CYVIRTUALSCREEN);
        window_ = CreateWindowExW(WS_EX_TOPMOST, L"CorvaneInjectTarget", L"inject target",
                                  WS_POPUP | WS_VISIBLE, left_, top_, width_, height_, nullptr,
                                  nullptr, windowClass.hInstance, nullptr);
        SetForegroundWindow(window_);
        SetFocus(window_);
        pump(200ms);
        lines_.clear();
    }
    ~RecordingWindow() {
        DestroyWindow(window_);
        pump(50ms);
        UnregisterClassW(L"CorvaneInjectTarget", GetModuleHandleW(nullptr));
        recordedLines = nullptr;
    }
    RecordingWindow(const RecordingWindow&) = delete;
    RecordingWindow& operator=(const RecordingWindow&) = delete;

    HWND handle() const { return window_; }
    int width() const { return width_; }
    int height() const { return height_; }

    // Every recorded line up to and including the first one for which `last` holds.
    std::vector<std::string> readUntil(const std::function<bool(const std::string&)>& last) {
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

    std::vector<std::string> readUntilLine(const std::string& wanted) {
        return readUntil([&](const std::string& l) { return l == wanted; });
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
    int left_ = 0;
    int top_ = 0;
    int width_ = 0;
    int height_ = 0;
};

class SendInputInjection : public ::testing::Test {
protected:
    void SetUp() override {
        Result<std::unique_ptr<InputInjector>> injector = newInputInjector();
        ASSERT_TRUE(injector) << injector.error().message();
        input_ = std::make_unique<RemoteInput>(std::move(*injector));
    }

    void send(const std::string& json) { input_->handleInputMessage(json); }

    RecordingWindow window_;
    std::unique_ptr<RemoteInput> input_;
};

}  // namespace

TEST_F(SendInputInjection, TheTargetHasTheForegroundAndTheFocus) {
    // Key records go to the focused window of the foreground thread.
    EXPECT_EQ(GetForegroundWindow(), window_.handle());
    EXPECT_EQ(GetFocus(), window_.handle());
    EXPECT_EQ(window_.width(), 1280);
    EXPECT_EQ(window_.height(), 720);
}

TEST_F(SendInputInjection, MovesLandOnTheSameFractionOfTheVirtualScreen) {
    struct Case {
        const char* json;
        const char* line;
        POINT cursor;
    };
    const Case cases[] = {
        {R"({"type":"mousemove","x":0,"y":0})", "move 0 0", {0, 0}},
        {R"({"type":"mousemove","x":1,"y":1})", "move 1279 719", {1279, 719}},
        {R"({"type":"mousemove","x":0.5,"y":0.5})", "move 639 359", {639, 359}},
        {R"({"type":"mousemove","x":0.25,"y":0.75})", "move 319 539", {319, 539}},
        {R"({"type":"mousemove","x":-0.3,"y":1.7})", "move 0 719", {0, 719}},
        {R"({"type":"mousemove","x":1.7,"y":-5})", "move 1279 0", {1279, 0}},
        {R"({"type":"mousemove","x":0.1})", "move 127 0", {127, 0}},
    };
    for (const Case& c : cases) {
        send(c.json);
        EXPECT_EQ(window_.readUntil([](const std::string& l) { return l.starts_with("move "); }),
                  std::vector<std::string>{c.line})
            << c.json;
        POINT cursor{};
        GetCursorPos(&cursor);
        EXPECT_EQ(cursor.x, c.cursor.x) << c.json;
        EXPECT_EQ(cursor.y, c.cursor.y) << c.json;
    }
}

TEST_F(SendInputInjection, ButtonsAndWheel) {
    send(R"({"type":"mousedown","x":0.25,"y":0.25,"button":0})");
    send(R"({"type":"mouseup","x":0.25,"y":0.25,"button":0})");
    send(R"({"type":"mousedown","x":0.5,"y":0.5,"button":1})");
    send(R"({"type":"mouseup","x":0.5,"y":0.5,"button":1})");
    send(R"({"type":"mousedown","x":0.75,"y":0.5,"button":2})");
    send(R"({"type":"mouseup","x":0.1,"y":0.1,"button":2})");
    send(R"({"type":"mousedown","x":0.5,"y":0.75,"button":3})");  // back: moves only
    send(R"({"type":"wheel","deltaY":100})");
    send(R"({"type":"wheel","deltaY":-240})");
    send(R"({"type":"wheel","deltaX":120})");    // horizontal: a wheel record of 0
    send(R"({"type":"keydown","code":"F12"})");  // in the same input queue, so it comes last
    send(R"({"type":"keyup","code":"F12"})");
    std::vector<std::string> lines = window_.readUntilLine("key-up 0x7B");
    // Moves coalesce in the queue; their landing is tested above.
    std::erase_if(lines, [](const std::string& l) { return l.starts_with("move "); });
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "left-down 319 179",
                         "left-up 319 179",
                         "middle-down 639 359",
                         "middle-up 639 359",
                         "right-down 959 359",
                         "right-up 127 71",
                         "wheel -100",
                         "wheel 240",
                         "wheel 0",
                         "key-down 0x7B",
                         "key-up 0x7B",
                     }));
}

TEST_F(SendInputInjection, EveryKeyOfTheTableReachesTheFocusedWindow) {
    std::vector<std::string> wanted;
    for (const KeyCodeEntry& entry : jsCodeToVK) {
        send(std::string(R"({"type":"keydown","code":")") + std::string(entry.code) + "\"}");
        send(std::string(R"({"type":"keyup","code":")") + std::string(entry.code) + "\"}");
        // Window messages name the left and right Shift, Ctrl and Alt by their common code;
        // Alt and F10 are system keys.
        unsigned vk = entry.vk;
        if (vk >= VK_LSHIFT && vk <= VK_RMENU) {
            vk = VK_SHIFT + (vk - VK_LSHIFT) / 2;
        }
        const char* prefix = vk == VK_MENU || vk == VK_F10 ? "sys" : "";
        wanted.push_back(line("%skey-down 0x%02X", prefix, vk));
        wanted.push_back(line("%skey-up 0x%02X", prefix, vk));
    }
    send(R"({"type":"keydown","code":"MetaLeft"})");  // not in the table: nothing
    send(R"({"type":"wheel","deltaY":-120})");        // the end of the keys
    wanted.push_back("wheel 120");
    EXPECT_EQ(window_.readUntilLine("wheel 120"), wanted);
}

TEST_F(SendInputInjection, EndingTheSessionReleasesWhatTheViewerHeld) {
    send(R"({"type":"keydown","code":"ShiftLeft"})");
    send(R"({"type":"keydown","code":"ControlRight"})");
    send(R"({"type":"mousedown","x":0.5,"y":0.5,"button":0})");
    window_.readUntilLine("left-down 639 359");
    // Without the extended-key flag the right Ctrl counts as the left one; only the common
    // code is sure to be down.
    for (const int vk : {VK_LSHIFT, VK_SHIFT, VK_CONTROL, VK_LBUTTON}) {
        EXPECT_NE(GetAsyncKeyState(vk) & 0x8000, 0) << vk;
    }
    input_->close();
    std::vector<std::string> lines = window_.readUntilLine("key-up 0x10");
    std::erase_if(lines, [](const std::string& l) { return l.starts_with("move "); });
    EXPECT_EQ(lines, (std::vector<std::string>{"left-up 639 359", "key-up 0x11", "key-up 0x10"}));
    for (const int vk : {VK_LSHIFT, VK_SHIFT, VK_LCONTROL, VK_RCONTROL, VK_CONTROL, VK_LBUTTON}) {
        EXPECT_EQ(GetAsyncKeyState(vk) & 0x8000, 0) << vk;
    }
}
