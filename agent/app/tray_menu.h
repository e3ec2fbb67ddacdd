// The tray's menu: a status line that follows the session, and the five actions the local user
// has once pairing is done (manage the device on the website, end the session, view the log,
// forget the device, quit).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "dialogs.h"
#include "error.h"
#include "session.h"
#include "session_window.h"
#include "sync.h"
#include "tray.h"

// What the menu's actions reach outside the session manager and the facility.
struct TrayMenuDeps {
    Dialogs& dialogs;
    // Hands a path or web address to the desktop; logs its own failures.
    std::function<void(std::string_view)> openWithOS;
    // Removes the stored identity; the menu does not look at the result.
    std::function<Result<void>()> clearDeviceIdentity;
    // The icon as the bytes of an ICO file.
    std::span<const std::uint8_t> icon;
    // Shown while a session is active, with the menu's End session on it as well; the menu
    // owns it, so that its button ends nothing once the menu has gone.
    std::unique_ptr<SessionWindow> sessionWindow;
};

// The built menu, the session window, and the threads that wait for the menu's clicks. The agent
// keeps it until the process ends; going away, it takes its state callback back from the session
// manager, quits the facility, takes the session window down and joins the threads (one still
// inside a dialog is waited for). Threads: built on the facility's ready thread; each item thread
// touches only its own item, the deps and the session manager, whose end returns at once (Forget
// and Quit then wait for it to be done, so that the identity and the icon go after the session);
// the session window is shown and hidden from the session thread and its button runs on the
// window's thread, both of which only hand work on; quitOnce_ is the latch of the Quit thread.
class TrayMenu {
public:
    TrayMenu(TrayFacility& tray, SessionManager& sm, std::string logPath, TrayMenuDeps deps);
    ~TrayMenu();
    TrayMenu(const TrayMenu&) = delete;
    TrayMenu& operator=(const TrayMenu&) = delete;

private:
    void onEachClick(TrayItem& item, std::function<void()> action);
    void forget();
    void quit();

    TrayFacility& tray_;
    SessionManager& sm_;
    const std::string logPath_;
    TrayMenuDeps deps_;
    OneShotSignal quitOnce_;
    std::vector<std::jthread> threads_;
};

// Builds the menu on `tray` (from its ready hook), installs the state callback on `sm` and starts
// the item threads; returns once they run.
std::unique_ptr<TrayMenu> onTrayReady(TrayFacility& tray, SessionManager& sm,
                                      const std::string& logPath, TrayMenuDeps deps);
