// The notification-area facility, seen through Win32 as the user would see it: its hidden
// window gets the shell's click messages, and the popup menu that opens is read item by item.
#include "tray.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "app_icon.h"
#include "support.h"
#include "sync.h"
#include "tray_windows.h"

namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// A facility whose loop runs on a thread of the test, with a small menu built when it is ready.
class RunningTray {
public:
    RunningTray() {
        loop_ = std::thread([this] {
            ran_ = tray_->run([this] {
                tray_->setIcon(appIconIco());
                tray_->setTooltip("Corvane Remote - tray test");
                status_ = &tray_->addItem("Waiting", "");
                status_->setEnabled(false);
                tray_->addSeparator();
                action_ = &tray_->addItem("Do it", "does it");
                other_ = &tray_->addItem("Other", "");
                other_->setEnabled(false);
                tray_->addSeparator();
                last_ = &tray_->addItem("Quit", "");
                ready_.raise();
            });
            returned_.raise();
        });
        EXPECT_TRUE(ready_.waitFor(15s));
        EXPECT_TRUE(eventually([&] { return window() != nullptr; }));
    }
    ~RunningTray() {
        tray_->quit();
        loop_.join();
    }
    RunningTray(const RunningTray&) = delete;
    RunningTray& operator=(const RunningTray&) = delete;

    static HWND window() { return FindWindowW(trayWindowClass, nullptr); }

    TrayFacility& tray() { return *tray_; }
    TrayItem& status() { return *status_; }
    TrayItem& action() { return *action_; }
    TrayItem& other() { return *other_; }
    TrayItem& last() { return *last_; }
    bool returned(std::chrono::milliseconds within) { return returned_.waitFor(within); }
    const Result<void>& result() const { return ran_; }

private:
    std::unique_ptr<TrayFacility> tray_ = newTrayFacility();
    TrayItem* status_ = nullptr;
    TrayItem* action_ = nullptr;
    TrayItem* other_ = nullptr;
    TrayItem* last_ = nullptr;
    OneShotSignal ready_;
    OneShotSignal returned_;
    Result<void> ran_;
    std::thread loop_;
};

HWND openPopup() {
    HWND popup = nullptr;
    eventually([&] {
        popup = FindWindowW(L"#32768", nullptr);
        return popup != nullptr && IsWindowVisible(popup);
    });
    return popup;
}

bool popupClosed() {
    return eventually([] {
        HWND popup = FindWindowW(L"#32768", nullptr);
        return popup == nullptr || !IsWindowVisible(popup);
    });
}

// The shell's message for a click on the icon; posted, since the menu's modal loop runs inside
// its handling.
HWND clickIcon(UINT mouseMessage) {
    PostMessageW(RunningTray::window(), trayCallbackMessage, 1, mouseMessage);
    return openPopup();
}

struct MenuRow {
    std::string shown;  // "---", or the title with "(off) " before a disabled one
    UINT id = 0;
};

std::vector<MenuRow> rowsOf(HMENU menu) {
    std::vector<MenuRow> rows;
    const int count = GetMenuItemCount(menu);
    for (int i = 0; i < count; ++i) {
        wchar_t text[256] = {};
        MENUITEMINFOW info{};
        info.cbSize = sizeof info;
        info.fMask = MIIM_FTYPE | MIIM_STATE | MIIM_STRING | MIIM_ID;
        info.dwTypeData = text;
        info.cch = static_cast<UINT>(std::size(text));
        if (!GetMenuItemInfoW(menu, static_cast<UINT>(i), TRUE, &info)) {
            rows.push_back({"<unreadable>", 0});
        } else if ((info.fType & MFT_SEPARATOR) != 0) {
            rows.push_back({"---", 0});
        } else {
            rows.push_back(
                {((info.fState & MFS_DISABLED) != 0 ? "(off) " : "") + narrow(text), info.wID});
        }
    }
    return rows;
}

Lines shown(const std::vector<MenuRow>& rows) {
    Lines lines;
    for (const MenuRow& row : rows) {
        lines.push_back(row.shown);
    }
    return lines;
}

HMENU menuOf(HWND popup) {
    return reinterpret_cast<HMENU>(SendMessageW(popup, MN_GETHMENU, 0, 0));
}

void dismiss(HWND popup) {
    PostMessageW(popup, WM_KEYDOWN, VK_ESCAPE, 0);
    EXPECT_TRUE(popupClosed());
}

