#include <cstddef>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "dialogs.h"
#include "log.h"
#include "win32.h"

namespace {

SystemProc procMessageBoxW(L"user32.dll", "MessageBoxW");
SystemProc procPostMessageW(L"user32.dll", "PostMessageW");
SystemProc procSendMessageW(L"user32.dll", "SendMessageW");
SystemProc procCreateDialogIndirectParamW(L"user32.dll", "CreateDialogIndirectParamW");
SystemProc procDestroyWindow(L"user32.dll", "DestroyWindow");
SystemProc procGetMessageW(L"user32.dll", "GetMessageW");
SystemProc procIsDialogMessageW(L"user32.dll", "IsDialogMessageW");
SystemProc procTranslateMessage(L"user32.dll", "TranslateMessage");
SystemProc procDispatchMessageW(L"user32.dll", "DispatchMessageW");
SystemProc procPostQuitMessage(L"user32.dll", "PostQuitMessage");
SystemProc procIsChild(L"user32.dll", "IsChild");
SystemProc procGetDlgItem(L"user32.dll", "GetDlgItem");
SystemProc procEnableWindow(L"user32.dll", "EnableWindow");
SystemProc procSetTimer(L"user32.dll", "SetTimer");
SystemProc procKillTimer(L"user32.dll", "KillTimer");
SystemProc procShowWindow(L"user32.dll", "ShowWindow");
SystemProc procSetWindowPos(L"user32.dll", "SetWindowPos");
SystemProc procSetForegroundWindow(L"user32.dll", "SetForegroundWindow");
SystemProc procGetForegroundWindow(L"user32.dll", "GetForegroundWindow");
SystemProc procFlashWindowEx(L"user32.dll", "FlashWindowEx");
SystemProc procSetWindowLongPtrW(L"user32.dll", "SetWindowLongPtrW");
SystemProc procGetWindowLongPtrW(L"user32.dll", "GetWindowLongPtrW");
SystemProc procMapDialogRect(L"user32.dll", "MapDialogRect");
SystemProc procGetDC(L"user32.dll", "GetDC");
SystemProc procReleaseDC(L"user32.dll", "ReleaseDC");
SystemProc procDrawTextW(L"user32.dll", "DrawTextW");
SystemProc procAdjustWindowRectEx(L"user32.dll", "AdjustWindowRectEx");
SystemProc procSystemParametersInfoW(L"user32.dll", "SystemParametersInfoW");
SystemProc procSelectObject(L"gdi32.dll", "SelectObject");

using U = std::uintptr_t;

template <class T>
U ptr(T* p) {
    return reinterpret_cast<U>(p);
}

int messageBox(std::string_view title, std::string_view text, UINT style) {
    const std::wstring wideText = widen(text);
    const std::wstring wideTitle = widen(title);
    return static_cast<int>(
        procMessageBoxW.call(U(0), ptr(wideText.c_str()), ptr(wideTitle.c_str()), U(style)));
}

// The records of an in-memory dialog template, laid out as the dialog manager reads them.
static_assert(sizeof(DLGTEMPLATE) == 18);
static_assert(offsetof(DLGTEMPLATE, cdit) == 8);
static_assert(sizeof(DLGITEMTEMPLATE) == 18);
static_assert(offsetof(DLGITEMTEMPLATE, id) == 16);
static_assert(sizeof(FLASHWINFO) == 32);
static_assert(offsetof(FLASHWINFO, dwFlags) == 16);

constexpr int textId = 0xFFFF;  // as a message box's text, where tools look for it
constexpr UINT_PTR settleTimer = 1;
// A question ignores keys and clicks for this long after it shows: a key or click meant for
// the window below must not answer it.
constexpr UINT settleMs = 750;

// Sizes in dialog units, which follow the dialog's font.
constexpr int margin = 7;
constexpr int textWidth = 250;
constexpr int buttonWidth = 50;
constexpr int buttonHeight = 14;
constexpr int buttonGap = 4;

// A dialog template: the header, then each item aligned to 4 bytes. Every size is set by the
// layout once the dialog knows its font, so the template gives none.
class DialogTemplate {
public:
    explicit DialogTemplate(const std::wstring& title) {
        DLGTEMPLATE header{};
        // Not visible yet: it shows once laid out, centred and on top.
        header.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT;
        header.dwExtendedStyle = WS_EX_TOPMOST | WS_EX_APPWINDOW | WS_EX_DLGMODALFRAME;
        append(&header, sizeof header);
        words_.push_back(0);  // no menu
        words_.push_back(0);  // the standard dialog class
        appendText(title);
        words_.push_back(8);  // the font's size in points, then its name
        appendText(L"MS Shell Dlg");
    }

