// The Linux tray as the desktop sees it: the StatusNotifierItem and its menu over a private
// session bus, the XEmbed icon on a private display, and no display at all.
//
// GTK binds a process to one display and GDBus to one session bus, both fixed when first used,
// so each test runs its body again in a fresh copy of this program: the parent starts the
// display and the bus and hands them over in the environment, the copy runs the body.
#include "tray.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "handle.h"
#include "support.h"
#include "ui_linux.h"
#include "xvfb_linux.h"

// Last: Xlib's macros would clash with names in the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#undef None
#undef Bool
#undef Status

extern char** environ;

namespace {

using namespace std::chrono_literals;

constexpr const char* childMark = "CORVANE_TRAY_TEST_CHILD";

bool inChild() {
    return std::getenv(childMark) != nullptr;
}

// Runs the current test again in a copy of this program with the environment changed by
// `set` ("NAME=value") and `unset` (names), and expects it to pass.
void runInChild(const std::vector<std::string>& set, const std::vector<std::string>& unset = {}) {
    const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        bool replaced = std::find(unset.begin(), unset.end(), name) != unset.end();
        for (const std::string& s : set) {
            replaced = replaced || s.substr(0, s.find('=')) == name;
        }
        if (!replaced) {
            env.push_back(entry);
        }
    }
    env.insert(env.end(), set.begin(), set.end());
    env.push_back(std::string(childMark) + "=1");
    // The copy stays off the accessibility bus and GVfs: neither runs on the private bus, and
    // GTK would wait for them.
    env.push_back("NO_AT_BRIDGE=1");
    env.push_back("GIO_USE_VFS=local");

    TempDir out;
    Child child("/proc/self/exe", {.env = env,
                                   .stdoutPath = out / "stdout",
                                   .stderrPath = out / "stderr",
                                   .args = {std::string("--gtest_filter=") +
                                            test->test_suite_name() + "." + test->name()}});
    const auto status = child.wait(90s);
    EXPECT_EQ(status, std::optional<int>(0))
        << "signal " << child.endSignal() << "\n--- output ---\n"
        << readFile(out / "stdout") << "\n--- errors ---\n"
        << readFile(out / "stderr");
}

// A private D-Bus session bus, gone with the object.
class SessionBus {
public:
    SessionBus()
        : daemon_("/usr/bin/dbus-daemon",
                  {.env = {"PATH=/usr/bin:/bin"},
                   .stdoutPath = dir_ / "address",
                   .args = {"--session", "--nofork", "--nopidfile", "--print-address=1",
                            "--address=unix:dir=" + dir_.path()}}) {
        if (!eventually([&] { return readFile(dir_ / "address").find('\n') != std::string::npos; },
                        10s)) {
            throw std::runtime_error("dbus-daemon did not start");
        }
        address_ = readFile(dir_ / "address");
        address_.resize(address_.find('\n'));
    }
    const std::string& address() const { return address_; }

private:
    TempDir dir_;
    Child daemon_;
    std::string address_;
};

// --- The icon: a real ICO made of real PNGs, so that GTK can show it. ---

void unrefPixbuf(GdkPixbuf* pixbuf) {
    g_object_unref(pixbuf);
}
using PixbufOwner = UniqueOwner<GdkPixbuf*, unrefPixbuf>;

std::vector<std::uint8_t> pngOfSize(int size) {
    const PixbufOwner pixbuf(gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, size, size));
    gdk_pixbuf_fill(pixbuf.get(), 0x3070c0ff);
    gchar* data = nullptr;
    gsize length = 0;
    gdk_pixbuf_save_to_buffer(pixbuf.get(), &data, &length, "png", nullptr, nullptr);
    std::vector<std::uint8_t> png(data, data + length);
    g_free(data);
    return png;
}

std::vector<std::uint8_t> icoOf(const std::vector<std::vector<std::uint8_t>>& pngs) {
    std::vector<std::uint8_t> ico{0, 0, 1, 0, static_cast<std::uint8_t>(pngs.size()), 0};
    const auto put32 = [&](std::size_t v) {
        for (int i = 0; i < 4; ++i) {
            ico.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        }
    };
    std::size_t offset = 6 + 16 * pngs.size();
    for (const auto& png : pngs) {
        ico.insert(ico.end(), {0, 0, 0, 0, 1, 0, 32, 0});
        put32(png.size());
        put32(offset);
        offset += png.size();
    }
    for (const auto& png : pngs) {
        ico.insert(ico.end(), png.begin(), png.end());
    }
    return ico;
}

