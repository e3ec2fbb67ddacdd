#include <mutex>

#include "dialogs.h"
#include "win32.h"

namespace {

SystemProc procMessageBoxW(L"user32.dll", "MessageBoxW");
SystemProc procPostMessageW(L"user32.dll", "PostMessageW");
SystemProc procSetWindowsHookExW(L"user32.dll", "SetWindowsHookExW");
SystemProc procUnhookWindowsHookEx(L"user32.dll", "UnhookWindowsHookEx");
SystemProc procCallNextHookEx(L"user32.dll", "CallNextHookEx");

using U = std::uintptr_t;

int messageBox(std::string_view title, std::string_view text, UINT style) {
    const std::wstring wideText = widen(text);
    const std::wstring wideTitle = widen(title);
    return static_cast<int>(procMessageBoxW.call(U(0), reinterpret_cast<U>(wideText.c_str()),
                                                 reinterpret_cast<U>(wideTitle.c_str()), U(style)));
}

// A question's box as the asking thread's hook sees it made, for the thread that closes it.
// Threads: the asker (the hook, and the end of the question) and the closer; mu guards all.
struct ClosableBox {
    std::mutex mu;
    HWND box = nullptr;  // from its creation until MessageBoxW returns
    bool closed = false;

    // Answers No as the No button would; the box's own loop, on the asker's thread, ends it.
    // Posted, so it waits in the queue when the box is still being made.
    void pressNoLocked() const {
        procPostMessageW.call(reinterpret_cast<U>(box), U(WM_COMMAND), U(IDNO), U(0));
    }
};

// The asking thread's question while its MessageBoxW runs: the hook's only way to reach it.
thread_local ClosableBox* asking = nullptr;

LRESULT CALLBACK onWindowEvent(int code, WPARAM wParam, LPARAM lParam) {
    if (code == HCBT_CREATEWND && asking != nullptr) {
        const auto* created = reinterpret_cast<const CBT_CREATEWNDW*>(lParam);
        // The box is the first window made without a parent; its buttons come after it.
        if (created->lpcs->hwndParent == nullptr) {
            std::lock_guard lock(asking->mu);
            if (asking->box == nullptr) {
                asking->box = reinterpret_cast<HWND>(wParam);
                if (asking->closed) {
                    asking->pressNoLocked();
                }
            }
        }
    }
    return static_cast<LRESULT>(procCallNextHookEx.call(U(0), U(code), U(wParam), U(lParam)));
}

// Threads: any; MessageBoxW runs its own modal loop on the calling thread.
class MessageBoxes final : public Dialogs {
public:
    using Dialogs::askYesNo;
    bool askYesNo(std::string_view title, std::string_view text, std::stop_token close) override {
        if (close.stop_requested()) {
            return false;
        }
        ClosableBox state;
        const std::stop_callback closing(close, [&state] {
            std::lock_guard lock(state.mu);
            state.closed = true;
            if (state.box != nullptr) {
                state.pressNoLocked();
            }
        });
        // Watches only this thread's windows, for as long as the box is up.
        const auto hook = static_cast<std::uintptr_t>(procSetWindowsHookExW.call(
            U(WH_CBT), reinterpret_cast<U>(&onWindowEvent), U(0), U(GetCurrentThreadId())));
        asking = &state;
        // No as the default: a keystroke meant for another window when the box pops up
        // must not grant control of the PC.
        const int pressed = messageBox(title, text, MB_YESNO | MB_DEFBUTTON2);
        asking = nullptr;
        if (hook != 0) {
            procUnhookWindowsHookEx.call(hook);
        }
        std::lock_guard lock(state.mu);
        state.box = nullptr;  // gone: its handle may name another window soon
        return pressed == IDYES && !state.closed;
    }
    void showError(std::string_view title, std::string_view text) override {
        messageBox(title, text, MB_OK | MB_ICONERROR);
    }
    void showInfo(std::string_view title, std::string_view text) override {
        messageBox(title, text, MB_OK | MB_ICONINFORMATION);
    }
};

}  // namespace

Dialogs& systemDialogs() {
    static MessageBoxes dialogs;
    return dialogs;
}
