// The Linux tray as the desktop sees it: the StatusNotifierItem and its menu over a private
// session bus, the XEmbed icon on a private display, and no display at all; then the real
// agent's tray in both ways.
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
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "config.h"
#include "handle.h"
#include "signal_server.h"
#include "support.h"
#include "tray_hosts_linux.h"
#include "ui_linux.h"
#include "x11_linux.h"
#include "xvfb_linux.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using namespace tray_hosts;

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
    StatusNotifierWatcher watcher(std::getenv("DBUS_SESSION_BUS_ADDRESS"));
    auto tray = newTrayFacility();
    // Made on the tray's thread, used on the checking one.
    std::atomic<TrayItem*> openItem = nullptr;
    std::atomic<TrayItem*> pauseItem = nullptr;
    std::atomic<TrayItem*> quitItem = nullptr;
    const auto ico = icoOf({pngOfSize(16), pngOfSize(32)});
    const auto onReady = [&] {
        tray->setIcon(ico);
        tray->setTooltip("Corvane Remote: online");
        openItem = &tray->addItem("Open", "Shows the window");
        tray->addSeparator();
        pauseItem = &tray->addItem("Pause", "");
        quitItem = &tray->addItem("Quit", "");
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
        ASSERT_TRUE(eventually([&] { return quitItem.load() != nullptr; }));
        TrayItem* const open = openItem.load();
        TrayItem* const pause = pauseItem.load();
        TrayItem* const quit = quitItem.load();
        EXPECT_EQ(watcher.stringProperty("Title"), "Corvane Remote: online");
        EXPECT_EQ(watcher.stringProperty("Status"), "Active");
        {
            SCOPED_TRACE("the icon, written as a theme in the private directory");
            const std::string dir = watcher.stringProperty("IconThemePath");
            const std::string name = watcher.stringProperty("IconName");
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

        ASSERT_NE(watcher.menuPath(), "");
        std::vector<MenuEntry> layout;
        EXPECT_TRUE(eventually([&] {
            layout = watcher.menu();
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
                *tray, [&] { watcher.click(pauseId); }, pauseClicked));
            EXPECT_TRUE(pauseClicked.get());
            EXPECT_EQ(openClicked.wait_for(300ms), std::future_status::timeout);
            EXPECT_TRUE(clickUntilTaken(
                *tray, [&] { watcher.click(openId); }, openClicked));
            EXPECT_TRUE(openClicked.get());
        }
        {
            SCOPED_TRACE("changes from another thread show in the menu");
            pause->setTitle("Resume");
            open->setEnabled(false);
            EXPECT_TRUE(eventually([&] {
                layout = watcher.menu();
                return texts(layout) == "Open (off) | - | Resume | Quit";
            })) << texts(layout);
        }
        {
            SCOPED_TRACE("a disabled item takes no click");
            auto openClicked = waitFor(*open);
            for (int i = 0; i < 5; ++i) {
                watcher.click(openId);
            }
            EXPECT_EQ(openClicked.wait_for(500ms), std::future_status::timeout);
            open->setEnabled(true);
            EXPECT_TRUE(clickUntilTaken(
                *tray, [&] { watcher.click(openId); }, openClicked));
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
            EXPECT_FALSE(watcher.property("Status")) << "the item still answers";
            EXPECT_TRUE(watcher.menu().empty()) << "the menu still answers";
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
    XEmbedTray manager(std::getenv("DISPLAY"));
    auto tray = newTrayFacility();
    // Made on the tray's thread, used on the checking one.
    std::atomic<TrayItem*> openItem = nullptr;
    std::atomic<TrayItem*> quitItem = nullptr;
    const auto ico = icoOf({pngOfSize(16), pngOfSize(32)});
    const auto onReady = [&] {
        tray->setIcon(ico);
        tray->setTooltip("Corvane Remote");
        openItem = &tray->addItem("Open", "Shows the window");
        tray->addSeparator();
        quitItem = &tray->addItem("Quit", "");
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
        ASSERT_TRUE(eventually([&] { return quitItem.load() != nullptr; }));
        TrayItem* const open = openItem.load();
        TrayItem* const quit = quitItem.load();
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

namespace {

const std::string appTitle = "Corvane Remote";
const std::string consentTitle = "Corvane Remote - Allow this connection?";
const std::string waitingMenu = "Waiting for a connection (off) | - | Manage this device on " +
                                std::string(config::websiteName) +
                                " | End active session (off) | View log | Forget this device... "
                                "| - | Quit";
const std::string connectedMenu =
    "Connected - being viewed/controlled (off) | - | Manage this "
    "device on " +
    std::string(config::websiteName) +
    " | End active session | View log | Forget this device... "
    "| - | Quit";
const std::string forgetQuestion =
    "yes-no: Forget this device? You'll need a fresh pairing code from this agent to control it "
    "again.\n";
const std::string forgottenInfo =
    "info: Done. Quit and relaunch Corvane Remote to pair it again.\n";

// The id of the entry labelled `text` ("" when there is none).
std::optional<int> entryId(const std::vector<MenuEntry>& menu, const std::string& text) {
    for (const MenuEntry& entry : menu) {
        if (entry.text == text) {
            return entry.id;
        }
    }
    return std::nullopt;
}

// Whether the process runs an encoder (an ffmpeg child): a session is streaming while it does.
bool runsEncoder(pid_t pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
        std::istringstream children(readFile(task.path() / "children"));
        for (std::string child; children >> child;) {
            if (readFile("/proc/" + child + "/comm") == "ffmpeg\n") {
                return true;
            }
        }
    }
    return false;
}

// A picture of the screen's rectangle, saved as a PNG.
void savePicture(Display* d, int x, int y, int width, int height, const std::string& path) {
    XImage* image = XGetImage(d, DefaultRootWindow(d), x, y, static_cast<unsigned>(width),
                              static_cast<unsigned>(height), AllPlanes, ZPixmap);
    ASSERT_NE(image, nullptr);
    const PixbufOwner pixbuf(gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height));
    guchar* pixels = gdk_pixbuf_get_pixels(pixbuf.get());
    const int stride = gdk_pixbuf_get_rowstride(pixbuf.get());
    for (int row = 0; row < height; ++row) {
        for (int column = 0; column < width; ++column) {
            const unsigned long pixel = image->f.get_pixel(image, column, row);
            guchar* rgb = pixels + row * stride + column * 3;
            rgb[0] = static_cast<guchar>(pixel >> 16);
            rgb[1] = static_cast<guchar>(pixel >> 8);
            rgb[2] = static_cast<guchar>(pixel);
        }
    }
    image->f.destroy_image(image);
    EXPECT_TRUE(gdk_pixbuf_save(pixbuf.get(), path.c_str(), "png", nullptr, nullptr)) << path;
}

// The real agent, paired against the test server, on a private display and session bus. What
// its boxes say comes through the tests' preloaded mirror (tests/support/console_mirror_linux.cpp).
class AgentTray : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(portAccepts(config::singleInstancePort))
            << "127.0.0.1:" << config::singleInstancePort << " is already taken";
        linkInstalledAgent(tmp / "data", AGENT_EXE);
        writeFile(identityFile(), R"({"device_secret":"s3cret"})", 0600);
    }

    void TearDown() override {
        // A box a failed check left open would keep the agent waiting, not the test.
        agent_.reset();
    }

    // Starts the agent and answers its hello as a website that knows the device.
    void start() {
        std::vector<std::string> env = {
            "HOME=" + tmp.path(), "XDG_DATA_HOME=" + (tmp / "data"), "PATH=/usr/bin:/bin",
            "SSL_CERT_FILE=" + SignalServer::caPath(), "DISPLAY=" + display.name(),
            "DBUS_SESSION_BUS_ADDRESS=" + bus.address(), "XDG_RUNTIME_DIR=" + runtime.path(),
            // Off the accessibility bus and GVfs, which do not run on the private bus.
            "NO_AT_BRIDGE=1", "GIO_USE_VFS=local", "LD_PRELOAD=" CONSOLE_MIRROR,
            "CORVANE_TEST_DIALOG_TEXT=" + (tmp / "boxes.txt"),
            // ASan would refuse a library loaded before its own.
            "ASAN_OPTIONS=verify_asan_link_order=0"};
        if (const char* options = std::getenv("TSAN_OPTIONS")) {
            env.push_back(std::string("TSAN_OPTIONS=") + options);
        }
        agent_.emplace(AGENT_EXE, ChildOptions{env, tmp / "agent.out", tmp / "agent.err"});
        ASSERT_TRUE(server.waitHandshake(std::chrono::seconds(20))) << log();
        const std::optional<std::string> hello = server.waitMessage();
        ASSERT_TRUE(hello);
        EXPECT_EQ(nlohmann::json::parse(*hello).value("device_secret", ""), "s3cret");
        server.send(R"({"type":"device-ready","paired":true})");
    }

    // Types `keys` into the window titled `title` once it shows and has settled.
    bool answer(const std::string& title, std::initializer_list<const char*> keys) {
        Window window = 0;
        if (!eventually([&] { return (window = x.findWindow(title)) != 0; }, 30s)) {
            return false;
        }
        std::this_thread::sleep_for(1s);  // a question takes no keys for its first 750 ms
        x.typeInto(window, keys);
        return true;
    }

    // The type of the next message from the agent that is not an ICE candidate.
    std::string nextType() {
        for (;;) {
            const std::optional<std::string> message = server.waitMessage(30s);
            if (!message) {
                return "(none)";
            }
            const std::string type = nlohmann::json::parse(*message).value("type", "");
            if (type != "ice-candidate") {
                return type;
            }
        }
    }

    // The menu once it reads `expected`, or as it last read.
    std::string menuOnceItIs(StatusNotifierWatcher& watcher, const std::string& expected) {
        std::string shown;
        eventually([&] { return (shown = texts(watcher.menu())) == expected; });
        return shown;
    }

    // Ends with status 0 and one log line for it.
    void expectQuit() {
        ASSERT_EQ(agent_->wait(15s), std::optional<int>(0)) << log();
        const std::string text = log();
        EXPECT_TRUE(hasLogLine(text, "quit requested from tray menu")) << text;
        EXPECT_EQ(text.find("quit requested"), text.rfind("quit requested")) << text;
        EXPECT_EQ(readFile(tmp / "agent.err").find("Sanitizer"), std::string::npos)
            << readFile(tmp / "agent.err");
    }

    std::string identityFile() const { return tmp / "data/CorvaneRemote/device.json"; }
    bool identityKept() const { return std::filesystem::exists(identityFile()); }
    std::string log() const { return readFile(tmp / "agent.out"); }
    std::string boxes() const { return readFile(tmp / "boxes.txt"); }

    TempDir tmp;
    TempDir runtime;
    VirtualDisplay display;
    SessionBus bus;
    XConnection x{display.name()};
    SignalServer server = SignalServer::start(ListenMode::normal, agentSignalPort());
    std::optional<Child> agent_;
};

}  // namespace