// --- The StatusNotifier side: a watcher (standing in for the panel) and the menu it reads. ---

void unrefConnection(GDBusConnection* connection) {
    g_object_unref(connection);
}
using ConnectionOwner = UniqueOwner<GDBusConnection*, unrefConnection>;
void unrefVariant(GVariant* variant) {
    g_variant_unref(variant);
}
using VariantOwner = UniqueOwner<GVariant*, unrefVariant>;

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

// Owns org.kde.StatusNotifierWatcher on the session bus, on a connection of its own, and
// records the item that registers. Threads: its handlers run on the GTK loop (the default main
// context); the test reads through item(). mu_ guards service_ and path_.
class Watcher {
public:
    Watcher() {
        GError* error = nullptr;
        connection_.reset(g_dbus_connection_new_for_address_sync(
            std::getenv("DBUS_SESSION_BUS_ADDRESS"),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error));
        if (!connection_) {
            throw std::runtime_error(std::string("watcher: ") + error->message);
        }
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(watcherXml, nullptr);
        static const GDBusInterfaceVTable vtable{.method_call = onCall, .get_property = onGet};
        registration_ =
            g_dbus_connection_register_object(connection_.get(), "/StatusNotifierWatcher",
                                              node->interfaces[0], &vtable, this, nullptr, nullptr);
        g_dbus_node_info_unref(node);
        // Named only once the object is there: the item calls it as soon as the name shows.
        VariantOwner reply(g_dbus_connection_call_sync(
            connection_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
            "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u /* do not queue */),
            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
        guint32 result = 0;
        g_variant_get(reply.get(), "(u)", &result);
        if (result != 1) {
            throw std::runtime_error("watcher: the name is taken");
        }
    }
    ~Watcher() { g_dbus_connection_unregister_object(connection_.get(), registration_); }

    GDBusConnection* connection() const { return connection_.get(); }
    // The registered item's bus name and object path, once it registered.
    std::pair<std::string, std::string> item() {
        const std::lock_guard lock(mu_);
        return {service_, path_};
    }

private:
    static void onCall(GDBusConnection*, const char* sender, const char*, const char*,
                       const char* method, GVariant* params, GDBusMethodInvocation* invocation,
                       gpointer self) {
        auto* watcher = static_cast<Watcher*>(self);
        if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
            const char* arg = nullptr;
            g_variant_get(params, "(&s)", &arg);
            const std::lock_guard lock(watcher->mu_);
            // An item names either its object path (on the caller's connection) or a bus name.
            watcher->service_ = arg[0] == '/' ? sender : arg;
            watcher->path_ = arg[0] == '/' ? arg : "/StatusNotifierItem";
        }
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }
    static GVariant* onGet(GDBusConnection*, const char*, const char*, const char*,
                           const char* property, GError**, gpointer self) {
        auto* watcher = static_cast<Watcher*>(self);
        if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) {
            return g_variant_new_boolean(TRUE);
        }
        if (g_strcmp0(property, "ProtocolVersion") == 0) {
            return g_variant_new_int32(0);
        }
        const std::lock_guard lock(watcher->mu_);
        const std::string item = watcher->service_ + watcher->path_;
        const char* items[] = {item.c_str(), nullptr};
        return g_variant_new_strv(items, watcher->service_.empty() ? 0 : 1);
    }

    ConnectionOwner connection_;
    guint registration_ = 0;
    std::mutex mu_;
    std::string service_;
    std::string path_;
};

// A property of the item, or nothing when the item does not answer.
VariantOwner itemProperty(Watcher& watcher, const char* name) {
    const auto [service, path] = watcher.item();
    GVariant* reply = g_dbus_connection_call_sync(
        watcher.connection(), service.c_str(), path.c_str(), "org.freedesktop.DBus.Properties",
        "Get", g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply == nullptr) {
        return VariantOwner();
    }
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    return VariantOwner(value);
}