// Closes the menu and sends what the menu sends for a chosen item.
void choose(HWND popup, UINT id) {
    dismiss(popup);
    PostMessageW(RunningTray::window(), WM_COMMAND, MAKEWPARAM(id, 0), 0);
}

const Lines builtMenu{"(off) Waiting", "---", "Do it", "(off) Other", "---", "Quit"};

}  // namespace

TEST(Tray, EitherButtonOpensTheMenuAsBuilt) {
    RunningTray running;
    for (const UINT button : {WM_LBUTTONUP, WM_RBUTTONUP}) {
        SCOPED_TRACE(button == WM_LBUTTONUP ? "left button" : "right button");
        HWND popup = clickIcon(button);
        ASSERT_NE(popup, nullptr);
        EXPECT_EQ(shown(rowsOf(menuOf(popup))), builtMenu);
        dismiss(popup);
    }
    // A mouse move over the icon opens nothing.
    PostMessageW(RunningTray::window(), trayCallbackMessage, 1, WM_MOUSEMOVE);
    std::this_thread::sleep_for(200ms);
    HWND popup = FindWindowW(L"#32768", nullptr);
    EXPECT_TRUE(popup == nullptr || !IsWindowVisible(popup));
}

TEST(Tray, AChosenItemReachesOnlyItsWaiter) {
    RunningTray running;
    auto clicked = std::async(std::launch::async, [&] { return running.action().waitClick(); });
    auto lastClicked = std::async(std::launch::async, [&] { return running.last().waitClick(); });
    std::this_thread::sleep_for(100ms);  // both waiting
    HWND popup = clickIcon(WM_RBUTTONUP);
    ASSERT_NE(popup, nullptr);
    const std::vector<MenuRow> rows = rowsOf(menuOf(popup));
    ASSERT_EQ(shown(rows), builtMenu);
    choose(popup, rows[2].id);
    ASSERT_EQ(clicked.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(clicked.get());
    EXPECT_EQ(lastClicked.wait_for(200ms), std::future_status::timeout);
    running.tray().quit();
    ASSERT_EQ(lastClicked.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(lastClicked.get());
}

TEST(Tray, ChangesFromOtherThreadsShowInTheMenu) {
    RunningTray running;
    std::thread([&] {
        running.status().setTitle("Connected");
        running.other().setEnabled(true);
    }).join();
    HWND popup = nullptr;
    // The changes travel through the window's queue.
    ASSERT_TRUE(eventually([&] {
        popup = clickIcon(WM_LBUTTONUP);
        const Lines lines = shown(rowsOf(menuOf(popup)));
        if (lines[0] == "(off) Connected" && lines[3] == "Other") {
            return true;
        }
        dismiss(popup);
        return false;
    }));
    // While the menu is open as well.
    std::thread([&] {
        running.status().setTitle("Waiting");
        running.other().setEnabled(false);
    }).join();
    EXPECT_TRUE(eventually([&] { return shown(rowsOf(menuOf(popup))) == builtMenu; }));
    dismiss(popup);
}

TEST(Tray, QuitEndsTheLoopAndEveryWait) {
    RunningTray running;
    auto waiting = std::async(std::launch::async, [&] { return running.action().waitClick(); });
    std::this_thread::sleep_for(100ms);
    std::thread([&] { running.tray().quit(); }).join();
    ASSERT_TRUE(running.returned(10s));
    EXPECT_TRUE(running.result().has_value());
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(waiting.get());
    EXPECT_FALSE(running.last().waitClick());
    EXPECT_EQ(RunningTray::window(), nullptr);
    // Late changes from the session's threads find no window and do no harm.
    running.status().setTitle("Connected");
    running.tray().quit();
}

TEST(Tray, SurvivesTheTaskbarsRestartAndTheSessionsEnd) {
    RunningTray running;
    const UINT taskbarCreated = RegisterWindowMessageW(L"TaskbarCreated");
    ASSERT_NE(taskbarCreated, 0u);
    SendMessageW(RunningTray::window(), taskbarCreated, 0, 0);
    SendMessageW(RunningTray::window(), WM_ENDSESSION, FALSE, 0);
    HWND popup = clickIcon(WM_LBUTTONUP);
    ASSERT_NE(popup, nullptr);
    EXPECT_EQ(shown(rowsOf(menuOf(popup))), builtMenu);
    dismiss(popup);
    SendMessageW(RunningTray::window(), WM_ENDSESSION, TRUE, 0);
    EXPECT_NE(RunningTray::window(), nullptr);
}
