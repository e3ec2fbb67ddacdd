#include "tray_menu.h"

#include "config.h"
#include "log.h"

namespace {

constexpr std::string_view appTitle = "Corvane Remote";
constexpr std::string_view waitingTitle = "Waiting for a connection";
constexpr std::string_view connectedTitle = "Connected - being viewed/controlled";

}  // namespace

TrayMenu::TrayMenu(TrayFacility& tray, SessionManager& sm, std::string logPath, TrayMenuDeps deps)
    : tray_(tray), sm_(sm), logPath_(std::move(logPath)), deps_(std::move(deps)) {
    tray_.setIcon(deps_.icon);
    tray_.setTooltip("Corvane Remote - only active while you approve a connection");

    // A status line, not an action: it stays disabled in both states.
    TrayItem& status = tray_.addItem(waitingTitle, "");
    status.setEnabled(false);
    tray_.addSeparator();
    TrayItem& manage =
        tray_.addItem(std::string("Manage this device on ") + config::websiteName, "");
    TrayItem& endSession =
        tray_.addItem("End active session", "Immediately disconnect any active viewer");
    endSession.setEnabled(false);
    TrayItem& viewLog = tray_.addItem("View log", "See exactly what this has done");
    if (logPath_.empty()) {
        viewLog.setEnabled(false);
    }
    TrayItem& forgetItem = tray_.addItem("Forget this device...",
                                         "Un-pair and require a fresh pairing code next launch");
    tray_.addSeparator();
    TrayItem& quitItem = tray_.addItem(
        "Quit", "Stop Corvane Remote completely - ends any active session immediately");

    // Runs on the session thread, so it only touches the two items and the window, which hand
    // the change to their own threads; the menu starts in the waiting state whatever the
    // manager's state is now.
    sm_.setOnStateChange([this, &status, &endSession](bool active) {
        status.setTitle(active ? connectedTitle : waitingTitle);
        endSession.setEnabled(active);
        if (!deps_.sessionWindow) {
            return;
        }
        if (active) {
            deps_.sessionWindow->show(
                std::string("Your screen is being viewed and controlled from ") +
                    config::websiteName,
                [this] { sm_.endByUser(); });
        } else {
            deps_.sessionWindow->hide();
        }
    });

    onEachClick(manage, [this] { deps_.openWithOS(config::manageDevicesURL); });
    onEachClick(endSession, [this] { sm_.endByUser(); });
    onEachClick(viewLog, [this] { deps_.openWithOS(logPath_); });
    onEachClick(forgetItem, [this] { forget(); });
    threads_.emplace_back([this, &quitItem] {
        // Only the first click counts; later ones find nobody waiting and are dropped.
        if (quitItem.waitClick()) {
            quit();
        }
    });
}

TrayMenu::~TrayMenu() {
    // The callback refers to the facility's items, which may go before the manager does.
    sm_.setOnStateChange({});
    // Its button reaches this menu: the window goes, and its clicks with it, before the menu.
    deps_.sessionWindow.reset();
    tray_.quit();
    threads_.clear();
}

void TrayMenu::onEachClick(TrayItem& item, std::function<void()> action) {
    threads_.emplace_back([&item, action = std::move(action)] {
        while (item.waitClick()) {
            action();
        }
    });
}

void TrayMenu::forget() {
    if (!deps_.dialogs.askYesNo(appTitle,
                                "Forget this device? You'll need a fresh pairing code "
                                "from this agent to control it again.")) {
        return;
    }
    sm_.endByUser();
    awaitSessionEnd(sm_);               // the session is over before the identity goes
    (void)deps_.clearDeviceIdentity();  // the box below is shown whatever became of the file
    deps_.dialogs.showInfo(appTitle, "Done. Quit and relaunch Corvane Remote to pair it again.");
}

void TrayMenu::quit() {
    if (!quitOnce_.raise()) {
        return;
    }
    logf("quit requested from tray menu");
    sm_.endByUser();
    awaitSessionEnd(sm_);  // the status line is back before the icon goes
    tray_.quit();
}

std::unique_ptr<TrayMenu> onTrayReady(TrayFacility& tray, SessionManager& sm,
                                      const std::string& logPath, TrayMenuDeps deps) {
    return std::make_unique<TrayMenu>(tray, sm, logPath, std::move(deps));
}
