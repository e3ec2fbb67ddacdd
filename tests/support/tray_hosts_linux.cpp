// XTest first: it needs the Xlib macros that tray_hosts_linux.h takes away.
#include <X11/extensions/XTest.h>

#include "tray_hosts_linux.h"

#include <chrono>
#include <stdexcept>

namespace tray_hosts {

namespace {

using namespace std::chrono_literals;

// GDBus checks incoming calls against this description, so a method or argument type that is not
// listed here is refused before onCall() sees it.
constexpr const char* watcherXml = R"(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

}  // namespace

// Order matters here: connect, register the object, start the thread that answers calls, and claim
// the bus name last. A throw from a constructor skips the destructor, so each failure path has to
// undo by hand what was done so far.
StatusNotifierWatcher::StatusNotifierWatcher(const std::string& busAddress)
    : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
    // The connection and the object dispatch to the context that is the thread's default while
    // they are made: this watcher's own, which its thread runs.
    g_main_context_push_thread_default(context_);
    GError* error = nullptr;
    // A private connection, not the process's shared one. The message bus flag makes it say hello
    // to the bus, which gives it a unique name to call and be called by.
    connection_.reset(g_dbus_connection_new_for_address_sync(
        busAddress.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error));
    if (connection_) {
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(watcherXml, nullptr);
        // Both callbacks get this as their last argument and run on thread_, so the fields they
        // share with callers are guarded by mu_.
        static const GDBusInterfaceVTable vtable{.method_call = onCall, .get_property = onGet};
        registration_ =
            g_dbus_connection_register_object(connection_.get(), "/StatusNotifierWatcher",
                                              node->interfaces[0], &vtable, this, nullptr, nullptr);
        g_dbus_node_info_unref(node);
    }
    g_main_context_pop_thread_default(context_);
    // Frees the two raw GLib pointers and throws. The thread must already be joined, or not yet
    // started, when this is called.
    const auto fail = [&](const std::string& why) {
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
        throw std::runtime_error("watcher: " + why);
    };
    if (!connection_) {
        const std::string why = error->message;
        g_error_free(error);
        fail(why);
    }
    thread_ = std::thread([this] { g_main_loop_run(loop_); });
    // Named only once the object is there: the item calls it as soon as the name shows.
    VariantOwner reply(g_dbus_connection_call_sync(
        connection_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName",
        g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u /* do not queue */),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
    // Stays 0 when the call itself failed, which is then treated like a refusal: 1 is the bus's
    // answer for having become the owner.
    guint32 result = 0;
    if (reply) {
        g_variant_get(reply.get(), "(u)", &result);
    }
    if (result != 1) {
        g_main_loop_quit(loop_);
        // Joined before the throw, because destroying a std::thread that is still joinable ends
        // the program.
        thread_.join();
        g_dbus_connection_unregister_object(connection_.get(), registration_);
        connection_.reset();
        fail("the name is taken");
    }
}

StatusNotifierWatcher::~StatusNotifierWatcher() {
    // The object goes first and the thread is stopped next, so no callback can be running on this
    // watcher when its connection and context are released.
    g_dbus_connection_unregister_object(connection_.get(), registration_);
    g_main_loop_quit(loop_);
    thread_.join();
    connection_.reset();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
}

// Returns copies taken under the lock, so callers can make slow bus calls without holding up the
// thread that answers registrations. Both strings are empty until an item has registered.
std::pair<std::string, std::string> StatusNotifierWatcher::item() {
    const std::lock_guard lock(mu_);
    return {service_, path_};
}

void StatusNotifierWatcher::onCall(GDBusConnection*, const char* sender, const char*, const char*,
                                   const char* method, GVariant* params,
                                   GDBusMethodInvocation* invocation, gpointer self) {
    auto* watcher = static_cast<StatusNotifierWatcher*>(self);
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
        const char* arg = nullptr;
        g_variant_get(params, "(&s)", &arg);
        const std::lock_guard lock(watcher->mu_);
        // An item names either its object path (on the caller's connection) or a bus name.
        watcher->service_ = arg[0] == '/' ? sender : arg;
        watcher->path_ = arg[0] == '/' ? arg : "/StatusNotifierItem";
    }
    // Both methods return nothing, but the caller still waits for a reply. Registering a host
    // needs no more than this.
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* StatusNotifierWatcher::onGet(GDBusConnection*, const char*, const char*, const char*,
                                       const char* property, GError**, gpointer self) {
    auto* watcher = static_cast<StatusNotifierWatcher*>(self);
    if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) {
        // Items commonly look at this before showing themselves, so the watcher claims that a host
        // is present.
        return g_variant_new_boolean(TRUE);
    }
    if (g_strcmp0(property, "ProtocolVersion") == 0) {
        return g_variant_new_int32(0);
    }
    const std::lock_guard lock(watcher->mu_);
    // What is left is the list of items: service ":1.42" and path "/org/app/Item" are joined to
    // ":1.42/org/app/Item". With no item registered the length is 0, which gives an empty array.
    const std::string item = watcher->service_ + watcher->path_;
    const char* items[] = {item.c_str(), nullptr};
    return g_variant_new_strv(items, watcher->service_.empty() ? 0 : 1);
}