    void addItem(WORD controlClass, int id, DWORD style, const std::wstring& text) {
        if (words_.size() % 2 != 0) {
            words_.push_back(0);
        }
        DLGITEMTEMPLATE item{};
        item.style = style | WS_CHILD | WS_VISIBLE;
        item.id = static_cast<WORD>(id);
        append(&item, sizeof item);
        words_.push_back(0xFFFF);  // a predefined class, by its atom
        words_.push_back(controlClass);
        appendText(text);
        words_.push_back(0);  // no creation data
        ++count();
    }

    const DLGTEMPLATE* get() const { return reinterpret_cast<const DLGTEMPLATE*>(words_.data()); }

private:
    void append(const void* data, std::size_t size) {
        const std::size_t at = words_.size();
        words_.resize(at + size / sizeof(WORD));
        std::memcpy(words_.data() + at, data, size);
    }
    void appendText(const std::wstring& text) {
        words_.insert(words_.end(), text.begin(), text.end());
        words_.push_back(0);
    }
    WORD& count() { return words_[offsetof(DLGTEMPLATE, cdit) / sizeof(WORD)]; }

    // The header starts the buffer, whose allocation is aligned far beyond the 4 bytes needed.
    std::vector<WORD> words_;
};

// A question's dialog as its thread runs it and another thread may close it. Threads: the
// asker (the dialog and its loop) and the closer; mu guards box and closed, the rest is the
// asker's.
struct Question {
    std::mutex mu;
    HWND box = nullptr;  // from its creation until it is destroyed
    bool closed = false;

    std::wstring text;
    bool answered = false;
    bool yes = false;
    bool settled = false;
    DWORD inputFrom = 0;  // the message time from which keys and clicks count, once settled

