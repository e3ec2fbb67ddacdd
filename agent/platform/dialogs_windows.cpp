#include "dialogs.h"
#include "win32.h"

namespace {

SystemProc procMessageBoxW(L"user32.dll", "MessageBoxW");

int messageBox(std::string_view title, std::string_view text, UINT style) {
    using U = std::uintptr_t;
    const std::wstring wideText = widen(text);
    const std::wstring wideTitle = widen(title);
    return static_cast<int>(procMessageBoxW.call(U(0), reinterpret_cast<U>(wideText.c_str()),
                                                 reinterpret_cast<U>(wideTitle.c_str()), U(style)));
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
    void showInfo(std::string_view title, std::string_view text) override {
        messageBox(title, text, MB_OK | MB_ICONINFORMATION);
    }
};

}  // namespace

Dialogs& systemDialogs() {
    static MessageBoxes dialogs;
    return dialogs;
}