// Asks the registered item itself for a property, blocking the calling thread for up to 5 seconds.
// The result is empty when there is no item, the call fails or the time runs out, and callers
// can't tell these apart.
VariantOwner StatusNotifierWatcher::property(const char* name) {
    const auto [service, path] = item();
    if (service.empty()) {
        return VariantOwner();
    }
    GVariant* reply = g_dbus_connection_call_sync(
        connection_.get(), service.c_str(), path.c_str(), "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply == nullptr) {
        return VariantOwner();
    }
    GVariant* value = nullptr;
    // The reply wraps the value in a variant; this takes a reference to the inner value, which
    // stays valid after the reply is released and passes to the returned owner.
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    return VariantOwner(value);
}

std::string StatusNotifierWatcher::stringProperty(const char* name) {
    const VariantOwner value = property(name);
    return value ? g_variant_get_string(value.get(), nullptr) : "(none)";
}

std::string StatusNotifierWatcher::menuPath() {
    {
        // The lock is dropped before property() is called, as that takes mu_ itself through item()
        // and then waits on the bus.
        const std::lock_guard lock(mu_);
        if (!menuPath_.empty()) {
            return menuPath_;
        }
    }
    const VariantOwner value = property("Menu");
    if (!value) {
        return "";
    }
    const std::lock_guard lock(mu_);
    // g_variant_get_string() accepts object paths as well as strings. The text belongs to value,
    // so it is copied into the field.
    menuPath_ = g_variant_get_string(value.get(), nullptr);
    return menuPath_;
}

// Reads the top level of the item's menu over the bus. An empty list can mean no item, no menu or
// a failed call as well as a menu without visible entries.
std::vector<MenuEntry> StatusNotifierWatcher::menu() {
    std::vector<MenuEntry> entries;
    const auto [service, path] = item();
    const std::string menu = menuPath();
    if (menu.empty()) {
        return entries;
    }
    const char* none[] = {nullptr};
    VariantOwner reply(g_dbus_connection_call_sync(connection_.get(), service.c_str(), menu.c_str(),
                                                   "com.canonical.dbusmenu", "GetLayout",
                                                   g_variant_new("(ii^as)", 0, -1, none), nullptr,
                                                   G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr));
    if (!reply) {
        return entries;
    }
    // The reply is a revision number followed by the root node, and a node is its id, its
    // properties and its children: hence child 1 of the reply, then child 2 of the root.
    VariantOwner root(g_variant_get_child_value(reply.get(), 1));
    VariantOwner children(g_variant_get_child_value(root.get(), 2));
    for (gsize i = 0; i < g_variant_n_children(children.get()); ++i) {
        VariantOwner boxed(g_variant_get_child_value(children.get(), i));
        // Children travel as an array of variants, so each has to be unboxed before its node can
        // be read.
        VariantOwner child(g_variant_get_variant(boxed.get()));
        MenuEntry entry;
        VariantOwner props;
        {
            GVariant* p = nullptr;
            // The @ hands over the property dictionary as a reference that props must release; the
            // entry's own children are skipped.
            g_variant_get(child.get(), "(i@a{sv}@av)", &entry.id, &p, nullptr);
            props.reset(p);
        }
        GVariantDict dict;
        g_variant_dict_init(&dict, props.get());
        const char* type = nullptr;
        const char* label = nullptr;
        // The menu protocol leaves out properties that have their default value, and an entry is
        // enabled and visible by default.
        gboolean enabled = TRUE;
        gboolean visible = TRUE;
        g_variant_dict_lookup(&dict, "type", "&s", &type);
        g_variant_dict_lookup(&dict, "label", "&s", &label);
        g_variant_dict_lookup(&dict, "enabled", "b", &enabled);
        g_variant_dict_lookup(&dict, "visible", "b", &visible);
        if (visible) {
            // A separator becomes "-", and a disabled entry labelled Quit becomes "Quit (off)".
            // The label pointer borrows from props, so it is copied into the entry here.
            entry.text = g_strcmp0(type, "separator") == 0 ? "-" : (label ? label : "");
            if (!enabled) {
                entry.text += " (off)";
            }
            entries.push_back(entry);
        }
        g_variant_dict_clear(&dict);
    }
    return entries;
}

