// The notification-area icon: Shell_NotifyIconW on a hidden top-level window of our own (a
// message-only window would miss the "TaskbarCreated" broadcast after Explorer restarts), and a
// popup menu shown with TrackPopupMenu when the icon is clicked with either button.
#include "tray_windows.h"

#include <shellapi.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "log.h"
#include "tray.h"
#include "tray_click.h"
#include "win32.h"

namespace {

constexpr UINT iconId = 1;
// Posted by quit from any thread.
constexpr UINT quitMessage = WM_APP + 2;
// Posted by an item's setter from another thread; wParam is the item's index. The window thread
// then applies the item's latest state, so the order of the posts does not matter.
constexpr UINT applyItemMessage = WM_APP + 3;
// Menu command ids are the item's index plus this (0 is "nothing chosen").
constexpr UINT firstCommand = 1;

void destroyWindow(HWND window) {
    DestroyWindow(window);
}
using UniqueWindow = UniqueOwner<HWND, destroyWindow>;

void destroyMenu(HMENU menu) {
    DestroyMenu(menu);
}
using UniqueMenu = UniqueOwner<HMENU, destroyMenu>;

void destroyIcon(HICON icon) {
    DestroyIcon(icon);
}
using UniqueIcon = UniqueOwner<HICON, destroyIcon>;

void unregisterClass(ATOM atom) {
    UnregisterClassW(MAKEINTATOM(atom), GetModuleHandleW(nullptr));
}
using UniqueClass = UniqueOwner<ATOM, unregisterClass>;

// The ICO file's header and directory entries, and the resource form of the directory that
// LookupIconIdFromDirectoryEx reads (its entries end with an id instead of a file offset).
#pragma pack(push, 2)
struct IconDir {
    WORD reserved, type, count;
};
struct IconDirEntry {
    BYTE width, height, colorCount, reserved;
    WORD planes, bitCount;
    DWORD bytesInRes, imageOffset;
};
struct GroupIconDirEntry {
    BYTE width, height, colorCount, reserved;
    WORD planes, bitCount;
    DWORD bytesInRes;
    WORD id;
};
#pragma pack(pop)
static_assert(sizeof(IconDir) == 6 && sizeof(IconDirEntry) == 16 &&
              sizeof(GroupIconDirEntry) == 14);

// The image of the ICO file that Windows would pick for a small icon, as an icon handle; none
// when the bytes are no icon it can read.
UniqueIcon smallIconFromIco(std::span<const std::uint8_t> ico) {
    IconDir header;
    if (ico.size() < sizeof header) {
        return {};
    }
    std::memcpy(&header, ico.data(), sizeof header);
    if (header.type != 1 || header.count == 0 ||
        ico.size() < sizeof header + std::size_t{header.count} * sizeof(IconDirEntry)) {
        return {};
    }
    std::vector<IconDirEntry> entries(header.count);
    std::memcpy(entries.data(), ico.data() + sizeof header, entries.size() * sizeof(IconDirEntry));

    std::vector<BYTE> group(sizeof header + entries.size() * sizeof(GroupIconDirEntry));
    std::memcpy(group.data(), &header, sizeof header);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const IconDirEntry& e = entries[i];
        const GroupIconDirEntry g{e.width,  e.height,   e.colorCount, e.reserved,
                                  e.planes, e.bitCount, e.bytesInRes, static_cast<WORD>(i + 1)};
        std::memcpy(group.data() + sizeof header + i * sizeof g, &g, sizeof g);
    }
    const int cx = GetSystemMetrics(SM_CXSMICON);
    const int cy = GetSystemMetrics(SM_CYSMICON);
    const int id = LookupIconIdFromDirectoryEx(group.data(), TRUE, cx, cy, LR_DEFAULTCOLOR);
    if (id < 1 || id > static_cast<int>(entries.size())) {
        return {};
    }
    const IconDirEntry& chosen = entries[static_cast<std::size_t>(id - 1)];
    if (chosen.imageOffset > ico.size() || chosen.bytesInRes > ico.size() - chosen.imageOffset) {
        return {};
    }
    // The call reads the image without writing it; its parameter is merely not const.
    auto* bits = const_cast<BYTE*>(ico.data() + chosen.imageOffset);
    return UniqueIcon(
        CreateIconFromResourceEx(bits, chosen.bytesInRes, TRUE, 0x00030000, cx, cy, 0));
}

class WindowsTray;

// Threads: setTitle and setEnabled from any thread; waitClick from the item's thread. The
// tray's mu_ guards title_ and enabled_.
class WindowsTrayItem final : public TrayItem {
public:
    WindowsTrayItem(WindowsTray& tray, std::size_t index, std::wstring title, std::string tooltip)
        : tray_(tray), index_(index), title_(std::move(title)), tooltip_(std::move(tooltip)) {}

