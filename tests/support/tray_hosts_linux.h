// The desktop's side of a Linux tray icon, for tests that look at one as a user's panel would:
// a StatusNotifierWatcher on a session bus that reads the item's menu over D-Bus and clicks in
// it, and an XEmbed system tray on an X display with a user's mouse and keyboard.
#pragma once

#include <gio/gio.h>

#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "handle.h"

// Last: Xlib's macros would clash with names in the headers above.
#include <X11/Xlib.h>
#undef None
#undef Bool
#undef Status

namespace tray_hosts {

inline void unrefConnection(GDBusConnection* connection) {
    g_object_unref(connection);
}
using ConnectionOwner = UniqueOwner<GDBusConnection*, unrefConnection>;
inline void unrefVariant(GVariant* variant) {
    g_variant_unref(variant);
}
using VariantOwner = UniqueOwner<GVariant*, unrefVariant>;

// One top-level entry of an item's menu.
struct MenuEntry {
    int id = 0;
    std::string text;  // the label, "-" for a separator; " (off)" appended when disabled
};

// Owns org.kde.StatusNotifierWatcher on the bus at `busAddress`, standing in for a panel, and
// records the item that registers. Threads: its D-Bus handlers run on its own thread (a main
// context of its own, so it needs no loop of the caller's); everything else from any thread.
// mu_ guards service_, path_ and menuPath_.
class StatusNotifierWatcher {
public:
    explicit StatusNotifierWatcher(const std::string& busAddress);  // throws when it cannot
    ~StatusNotifierWatcher();
    StatusNotifierWatcher(const StatusNotifierWatcher&) = delete;
    StatusNotifierWatcher& operator=(const StatusNotifierWatcher&) = delete;

    // The registered item's bus name and object path, or empty strings before it registered.
    std::pair<std::string, std::string> item();

    // A property of the item, or nothing when the item does not answer.
    VariantOwner property(const char* name);
    // A string property, or "(none)".
    std::string stringProperty(const char* name);
    // The object path of the item's menu, or "" when the item does not answer. Kept once
    // known, so that the menu can be asked after the item has gone.
    std::string menuPath();
    // The top level of the item's menu as the panel would draw it; empty when the menu does
    // not answer. Invisible entries are left out.
    std::vector<MenuEntry> menu();
    // Sends the panel's "clicked" event for the entry; false when the menu did not answer.
    bool click(int id);

private:
    static void onCall(GDBusConnection*, const char* sender, const char*, const char*,
                       const char* method, GVariant* params, GDBusMethodInvocation* invocation,
                       gpointer self);
    static GVariant* onGet(GDBusConnection*, const char*, const char*, const char*,
                           const char* property, GError**, gpointer self);

    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    ConnectionOwner connection_;
    guint registration_ = 0;
    std::thread thread_;
    std::mutex mu_;
    std::string service_;
    std::string path_;
    std::string menuPath_;
};

// "a | b | c": the entries' texts in order.
std::string texts(const std::vector<MenuEntry>& entries);

void closeDisplay(Display* display);
using DisplayOwner = UniqueOwner<Display*, closeDisplay>;

// Owns the system tray selection of screen 0 and embeds every icon that asks to dock, as a
// panel's notification area does (GTK may dock an icon anew when it is hidden and shown). Its
// window sits at the top left corner of the screen. Threads: the tray's own thread serves its X
// connection; icon() and window() from any thread; mu_ guards icon_.
class XEmbedTray {
public:
    explicit XEmbedTray(const std::string& displayName);  // throws when it cannot
    ~XEmbedTray();
    XEmbedTray(const XEmbedTray&) = delete;
    XEmbedTray& operator=(const XEmbedTray&) = delete;

    // The icon docked last, or 0.
    Window icon();
    Window window() const { return window_; }

private:
    void serve(const std::stop_token& stop);
    void embed(Window icon);

    DisplayOwner display_;
    Window window_ = 0;
    Atom opcode_ = 0;
    Atom xembed_ = 0;
    std::mutex mu_;
    Window icon_ = 0;
    std::jthread thread_;
};

// What a user does and sees on the display, through a connection of the caller's.
// Whether `window` exists and is shown.
bool viewable(Display* d, Window window);
// The mapped pop-up (override-redirect) window larger than an icon: an open menu, or 0.
Window openMenu(Display* d);
// Clicks the middle of `window` with `button` through XTEST.
void clickAt(Display* d, Window window, int button);
// Presses and releases the key of a keysym name ("Down", "Return") through XTEST.
void pressKey(Display* d, const char* name);

}  // namespace tray_hosts