// Sends the item a "clicked" event for an id as given by menu(). True means that the item answered
// the call, not that the action behind the entry has finished.
bool StatusNotifierWatcher::click(int id) {
    const auto [service, path] = item();
    const std::string menu = menuPath();
    if (menu.empty()) {
        return false;
    }
    VariantOwner reply(g_dbus_connection_call_sync(
        connection_.get(), service.c_str(), menu.c_str(), "com.canonical.dbusmenu", "Event",
        g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr));
    return static_cast<bool>(reply);
}

// Joins the entries into one line that is easy to compare, such as "Open | - | Quit (off)".
std::string texts(const std::vector<MenuEntry>& entries) {
    std::string out;
    for (const MenuEntry& e : entries) {
        out += (out.empty() ? "" : " | ") + e.text;
    }
    return out;
}

// --- XEmbed ---

void closeDisplay(Display* display) {
    XCloseDisplay(display);
}

// Takes over the system tray role on screen 0 of the given display: it makes a window, claims the
// tray selection with it, announces itself, and then leaves the connection to the serving thread.
XEmbedTray::XEmbedTray(const std::string& displayName)
    : display_(XOpenDisplay(displayName.c_str())) {
    if (!display_) {
        throw std::runtime_error("cannot open " + displayName);
    }
    Display* d = display_.get();
    const Window root = DefaultRootWindow(d);
    window_ = XCreateSimpleWindow(d, root, 0, 0, 200, 32, 0, 0, 0x303030);
    XMapWindow(d, window_);
    const Atom selection = XInternAtom(d, "_NET_SYSTEM_TRAY_S0", False);
    // serve() and embed() use these atoms, so they must be set before the thread starts.
    opcode_ = XInternAtom(d, "_NET_SYSTEM_TRAY_OPCODE", False);
    xembed_ = XInternAtom(d, "_XEMBED", False);
    XSetSelectionOwner(d, selection, window_, CurrentTime);
    // XSetSelectionOwner() reports no result, so the server is asked who owns the selection now.
    if (XGetSelectionOwner(d, selection) != window_) {
        throw std::runtime_error("the tray selection is taken");
    }
    // Icons that started before the tray learn of it from this.
    XEvent announce{};
    announce.xclient.type = ClientMessage;
    announce.xclient.window = root;
    announce.xclient.message_type = XInternAtom(d, "MANAGER", False);
    announce.xclient.format = 32;
    announce.xclient.data.l[0] = CurrentTime;
    announce.xclient.data.l[1] = static_cast<long>(selection);
    announce.xclient.data.l[2] = static_cast<long>(window_);
    XSendEvent(d, root, False, StructureNotifyMask, &announce);
    XFlush(d);
    // From here on the thread is the one using this display connection, until the destructor has
    // joined it.
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
}

XEmbedTray::~XEmbedTray() {
    thread_.request_stop();
    // Joined by hand, since the window and the connection may not be touched while serve() still
    // uses them.
    thread_.join();
    XDestroyWindow(display_.get(), window_);
}

// 0 or the last docked icon; safe to poll from another thread while serve() runs.
Window XEmbedTray::icon() {
    const std::lock_guard lock(mu_);
    return icon_;
}

