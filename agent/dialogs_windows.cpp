#include "dialogs.h"
#include "win32.h"

namespace {

SystemProc procMessageBoxW(L"user32.dll", "MessageBoxW");

int messageBox(std::string_view title, std::string_view text, UINT style) {
    using MessageBoxFunction = int(WINAPI*)(HWND, LPCWSTR, LPCWSTR, UINT);
    FARPROC address = procMessageBoxW.address();
    if (address == nullptr) {
        return 0;
    }
    return reinterpret_cast<MessageBoxFunction>(reinterpret_cast<void*>(address))(
        nullptr, widen(text).c_str(), widen(title).c_str(), style);
}

// Threads: any; MessageBoxW runs its own modal loop on the calling thread.
class MessageBoxes final : public Dialogs {
public:
    bool askYesNo(std::string_view title, std::string_view text) override {
        // No as the default: a keystroke meant for another window when the box pops up
        // must not grant control of the PC.
        return messageBox(title, text, MB_YESNO | MB_DEFBUTTON2) == IDYES;
    }
    void showError(std::string_view title, std::string_view text) override {
        messageBox(title, text, MB_OK | MB_ICONERROR);
    }
};

}  // namespace

Dialogs& systemDialogs() {
    static MessageBoxes dialogs;
    return dialogs;
}