    void setTitle(std::string_view title) override;
    void setEnabled(bool enabled) override;
    bool waitClick() override { return gate_.wait(); }

private:
    friend class WindowsTray;
    WindowsTray& tray_;
    const std::size_t index_;
    std::wstring title_;
    // Kept for facilities that show one: a classic popup menu shows no per-item tooltips.
    const std::string tooltip_;
    bool enabled_ = true;
    ClickGate gate_;
};

// Threads: run on one thread (the window's), which also builds the menu from onReady and alone
// touches the window, the menu and the icon handles; the items' setters and quit on any.
// mu_ guards window_ (as seen by other threads), quitting_ and every item's title and state.
class WindowsTray final : public TrayFacility {
public:
    void setIcon(std::span<const std::uint8_t> ico) override {
        icon_ = smallIconFromIco(ico);
        if (!icon_) {
            logf("tray: the icon's image could not be read; showing the default one");
        }
        if (shown_) {
            notify(NIM_MODIFY);
        }
    }

    void setTooltip(std::string_view text) override {
        tooltip_ = widen(text);
        if (shown_) {
            notify(NIM_MODIFY);
        }
    }

    TrayItem& addItem(std::string_view title, std::string_view tooltip) override {
        const std::lock_guard lock(mu_);
        WindowsTrayItem& item =
            items_.emplace_back(*this, items_.size(), widen(title), std::string(tooltip));
        AppendMenuW(menu_.get(), MF_STRING, firstCommand + item.index_, item.title_.c_str());
        if (quitting_) {
            item.gate_.close();
        }
        return item;
    }

    void addSeparator() override { AppendMenuW(menu_.get(), MF_SEPARATOR, 0, nullptr); }

    void quit() override {
        std::lock_guard lock(mu_);
        if (quitting_) {
            return;
        }
        quitting_ = true;
        for (WindowsTrayItem& item : items_) {
            item.gate_.close();
        }
        if (window_ != nullptr) {
            PostMessageW(window_, quitMessage, 0, 0);
        }
    }

    Result<void> run(const std::function<void()>& onReady) override {
        windowThread_ = GetCurrentThreadId();
        taskbarCreated_ = RegisterWindowMessageW(L"TaskbarCreated");
        const HINSTANCE instance = GetModuleHandleW(nullptr);
        WNDCLASSEXW windowClass{};
        windowClass.cbSize = sizeof windowClass;
        windowClass.lpfnWndProc = windowProc;
        windowClass.hInstance = instance;
        windowClass.lpszClassName = trayWindowClass;
        const UniqueClass registered(RegisterClassExW(&windowClass));
        if (!registered) {
            return std::unexpected(callError("RegisterClassExW", GetLastError()));
        }
        // Top-level but never shown, so that it gets the shell's broadcasts and the end of the
        // user's session. Untitled: a search for the agent's message boxes by their title must
        // not find it.
        UniqueWindow window(CreateWindowExW(WS_EX_TOOLWINDOW, trayWindowClass, nullptr, WS_POPUP, 0,
                                            0, 0, 0, nullptr, nullptr, instance, this));
        if (!window) {
            return std::unexpected(callError("CreateWindowExW", GetLastError()));
        }
        menu_.reset(CreatePopupMenu());
        if (!menu_) {
            return std::unexpected(callError("CreatePopupMenu", GetLastError()));
        }
        {
            // From here on other threads' changes queue up for the loop below.
            std::lock_guard lock(mu_);
            window_ = window.get();
            if (quitting_) {
                PostMessageW(window_, quitMessage, 0, 0);
            }
        }

        onReady();
        notify(NIM_ADD);

        MSG message;
        while (GetMessageW(&message, nullptr, 0, 0) > 0) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }

        {
            std::lock_guard lock(mu_);
            window_ = nullptr;
        }
        removeIcon();
        window.reset();
        return {};
    }