void XEmbedTray::serve(const std::stop_token& stop) {
    Display* d = display_.get();
    while (!stop.stop_requested()) {
        // XPending() does not block, unlike XNextEvent() on an empty queue, so a stop request is
        // noticed after at most a short sleep.
        while (XPending(d) > 0) {
            XEvent event;
            XNextEvent(d, &event);
            if (event.type == ClientMessage && event.xclient.message_type == opcode_ &&
                event.xclient.data.l[1] == 0 /* SYSTEM_TRAY_REQUEST_DOCK */) {
                // In a dock request the third value is the window of the icon that wants to be
                // embedded.
                embed(static_cast<Window>(event.xclient.data.l[2]));
            }
        }
        std::this_thread::sleep_for(10ms);
    }
}

void XEmbedTray::embed(Window icon) {
    Display* d = display_.get();
    XReparentWindow(d, icon, window_, 0, 0);
    // Icons are 32 pixels square to match the height of the tray window, and are placed at its
    // left edge.
    XResizeWindow(d, icon, 32, 32);
    XMapWindow(d, icon);
    XEvent notify{};
    notify.xclient.type = ClientMessage;
    notify.xclient.window = icon;
    notify.xclient.message_type = xembed_;
    notify.xclient.format = 32;
    notify.xclient.data.l[0] = CurrentTime;
    notify.xclient.data.l[1] = 0;  // XEMBED_EMBEDDED_NOTIFY
    notify.xclient.data.l[3] = static_cast<long>(window_);
    XSendEvent(d, icon, False, NoEventMask, &notify);
    // The server has handled all of the above before the icon is published, so whoever gets it
    // from icon() finds it already embedded.
    XSync(d, False);
    const std::lock_guard lock(mu_);
    icon_ = icon;
}

// Whether the window and all its ancestors are mapped. A window that no longer exists gives false,
// where Xlib's default error handler would end the process.
bool viewable(Display* d, Window window) {
    // Flushes out errors of earlier requests, so that they still reach the old handler and are not
    // swallowed.
    XSync(d, False);
    XErrorHandler old = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    XWindowAttributes attributes{};
    const bool shown =
        XGetWindowAttributes(d, window, &attributes) != 0 && attributes.map_state == IsViewable;
    XSync(d, False);
    XSetErrorHandler(old);
    return shown;
}

// Looks for an open popup menu among the root's children: visible, not managed by the window
// manager and wider than 40 pixels. Returns 0 if there is none.
Window openMenu(Display* d) {
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    Window menu = 0;
    if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count) != 0) {
        for (unsigned i = 0; i < count; ++i) {
            XWindowAttributes a{};
            if (XGetWindowAttributes(d, children[i], &a) != 0 && a.override_redirect &&
                a.map_state == IsViewable && a.width > 40) {
                // No break: the children come in stacking order from bottom to top, so the last
                // match is the topmost one.
                menu = children[i];
            }
        }
        XFree(children);
    }
    return menu;
}

void clickAt(Display* d, Window window, int button) {
    XWindowAttributes attributes{};
    XGetWindowAttributes(d, window, &attributes);
    int x = 0;
    int y = 0;
    Window child = 0;
    // The pointer is moved in root coordinates: for a 32 by 32 icon at (100, 200) the centre (16,
    // 16) becomes (116, 216).
    XTranslateCoordinates(d, window, DefaultRootWindow(d), attributes.width / 2,
                          attributes.height / 2, &x, &y, &child);
    XTestFakeMotionEvent(d, 0, x, y, CurrentTime);
    XTestFakeButtonEvent(d, static_cast<unsigned>(button), True, CurrentTime);
    // The last argument is a delay in milliseconds, not a time: the button is released 50 ms after
    // the press, while CurrentTime, being 0, means no delay.
    XTestFakeButtonEvent(d, static_cast<unsigned>(button), False, 50);
    XSync(d, False);
}

void pressKey(Display* d, const char* name) {
    // The name is an X keysym name such as "Return" or "Down". No modifier is pressed, so "A"
    // types a plain a.
    const KeyCode code = XKeysymToKeycode(d, XStringToKeysym(name));
    XTestFakeKeyEvent(d, code, True, CurrentTime);
    XTestFakeKeyEvent(d, code, False, CurrentTime);
    XSync(d, False);
    // XSync() waits for the server but not for the program that receives the key, so this gives it
    // time to react.
    std::this_thread::sleep_for(100ms);
}

}  // namespace tray_hosts