std::string stringProperty(Watcher& watcher, const char* name) {
    const VariantOwner value = itemProperty(watcher, name);
    return value ? g_variant_get_string(value.get(), nullptr) : "(none)";
}

struct MenuEntry {
    int id = 0;
    std::string text;  // the label, "-" for a separator; "(off)" appended when disabled
};

// The top level of the item's menu as the panel would draw it; empty when the menu does not
// answer.
std::vector<MenuEntry> menuLayout(Watcher& watcher, const std::string& menuPath) {
    const auto [service, path] = watcher.item();
    const char* none[] = {nullptr};
    VariantOwner reply(g_dbus_connection_call_sync(
        watcher.connection(), service.c_str(), menuPath.c_str(), "com.canonical.dbusmenu",
        "GetLayout", g_variant_new("(ii^as)", 0, -1, none), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
        nullptr, nullptr));
    std::vector<MenuEntry> entries;
    if (!reply) {
        return entries;
    }
    VariantOwner root(g_variant_get_child_value(reply.get(), 1));
    VariantOwner children(g_variant_get_child_value(root.get(), 2));
    for (gsize i = 0; i < g_variant_n_children(children.get()); ++i) {
        VariantOwner boxed(g_variant_get_child_value(children.get(), i));
        VariantOwner child(g_variant_get_variant(boxed.get()));
        MenuEntry entry;
        VariantOwner props;
        {
            GVariant* p = nullptr;
            g_variant_get(child.get(), "(i@a{sv}@av)", &entry.id, &p, nullptr);
            props.reset(p);
        }
        GVariantDict dict;
        g_variant_dict_init(&dict, props.get());
        const char* type = nullptr;
        const char* label = nullptr;
        gboolean enabled = TRUE;
        gboolean visible = TRUE;
        g_variant_dict_lookup(&dict, "type", "&s", &type);
        g_variant_dict_lookup(&dict, "label", "&s", &label);
        g_variant_dict_lookup(&dict, "enabled", "b", &enabled);
        g_variant_dict_lookup(&dict, "visible", "b", &visible);
        if (visible) {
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

std::string texts(const std::vector<MenuEntry>& entries) {
    std::string out;
    for (const MenuEntry& e : entries) {
        out += (out.empty() ? "" : " | ") + e.text;
    }
    return out;
}

bool clickMenuEntry(Watcher& watcher, const std::string& menuPath, int id) {
    const auto [service, path] = watcher.item();
    VariantOwner reply(g_dbus_connection_call_sync(
        watcher.connection(), service.c_str(), menuPath.c_str(), "com.canonical.dbusmenu", "Event",
        g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr));
    return static_cast<bool>(reply);
}

// A click reaches only a thread that waits at that moment, so the test clicks until the waiting
// thread has it. When none gets through, the tray quits, so that no waiter is left blocking.
bool clickUntilTaken(TrayFacility& tray, const std::function<void()>& click,
                     std::future<bool>& waiting) {
    const bool taken = eventually([&] {
        click();
        return waiting.wait_for(100ms) == std::future_status::ready;
    });
    if (!taken) {
        tray.quit();
    }
    return taken;
}

std::future<bool> waitFor(TrayItem& item) {
    return std::async(std::launch::async, [&item] { return item.waitClick(); });
}

// --- The XEmbed side: a system tray manager on the test display, and a user with a mouse. ---

void closeDisplay(Display* display) {
    XCloseDisplay(display);
}
using DisplayOwner = UniqueOwner<Display*, closeDisplay>;

// Owns the system tray selection of screen 0 and embeds every icon that asks to dock, as a
// panel's notification area does (GTK may dock an icon anew when it is hidden and shown).
// Threads: the manager's own thread serves its X connection; icon() from any thread; mu_
// guards icon_.
class TrayManager {
public:
    explicit TrayManager(const std::string& displayName)
        : display_(XOpenDisplay(displayName.c_str())) {
        if (!display_) {
            throw std::runtime_error("cannot open " + displayName);
        }
        Display* d = display_.get();
        const Window root = DefaultRootWindow(d);
        window_ = XCreateSimpleWindow(d, root, 0, 0, 200, 32, 0, 0, 0);
        XMapWindow(d, window_);
        const Atom selection = XInternAtom(d, "_NET_SYSTEM_TRAY_S0", False);
        opcode_ = XInternAtom(d, "_NET_SYSTEM_TRAY_OPCODE", False);
        xembed_ = XInternAtom(d, "_XEMBED", False);
        XSetSelectionOwner(d, selection, window_, CurrentTime);
        if (XGetSelectionOwner(d, selection) != window_) {
            throw std::runtime_error("the tray selection is taken");
        }
        // Icons that started before the manager learn of it from this.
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
        thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
    }
    ~TrayManager() {
        thread_.request_stop();
        thread_.join();
        XDestroyWindow(display_.get(), window_);
    }

    // The icon docked last, or 0.
    Window icon() {
        const std::lock_guard lock(mu_);
        return icon_;
    }

private:
    void serve(const std::stop_token& stop) {
        Display* d = display_.get();
        while (!stop.stop_requested()) {
            while (XPending(d) > 0) {
                XEvent event;
                XNextEvent(d, &event);
                if (event.type == ClientMessage && event.xclient.message_type == opcode_ &&
                    event.xclient.data.l[1] == 0 /* SYSTEM_TRAY_REQUEST_DOCK */) {
                    embed(static_cast<Window>(event.xclient.data.l[2]));
                }
            }
            std::this_thread::sleep_for(10ms);
        }
    }

    void embed(Window icon) {
        Display* d = display_.get();
        XReparentWindow(d, icon, window_, 0, 0);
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
        XSync(d, False);
        const std::lock_guard lock(mu_);
        icon_ = icon;
    }

    DisplayOwner display_;
    Window window_ = 0;
    Atom opcode_ = 0;
    Atom xembed_ = 0;
    std::mutex mu_;
    Window icon_ = 0;
    std::jthread thread_;
};

// Whether `window` exists and is shown.
bool viewable(Display* d, Window window) {
    XSync(d, False);
    XErrorHandler old = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    XWindowAttributes attributes{};
    const bool shown =
        XGetWindowAttributes(d, window, &attributes) != 0 && attributes.map_state == IsViewable;
    XSync(d, False);
    XSetErrorHandler(old);
    return shown;
}

// The mapped pop-up (override-redirect) window larger than the icon: the open menu, or 0.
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
                menu = children[i];
            }
        }
        XFree(children);
    }
    return menu;
}