    // Answers No as the No button would; the dialog's loop, on the asker's thread, ends it.
    void pressNoLocked() const { procPostMessageW.call(ptr(box), U(WM_COMMAND), U(IDNO), U(0)); }
    void answer(bool yesPressed) {
        answered = true;
        yes = yesPressed;
    }
};

HWND item(HWND dialog, int id) {
    return reinterpret_cast<HWND>(procGetDlgItem.call(ptr(dialog), U(id)));
}

// A width and a height in dialog units, in pixels for this dialog's font.
SIZE pixels(HWND dialog, int width, int height) {
    RECT rect{0, 0, width, height};
    procMapDialogRect.call(ptr(dialog), ptr(&rect));
    return {rect.right, rect.bottom};
}

// The text's height in pixels when wrapped to `width` pixels in the dialog's font.
int textHeight(HWND control, const std::wstring& text, int width) {
    const auto font = procSendMessageW.call(ptr(control), U(WM_GETFONT), U(0), U(0));
    const auto dc = procGetDC.call(ptr(control));
    const auto previous = procSelectObject.call(dc, font);
    RECT rect{0, 0, width, 0};
    procDrawTextW.call(dc, ptr(text.c_str()), U(-1), ptr(&rect),
                       U(DT_CALCRECT | DT_WORDBREAK | DT_NOPREFIX | DT_EXPANDTABS));
    procSelectObject.call(dc, previous);
    procReleaseDC.call(ptr(control), dc);
    return static_cast<int>(rect.bottom);
}

// The text above, wrapped to its width; the buttons below it on the right, No last; the whole
// centred on the work area and above other windows.
void layOut(HWND dialog, const Question& question) {
    const int edge = static_cast<int>(pixels(dialog, margin, 0).cx);
    const int gap = static_cast<int>(pixels(dialog, buttonGap, 0).cx);
    const int width = static_cast<int>(pixels(dialog, textWidth, 0).cx);
    const SIZE button = pixels(dialog, buttonWidth, buttonHeight);
    const int buttonW = static_cast<int>(button.cx);
    const int buttonH = static_cast<int>(button.cy);
    const int height = textHeight(item(dialog, textId), question.text, width);
    const int buttonsTop = edge + height + edge;
    procSetWindowPos.call(ptr(item(dialog, textId)), U(0), U(edge), U(edge), U(width), U(height),
                          U(SWP_NOZORDER));
    procSetWindowPos.call(ptr(item(dialog, IDNO)), U(0), U(edge + width - buttonW), U(buttonsTop),
                          U(buttonW), U(buttonH), U(SWP_NOZORDER));
    procSetWindowPos.call(ptr(item(dialog, IDYES)), U(0), U(edge + width - 2 * buttonW - gap),
                          U(buttonsTop), U(buttonW), U(buttonH), U(SWP_NOZORDER));
    RECT frame{0, 0, edge + width + edge, buttonsTop + buttonH + edge};
    const auto style = procGetWindowLongPtrW.call(ptr(dialog), U(GWL_STYLE));
    const auto exStyle = procGetWindowLongPtrW.call(ptr(dialog), U(GWL_EXSTYLE));
    procAdjustWindowRectEx.call(ptr(&frame), style & 0xFFFFFFFF, U(FALSE), exStyle & 0xFFFFFFFF);
    RECT work{0, 0, 800, 600};
    procSystemParametersInfoW.call(U(SPI_GETWORKAREA), U(0), ptr(&work), U(0));
    const LONG w = frame.right - frame.left;
    const LONG h = frame.bottom - frame.top;
    const LONG x = work.left + (work.right - work.left - w) / 2;
    const LONG y = work.top + (work.bottom - work.top - h) / 2;
    procSetWindowPos.call(ptr(dialog), reinterpret_cast<U>(HWND_TOPMOST), U(x), U(y), U(w), U(h),
                          U(SWP_NOACTIVATE));
}

// Asks for the taskbar button to flash when Windows keeps the foreground for another process.
void claimAttention(HWND dialog) {
    if (reinterpret_cast<HWND>(procGetForegroundWindow.call()) == dialog) {
        return;
    }
    FLASHWINFO flash{};
    flash.cbSize = sizeof flash;
    flash.hwnd = dialog;
    flash.dwFlags = FLASHW_ALL | FLASHW_TIMERNOFG;
    procFlashWindowEx.call(ptr(&flash));
}

// Once settled: the buttons come alive, with No focused and so pressed by Enter and Space.
void settle(HWND dialog, Question& question) {
    procKillTimer.call(ptr(dialog), U(settleTimer));
    for (const int id : {IDYES, IDNO}) {
        procEnableWindow.call(ptr(item(dialog, id)), U(TRUE));
    }
    procSendMessageW.call(ptr(dialog), U(WM_NEXTDLGCTL), ptr(item(dialog, IDNO)), U(TRUE));
    question.inputFrom = GetTickCount();
    question.settled = true;
    claimAttention(dialog);
}

// An answer that comes while the system menu is open (Alt pressed alone) or the dialog is being
// dragged arrives through that loop, which would hold the question up until the user left it:
// the answer ends it.
void endModalLoops(HWND dialog) {
    procSendMessageW.call(ptr(dialog), U(WM_CANCELMODE), U(0), U(0));
}

INT_PTR CALLBACK onQuestionMessage(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_INITDIALOG) {
        procSetWindowLongPtrW.call(ptr(dialog), U(DWLP_USER), U(lParam));
        layOut(dialog, *reinterpret_cast<Question*>(lParam));
        return FALSE;  // no focus: the buttons are still dead
    }
    auto* question =
        reinterpret_cast<Question*>(procGetWindowLongPtrW.call(ptr(dialog), U(DWLP_USER)));
    if (question == nullptr) {
        return FALSE;
    }
    switch (message) {
        case WM_TIMER:
            if (wParam == settleTimer) {
                settle(dialog, *question);
                return TRUE;
            }
            break;
        case WM_COMMAND:
            // IDCANCEL is Escape and the close box.
            if (const int id = LOWORD(wParam); id == IDYES || id == IDNO || id == IDCANCEL) {
                question->answer(id == IDYES);
                endModalLoops(dialog);
                return TRUE;
            }
            break;
        case WM_CLOSE:
            question->answer(false);
            endModalLoops(dialog);
            return TRUE;
        default:
            break;
    }
    return FALSE;
}

bool isInput(UINT message) {
    return (message >= WM_KEYFIRST && message <= WM_KEYLAST) ||
           (message >= WM_MOUSEFIRST && message <= WM_MOUSELAST) ||
           (message >= WM_NCMOUSEMOVE && message <= WM_NCXBUTTONDBLCLK);
}