TEST_F(AgentTray, StatusNotifierMenuFollowsASessionAndEndsItThenQuits) {
    StatusNotifierWatcher watcher(bus.address());
    start();
    ASSERT_TRUE(eventually([&] { return !watcher.item().first.empty(); }, 30s))
        << "the item never registered\n"
        << log();
    EXPECT_NE(watcher.stringProperty("IconName"), "(none)");
    EXPECT_EQ(menuOnceItIs(watcher, waitingMenu), waitingMenu);

    server.send(R"({"type":"incoming-viewer"})");
    ASSERT_TRUE(answer(consentTitle, {"Alt_L+y"})) << log();
    ASSERT_EQ(nextType(), "consent-allow");
    ASSERT_EQ(nextType(), "sdp-offer") << log();
    EXPECT_EQ(menuOnceItIs(watcher, connectedMenu), connectedMenu);
    EXPECT_TRUE(eventually([&] { return runsEncoder(agent_->pid()); })) << log();

    const auto end = entryId(watcher.menu(), "End active session");
    ASSERT_TRUE(end);
    EXPECT_TRUE(watcher.click(*end));
    EXPECT_EQ(menuOnceItIs(watcher, waitingMenu), waitingMenu);
    EXPECT_TRUE(eventually([&] { return !runsEncoder(agent_->pid()); })) << log();
    EXPECT_TRUE(agent_->running());

    const auto quit = entryId(watcher.menu(), "Quit");
    ASSERT_TRUE(quit);
    EXPECT_TRUE(watcher.click(*quit));
    expectQuit();
    EXPECT_FALSE(watcher.property("Status")) << "the item stayed";
    EXPECT_TRUE(identityKept());
}