private:
    friend class WindowsTrayItem;

    static LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
        if (message == WM_NCCREATE) {
            auto* created = static_cast<WindowsTray*>(
                reinterpret_cast<const CREATESTRUCTW*>(lParam)->lpCreateParams);
            created->ownWindow_ = window;
            SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(created));
        }
        auto* tray = reinterpret_cast<WindowsTray*>(GetWindowLongPtrW(window, GWLP_USERDATA));
        if (tray != nullptr) {
            if (std::optional<LRESULT> handled = tray->handle(message, wParam, lParam)) {
                return *handled;
            }
        }
        return DefWindowProcW(window, message, wParam, lParam);
    }

    std::optional<LRESULT> handle(UINT message, WPARAM wParam, LPARAM lParam) {
        if (message == taskbarCreated_ && taskbarCreated_ != 0) {
            // Explorer started again and forgot every icon.
            notify(NIM_ADD);
            return 0;
        }
        switch (message) {
            case trayCallbackMessage:
                switch (LOWORD(lParam)) {
                    case WM_LBUTTONUP:
                    case WM_RBUTTONUP:
                    case WM_CONTEXTMENU:
                        showMenu();
                        break;
                    default:
                        break;
                }
                return 0;
            case WM_COMMAND:
                if (HIWORD(wParam) == 0) {
                    click(LOWORD(wParam));
                }
                return 0;
            case applyItemMessage:
                apply(static_cast<std::size_t>(wParam));
                return 0;
            case quitMessage:
                PostQuitMessage(0);
                return 0;
            case WM_ENDSESSION:
                if (wParam != FALSE) {
                    removeIcon();
                }
                return 0;
            default:
                return std::nullopt;
        }
    }

    void showMenu() {
        if (menuOpen_) {
            return;
        }
        menuOpen_ = true;
        POINT at{};
        GetCursorPos(&at);
        // Without the foreground the menu would not close when the user clicks elsewhere, and
        // without the WM_NULL after it the next click on the icon would close it at once.
        SetForegroundWindow(ownWindow_);
        TrackPopupMenuEx(menu_.get(), TPM_RIGHTBUTTON | TPM_BOTTOMALIGN, at.x, at.y, ownWindow_,
                         nullptr);
        PostMessageW(ownWindow_, WM_NULL, 0, 0);
        menuOpen_ = false;
    }

    void click(UINT command) {
        std::lock_guard lock(mu_);
        if (command < firstCommand || command - firstCommand >= items_.size()) {
            return;
        }
        items_[command - firstCommand].gate_.click();
    }

    // A change made on this thread is applied at once; one from elsewhere is posted here.
    void changed(const WindowsTrayItem& item) {
        if (GetCurrentThreadId() == windowThread_) {
            apply(item.index_);
            return;
        }
        std::lock_guard lock(mu_);
        if (window_ != nullptr) {
            PostMessageW(window_, applyItemMessage, item.index_, 0);
        }
    }

    void apply(std::size_t index) {
        std::lock_guard lock(mu_);
        if (index >= items_.size()) {
            return;
        }
        const WindowsTrayItem& item = items_[index];
        std::wstring title = item.title_;
        MENUITEMINFOW info{};
        info.cbSize = sizeof info;
        info.fMask = MIIM_STRING | MIIM_STATE;
        info.dwTypeData = title.data();
        info.fState = item.enabled_ ? MFS_ENABLED : MFS_DISABLED;
        SetMenuItemInfoW(menu_.get(), static_cast<UINT>(firstCommand + index), FALSE, &info);
    }

    // Adds or updates the icon. A refusal is not fatal: without a taskbar yet (Explorer still
    // starting) the icon comes with the "TaskbarCreated" broadcast.
    void notify(DWORD what) {
        NOTIFYICONDATAW data{};
        data.cbSize = sizeof data;
        data.hWnd = ownWindow_;
        data.uID = iconId;
        data.uFlags = NIF_ICON | NIF_TIP | NIF_MESSAGE;
        data.uCallbackMessage = trayCallbackMessage;
        data.hIcon = icon_ ? icon_.get() : LoadIconW(nullptr, IDI_APPLICATION);
        const std::size_t room = std::size(data.szTip) - 1;
        tooltip_.copy(data.szTip, std::min(room, tooltip_.size()));
        if (Shell_NotifyIconW(what, &data)) {
            shown_ = true;
        } else if (what == NIM_ADD) {
            // Already there (a broadcast without a restart): bring it up to date instead.
            shown_ = Shell_NotifyIconW(NIM_MODIFY, &data) != FALSE;
        }
    }

    void removeIcon() {
        if (!shown_) {
            return;
        }
        NOTIFYICONDATAW data{};
        data.cbSize = sizeof data;
        data.hWnd = ownWindow_;
        data.uID = iconId;
        Shell_NotifyIconW(NIM_DELETE, &data);
        shown_ = false;
    }

    std::mutex mu_;
    HWND window_ = nullptr;  // for posts from other threads; null unless the loop runs
    bool quitting_ = false;
    std::deque<WindowsTrayItem> items_;  // a deque keeps the items where they are

    // The window thread's own.
    DWORD windowThread_ = 0;
    UINT taskbarCreated_ = 0;
    HWND ownWindow_ = nullptr;
    UniqueMenu menu_;
    UniqueIcon icon_;
    std::wstring tooltip_;
    bool shown_ = false;
    bool menuOpen_ = false;
};

void WindowsTrayItem::setTitle(std::string_view title) {
    {
        std::lock_guard lock(tray_.mu_);
        title_ = widen(title);
    }
    tray_.changed(*this);
}

void WindowsTrayItem::setEnabled(bool enabled) {
    {
        std::lock_guard lock(tray_.mu_);
        enabled_ = enabled;
    }
    tray_.changed(*this);
}

}  // namespace

std::unique_ptr<TrayFacility> newTrayFacility() {
    return std::make_unique<WindowsTray>();
}
