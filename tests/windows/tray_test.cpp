// The notification-area facility, seen through Win32 as the user would see it: its hidden
// window gets the shell's click messages, and the popup menu that opens is read item by item.
#include "tray.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "app_icon.h"
#include "config.h"
#include "signal_server.h"
#include "support.h"
#include "sync.h"
#include "tray_windows.h"
#include "trusted_ca.h"

// After windows.h, which it needs.
#include <shellapi.h>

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

// The icons on show. Wine without a desktop's notification area keeps them as windows of its own
// in a standalone "Wine System Tray" window, and hides that window when the last icon goes; this
// is where these tests see them.
int iconsShown() {
    HWND tray = FindWindowW(L"__winex11_standalone_tray", nullptr);
    if (tray == nullptr || !IsWindowVisible(tray)) {
        return 0;
    }
    int icons = 0;
    for (HWND icon = FindWindowExW(tray, nullptr, L"__winex11_tray_icon", nullptr); icon != nullptr;
         icon = FindWindowExW(tray, icon, L"__winex11_tray_icon", nullptr)) {
        icons += IsWindowVisible(icon) ? 1 : 0;
    }
    return icons;
}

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
    EXPECT_TRUE(eventually([] { return iconsShown() == 1; }));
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
    EXPECT_TRUE(eventually([] { return iconsShown() == 0; }));
    // Late changes from the session's threads find no window and do no harm.
    running.status().setTitle("Connected");
    running.tray().quit();
}

TEST(Tray, TheIconReturnsWithANewTaskbarAndGoesWithTheSession) {
    RunningTray running;
    ASSERT_TRUE(eventually([] { return iconsShown() == 1; }));
    // A restarted Explorer knows no icons: take ours away as that would, then broadcast.
    NOTIFYICONDATAW icon{};
    icon.cbSize = sizeof icon;
    icon.hWnd = RunningTray::window();
    icon.uID = 1;
    ASSERT_TRUE(Shell_NotifyIconW(NIM_DELETE, &icon));
    ASSERT_TRUE(eventually([] { return iconsShown() == 0; }));
    SendMessageW(RunningTray::window(), RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
    EXPECT_TRUE(eventually([] { return iconsShown() == 1; }));
    // A broadcast while the icon is there keeps it once.
    SendMessageW(RunningTray::window(), RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(iconsShown(), 1);

    // The user's session goes on after all: the icon stays.
    SendMessageW(RunningTray::window(), WM_ENDSESSION, FALSE, 0);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(iconsShown(), 1);
    SendMessageW(RunningTray::window(), WM_ENDSESSION, TRUE, 0);
    EXPECT_TRUE(eventually([] { return iconsShown() == 0; }));
    // The menu still opens from the window until the process is ended.
    HWND popup = clickIcon(WM_LBUTTONUP);
    ASSERT_NE(popup, nullptr);
    EXPECT_EQ(shown(rowsOf(menuOf(popup))), builtMenu);
    dismiss(popup);
}

namespace {

HWND waitForBox(const wchar_t* title) {
    HWND box = nullptr;
    eventually(
        [&] { return (box = FindWindowW(nullptr, title)) != nullptr && IsWindowVisible(box); },
        30s);
    return box;
}

std::string boxText(HWND box) {
    wchar_t text[512] = {};
    GetDlgItemTextW(box, 0xFFFF, text, 512);  // a message box's text is its static 0xFFFF
    return narrow(text);
}

// The real agent, paired, with its tray up once the website says so.
class AgentTray : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(agentExe().empty()) << "CORVANE_AGENT_EXE is not set";
        ASSERT_FALSE(portAccepts(config::singleInstancePort))
            << "127.0.0.1:" << config::singleInstancePort << " is already taken";
        // The agent checks the server's certificate against the prefix's roots.
        trustCertificateAuthority(SignalServer::caPath());
        CreateDirectoryW(widen(tmp / "CorvaneRemote").c_str(), nullptr);
        writeFile(identityFile(), R"({"device_secret":"s3cret"})");
        agent_.emplace(installedAgent(tmp.path()),
                       ChildOptions{tmp / "agent.out", tmp / "agent.err", "", DETACHED_PROCESS});
        ASSERT_TRUE(server.waitHandshake(30s));
        ASSERT_TRUE(server.waitMessage(30s));
        server.send(R"({"type":"device-ready","paired":true})");
        ASSERT_TRUE(eventually([] { return RunningTray::window() != nullptr; }, 30s)) << log();
    }

    void TearDown() override {
        if (agent_) {
            agent_->terminate();
        }
    }

    // Opens the menu with a click on the icon and presses `keys` in it, as the user would.
    void pressInMenu(std::initializer_list<WPARAM> keys) {
        HWND popup = clickIcon(WM_RBUTTONUP);
        ASSERT_NE(popup, nullptr);
        for (const WPARAM key : keys) {
            PostMessageW(popup, WM_KEYDOWN, key, 0);
        }
        EXPECT_TRUE(popupClosed());
    }

    std::string identityFile() const { return tmp / "CorvaneRemote\\device.json"; }
    std::string log() { return readFile(tmp / "agent.out"); }

    TempDir tmp;
    ScopedEnv appData{"AppData", tmp.path()};
    SignalServer server = SignalServer::start(ListenMode::normal, agentSignalPort());
    std::optional<Child> agent_;
};

}  // namespace

TEST_F(AgentTray, ShowsItsMenuAndQuitsWithStatusZero) {
    EXPECT_TRUE(eventually([] { return iconsShown() == 1; })) << log();
    // The menu opens from the agent's window. Wine keeps a menu to the process that made it (its
    // items cannot be read from here), so what it holds is checked by the facility's tests above
    // and the menu's unit tests; here the user picks from it with the keyboard.
    HWND popup = clickIcon(WM_LBUTTONUP);
    ASSERT_NE(popup, nullptr) << log();
    dismiss(popup);

    // Up from nothing selected lands on the last item.
    pressInMenu({VK_UP, VK_RETURN});
    EXPECT_EQ(agent_->wait(15s), std::optional<DWORD>(0)) << log();
    EXPECT_TRUE(hasLogLine(log(), "quit requested from tray menu")) << log();
    EXPECT_TRUE(eventually([] { return iconsShown() == 0; }));
    agent_.reset();
}

TEST_F(AgentTray, ForgetAnsweredYesRemovesTheStoredIdentity) {
    // Forget is next above Quit: the keys pass over separators.
    pressInMenu({VK_UP, VK_UP, VK_RETURN});
    HWND question = waitForBox(L"Corvane Remote");
    ASSERT_NE(question, nullptr) << log();
    EXPECT_EQ(boxText(question),
              "Forget this device? You'll need a fresh pairing code from this "
              "agent to control it again.");
    PostMessageW(question, WM_COMMAND, IDYES, 0);
    HWND done = nullptr;
    ASSERT_TRUE(eventually([&] {
        done = waitForBox(L"Corvane Remote");
        return done != nullptr && boxText(done).starts_with("Done.");
    })) << log();
    EXPECT_EQ(boxText(done), "Done. Quit and relaunch Corvane Remote to pair it again.");
    EXPECT_EQ(GetFileAttributesW(widen(identityFile()).c_str()), INVALID_FILE_ATTRIBUTES);
    PostMessageW(done, WM_COMMAND, IDOK, 0);
    EXPECT_TRUE(agent_->running());
}