bool isFor(HWND dialog, HWND window) {
    return window == dialog || procIsChild.call(ptr(dialog), ptr(window)) != 0;
}

// Runs the question's dialog on this thread until it is answered or closed. Its own loop, not
// the dialog manager's, so that input can be weighed before the dialog sees it.
void runQuestion(HWND dialog, Question& question) {
    procShowWindow.call(ptr(dialog), U(SW_SHOW));
    procSetForegroundWindow.call(ptr(dialog));
    claimAttention(dialog);
    procSetTimer.call(ptr(dialog), U(settleTimer), U(settleMs), U(0));
    MSG message{};
    while (!question.answered) {
        const auto got = static_cast<int>(procGetMessageW.call(ptr(&message), U(0), U(0), U(0)));
        if (got <= 0) {
            if (got == 0) {
                // Whoever quits this thread's loop still needs to hear of it.
                procPostQuitMessage.call(U(message.wParam));
            }
            question.answer(false);
            break;
        }
        if (isInput(message.message) && isFor(dialog, message.hwnd)) {
            // Sent before the question settled, though read after: dropped. The signed
            // difference copes with the tick count wrapping.
            if (!question.settled || static_cast<LONG>(message.time - question.inputFrom) < 0) {
                continue;
            }
            // The letters answer only with Alt: the buttons have no mnemonics, which a dialog
            // would take without Alt.
            if (message.message == WM_SYSKEYDOWN && (message.lParam & (LPARAM(1) << 29)) != 0 &&
                (message.wParam == 'Y' || message.wParam == 'N')) {
                question.answer(message.wParam == 'Y');
                continue;
            }
        }
        if (procIsDialogMessageW.call(ptr(dialog), ptr(&message)) == 0) {
            procTranslateMessage.call(ptr(&message));
            procDispatchMessageW.call(ptr(&message));
        }
    }
}

// Threads: any; each question's dialog and message boxes run on the calling thread.
class WindowsDialogs final : public Dialogs {
public:
    using Dialogs::askYesNo;
    bool askYesNo(std::string_view title, std::string_view text, std::stop_token close) override {
        if (close.stop_requested()) {
            return false;
        }
        Question question;
        question.text = widen(text);
        DialogTemplate layout(widen(title));
        const DWORD button = WS_TABSTOP | WS_DISABLED;
        layout.addItem(0x0082, textId, SS_LEFT | SS_NOPREFIX, question.text);
        layout.addItem(0x0080, IDYES, button | BS_PUSHBUTTON, L"Yes");
        // No as the default: Enter means No.
        layout.addItem(0x0080, IDNO, button | BS_DEFPUSHBUTTON, L"No");
        const auto dialog = reinterpret_cast<HWND>(procCreateDialogIndirectParamW.call(
            reinterpret_cast<U>(GetModuleHandleW(nullptr)), ptr(layout.get()), U(0),
            reinterpret_cast<U>(&onQuestionMessage), ptr(&question)));
        if (dialog == nullptr) {
            logf("the question %q could not be shown: %w", title,
                 callError("CreateDialogIndirectParamW", GetLastError()));
            return false;
        }
        {
            std::lock_guard lock(question.mu);
            question.box = dialog;
        }
        {
            const std::stop_callback closing(close, [&question] {
                std::lock_guard lock(question.mu);
                question.closed = true;
                if (question.box != nullptr) {
                    question.pressNoLocked();
                }
            });
            runQuestion(dialog, question);
        }
        std::lock_guard lock(question.mu);
        question.box = nullptr;  // gone: its handle may name another window soon
        procDestroyWindow.call(ptr(dialog));
        return question.yes && !question.closed;
    }
    void showError(std::string_view title, std::string_view text) override {
        messageBox(title, text, MB_OK | MB_ICONERROR);
    }
    void showInfo(std::string_view title, std::string_view text) override {
        messageBox(title, text, MB_OK | MB_ICONINFORMATION);
    }
};

}  // namespace

const std::string_view notASystemPrompt =
    "This is not a Windows permission request - it's Corvane Remote's own one-time approval "
    "for this session.";

Dialogs& systemDialogs() {
    static WindowsDialogs dialogs;
    return dialogs;
}