// Clicks the middle of `window`.
void clickAt(Display* d, Window window, int button) {
    XWindowAttributes attributes{};
    XGetWindowAttributes(d, window, &attributes);
    int x = 0;
    int y = 0;
    Window child = 0;
    XTranslateCoordinates(d, window, DefaultRootWindow(d), attributes.width / 2,
                          attributes.height / 2, &x, &y, &child);
    XTestFakeMotionEvent(d, 0, x, y, CurrentTime);
    XTestFakeButtonEvent(d, static_cast<unsigned>(button), True, CurrentTime);
    XTestFakeButtonEvent(d, static_cast<unsigned>(button), False, 50);
    XSync(d, False);
}

void pressKey(Display* d, const char* name) {
    const KeyCode code = XKeysymToKeycode(d, XStringToKeysym(name));
    XTestFakeKeyEvent(d, code, True, CurrentTime);
    XTestFakeKeyEvent(d, code, False, CurrentTime);
    XSync(d, False);
    std::this_thread::sleep_for(100ms);
}
}  // namespace

TEST(LinuxTray, StatusNotifierItemExportsTheMenuAndTakesItsClicks) {
    if (!inChild()) {
        VirtualDisplay display;
        SessionBus bus;
        TempDir runtime;
        runInChild({"DISPLAY=" + display.name(), "DBUS_SESSION_BUS_ADDRESS=" + bus.address(),
                    "XDG_RUNTIME_DIR=" + runtime.path()});
        return;
    }
    ASSERT_TRUE(uiStart());
    Watcher watcher;
    auto tray = newTrayFacility();
    TrayItem* open = nullptr;
    TrayItem* pause = nullptr;
    TrayItem* quit = nullptr;
    const auto ico = icoOf({pngOfSize(16), pngOfSize(32)});
    const auto onReady = [&] {
        tray->setIcon(ico);
        tray->setTooltip("Corvane Remote: online");
        open = &tray->addItem("Open", "Shows the window");
        tray->addSeparator();
        pause = &tray->addItem("Pause", "");
        quit = &tray->addItem("Quit", "");
    };
    const auto checks = [&] {
        auto ran = std::async(std::launch::async, [&] { return tray->run(onReady); });
        // However a check fails, run must return, or this thread would wait for ever.
        struct Quit {
            TrayFacility& tray;
            ~Quit() { tray.quit(); }
        } quitAtEnd{*tray};

        EXPECT_TRUE(eventually([&] { return !watcher.item().first.empty(); }))
            << "the item never registered";
        EXPECT_EQ(stringProperty(watcher, "Title"), "Corvane Remote: online");
        EXPECT_EQ(stringProperty(watcher, "Status"), "Active");
        {
            SCOPED_TRACE("the icon, written as a theme in the private directory");
            const std::string dir = stringProperty(watcher, "IconThemePath");
            const std::string name = stringProperty(watcher, "IconName");
            EXPECT_EQ(dir.rfind(std::getenv("XDG_RUNTIME_DIR"), 0), 0u) << dir;
            // Each theme size gets the closest image, the larger one on a tie.
            const std::pair<const char*, int> sizes[] = {
                {"16x16", 16}, {"22x22", 16}, {"24x24", 32}, {"48x48", 32}};
            for (const auto& [subdir, width] : sizes) {
                const std::string file = dir + "/hicolor/" + subdir + "/apps/" + name + ".png";
                const PixbufOwner pixbuf(gdk_pixbuf_new_from_file(file.c_str(), nullptr));
                ASSERT_TRUE(pixbuf) << file;
                EXPECT_EQ(gdk_pixbuf_get_width(pixbuf.get()), width) << file;
            }
        }

        const VariantOwner menuPathValue = itemProperty(watcher, "Menu");
        ASSERT_TRUE(menuPathValue);
        const std::string menuPath = g_variant_get_string(menuPathValue.get(), nullptr);
        std::vector<MenuEntry> layout;
        EXPECT_TRUE(eventually([&] {
            layout = menuLayout(watcher, menuPath);
            return texts(layout) == "Open | - | Pause | Quit";
        })) << texts(layout);
        ASSERT_EQ(layout.size(), 4u);
        const int openId = layout[0].id;
        const int pauseId = layout[2].id;

        {
            SCOPED_TRACE("a click reaches only the clicked item's waiter");
            auto openClicked = waitFor(*open);
            auto pauseClicked = waitFor(*pause);
            EXPECT_TRUE(clickUntilTaken(
                *tray, [&] { clickMenuEntry(watcher, menuPath, pauseId); }, pauseClicked));
            EXPECT_TRUE(pauseClicked.get());
            EXPECT_EQ(openClicked.wait_for(300ms), std::future_status::timeout);
            EXPECT_TRUE(clickUntilTaken(
                *tray, [&] { clickMenuEntry(watcher, menuPath, openId); }, openClicked));
            EXPECT_TRUE(openClicked.get());
        }
        {
            SCOPED_TRACE("changes from another thread show in the menu");
            pause->setTitle("Resume");
            open->setEnabled(false);
            EXPECT_TRUE(eventually([&] {
                layout = menuLayout(watcher, menuPath);
                return texts(layout) == "Open (off) | - | Resume | Quit";
            })) << texts(layout);
        }
        {
            SCOPED_TRACE("a disabled item takes no click");
            auto openClicked = waitFor(*open);
            for (int i = 0; i < 5; ++i) {
                clickMenuEntry(watcher, menuPath, openId);
            }
            EXPECT_EQ(openClicked.wait_for(500ms), std::future_status::timeout);
            open->setEnabled(true);
            EXPECT_TRUE(clickUntilTaken(
                *tray, [&] { clickMenuEntry(watcher, menuPath, openId); }, openClicked));
        }
        {
            SCOPED_TRACE("quit takes the item away and ends every wait");
            auto quitWaiting = waitFor(*quit);
            std::this_thread::sleep_for(100ms);  // most likely waiting by now; either way false
            tray->quit();
            ASSERT_EQ(ran.wait_for(10s), std::future_status::ready);
            const auto result = ran.get();
            EXPECT_TRUE(result) << (result ? "" : result.error().message());
            ASSERT_EQ(quitWaiting.wait_for(5s), std::future_status::ready);
            EXPECT_FALSE(quitWaiting.get());
            EXPECT_FALSE(open->waitClick());
            EXPECT_FALSE(itemProperty(watcher, "Status")) << "the item still answers";
            EXPECT_TRUE(menuLayout(watcher, menuPath).empty()) << "the menu still answers";
        }
    };
    uiRun([&] {
        checks();
        return 0;
    });
}