TEST_F(AgentTray, ForgetAnsweredYesRemovesTheStoredIdentityAndSaysSo) {
    StatusNotifierWatcher watcher(bus.address());
    start();
    ASSERT_EQ(menuOnceItIs(watcher, waitingMenu), waitingMenu) << log();
    const auto forget = entryId(watcher.menu(), "Forget this device...");
    ASSERT_TRUE(forget);
    EXPECT_TRUE(watcher.click(*forget));
    // No is the default: Tab to Yes.
    ASSERT_TRUE(answer(appTitle, {"Tab", "Return"})) << log();
    EXPECT_TRUE(eventually([&] { return !identityKept(); })) << log();
    ASSERT_TRUE(eventually([&] { return boxes() == forgetQuestion + forgottenInfo; })) << boxes();
    EXPECT_TRUE(answer(appTitle, {"Return"}));
    EXPECT_TRUE(eventually([&] { return x.findWindow(appTitle) == 0; }));
    EXPECT_TRUE(agent_->running());
}

// Without a StatusNotifier host the icon docks in the XEmbed tray; the user opens the menu with
// either button and picks from it with the keyboard. What the menu holds and how its items act
// is read over D-Bus above: the same GTK menu serves both.
TEST_F(AgentTray, XEmbedIconOpensTheMenuWithEitherButton) {
    // CORVANE_TRAY_SCREENSHOT=FILE keeps a picture of the open menu (docs/tray.png).
    const char* screenshot = std::getenv("CORVANE_TRAY_SCREENSHOT");
    XEmbedTray tray(display.name());
    Display* d = x.get();
    if (screenshot != nullptr) {
        XSetWindowBackground(d, DefaultRootWindow(d), 0x5a6e82);
        XClearWindow(d, DefaultRootWindow(d));
    }
    start();
    ASSERT_TRUE(eventually([&] { return tray.icon() != 0 && viewable(d, tray.icon()); }, 30s))
        << "no icon docked\n"
        << log();
    std::this_thread::sleep_for(300ms);  // GTK may still hide and dock it again

    // Opens the menu with `button` and presses `keys` in it; false when it did not open.
    const auto pick = [&](int button, std::initializer_list<const char*> keys) {
        const bool opened = eventually(
            [&] {
                clickAt(d, tray.icon(), button);
                return eventually([&] { return openMenu(d) != 0; }, 3s);
            },
            15s);
        if (!opened) {
            return false;
        }
        std::this_thread::sleep_for(300ms);  // keys before the grab can be lost
        if (screenshot != nullptr && button == 1) {
            XWindowAttributes menu{};
            XGetWindowAttributes(d, openMenu(d), &menu);
            savePicture(d, 0, 0, std::max(200, menu.x + menu.width + 16), menu.y + menu.height + 16,
                        screenshot);
        }
        for (const char* key : keys) {
            pressKey(d, key);
        }
        return eventually([&] { return openMenu(d) == 0; }, 5s);
    };

    // Up from nothing selected lands on the last item, Quit; Forget is above it.
    ASSERT_TRUE(pick(1, {"Escape"}));
    ASSERT_TRUE(pick(3, {"Up", "Up", "Return"}));
    ASSERT_TRUE(answer(appTitle, {"Return"})) << "no question\n" << log();  // No, the default
    EXPECT_TRUE(eventually([&] { return x.findWindow(appTitle) == 0; }));
    EXPECT_EQ(boxes(), forgetQuestion);
    EXPECT_TRUE(identityKept());

    ASSERT_TRUE(pick(3, {"Up", "Return"}));
    expectQuit();
    EXPECT_TRUE(eventually([&] { return !viewable(d, tray.icon()); }, 5s))
        << "the icon stayed in the tray";
}
