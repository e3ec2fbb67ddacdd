// The notification-area icon and its menu: what the agent's tray menu needs of the desktop.
// Windows puts the icon in the taskbar's notification area; Linux shows a StatusNotifierItem,
// or an XEmbed icon where no StatusNotifier host runs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "error.h"

// One item of the menu, owned by its facility and valid until the facility is destroyed.
// Threads: setTitle and setEnabled from any thread (the facility hands the change to its own
// loop); waitClick from one thread at a time per item.
class TrayItem {
public:
    virtual ~TrayItem() = default;
    virtual void setTitle(std::string_view title) = 0;
    virtual void setEnabled(bool enabled) = 0;
    // Blocks until the item is clicked; a click while nobody waits here is dropped. False once
    // the facility has quit: the caller stops waiting for clicks.
    virtual bool waitClick() = 0;
};

// Threads: run on the agent's flow thread (the main thread on Windows; on Linux a thread beside
// the main thread's GTK loop, to which the facility hands its work); the menu is built (setIcon
// ... addSeparator) on the thread `onReady` runs on, before anything else uses it; quit from any
// thread.
class TrayFacility {
public:
    virtual ~TrayFacility() = default;

    // The icon from the bytes of an ICO file; the facility picks the image of the size it shows.
    virtual void setIcon(std::span<const std::uint8_t> ico) = 0;
    virtual void setTooltip(std::string_view text) = 0;
    // Appends an item to the menu; an empty tooltip is none.
    virtual TrayItem& addItem(std::string_view title, std::string_view tooltip) = 0;
    virtual void addSeparator() = 0;

    // Removes the icon and makes run return; every waitClick returns false from then on.
    virtual void quit() = 0;

    // Shows the icon and runs the desktop's loop on the calling thread, calling `onReady` once
    // on it when the menu can be built; returns after quit. An error when no icon can be shown
    // at all (no display, say): nothing was shown then.
    virtual Result<void> run(const std::function<void()>& onReady) = 0;
};

// The tray facility of this system.
std::unique_ptr<TrayFacility> newTrayFacility();