TEST(LinuxTray, WithoutADisplayRunFailsAtOnce) {
    if (!inChild()) {
        runInChild({}, {"DISPLAY", "WAYLAND_DISPLAY"});
        return;
    }
    ASSERT_FALSE(uiStart());
    auto tray = newTrayFacility();
    bool ready = false;
    const auto result = tray->run([&] {
        ready = true;
        tray->addItem("Open", "");
    });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "no display to show the tray icon on");
    EXPECT_FALSE(ready) << "the menu was built for nothing";
}

TEST(LinuxTray, WithoutAStatusNotifierHostItFallsBackToAnXEmbedIcon) {
    if (!inChild()) {
        VirtualDisplay display;
        SessionBus bus;  // no watcher on it
        TempDir runtime;
        runInChild({"DISPLAY=" + display.name(), "DBUS_SESSION_BUS_ADDRESS=" + bus.address(),
                    "XDG_RUNTIME_DIR=" + runtime.path()});
        return;
    }
    ASSERT_TRUE(uiStart());
    TrayManager manager(std::getenv("DISPLAY"));
    auto tray = newTrayFacility();
    TrayItem* open = nullptr;
    TrayItem* quit = nullptr;
    const auto ico = icoOf({pngOfSize(16), pngOfSize(32)});
    const auto onReady = [&] {
        tray->setIcon(ico);
        tray->setTooltip("Corvane Remote");
        open = &tray->addItem("Open", "Shows the window");
        tray->addSeparator();
        quit = &tray->addItem("Quit", "");
    };
    const auto checks = [&] {
        auto ran = std::async(std::launch::async, [&] { return tray->run(onReady); });
        struct Quit {
            TrayFacility& tray;
            ~Quit() { tray.quit(); }
        } quitAtEnd{*tray};

        DisplayOwner user(XOpenDisplay(std::getenv("DISPLAY")));
        Display* d = user.get();
        Window icon = 0;
        ASSERT_TRUE(eventually([&] {
            icon = manager.icon();
            return icon != 0 && viewable(d, icon);
        })) << "no icon docked";
        std::this_thread::sleep_for(300ms);  // GTK may still hide and dock it again
        // Either button opens the menu; the keyboard then picks the item, skipping the
        // separator.
        struct Case {
            int button;
            std::vector<const char*> keys;
            TrayItem* item;
        };
        const Case cases[] = {{1, {"Down", "Return"}, open}, {3, {"Down", "Down", "Return"}, quit}};
        for (const Case& c : cases) {
            SCOPED_TRACE("button " + std::to_string(c.button));
            auto clicked = waitFor(*c.item);
            const bool taken = clickUntilTaken(
                *tray,
                [&] {
                    clickAt(d, manager.icon(), c.button);
                    if (!eventually([&] { return openMenu(d) != 0; }, 3s)) {
                        return;
                    }
                    std::this_thread::sleep_for(200ms);  // keys before the grab can be lost
                    for (const char* key : c.keys) {
                        pressKey(d, key);
                    }
                    eventually([&] { return openMenu(d) == 0; }, 2s);
                },
                clicked);
            EXPECT_TRUE(taken);
            EXPECT_EQ(clicked.get(), taken);
        }

        tray->quit();
        ASSERT_EQ(ran.wait_for(10s), std::future_status::ready);
        EXPECT_TRUE(ran.get());
        EXPECT_TRUE(eventually([&] { return !viewable(d, manager.icon()); }, 5s))
            << "the icon stayed in the tray";
    };
    uiRun([&] {
        checks();
        return 0;
    });
}
