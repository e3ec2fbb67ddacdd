// The tray on Linux: a StatusNotifierItem through AppIndicator, whose menu the panel reads over
// D-Bus (com.canonical.dbusmenu). Where no StatusNotifierWatcher owns its name on the session
// bus, AppIndicator falls back to an XEmbed icon (GtkStatusIcon) by itself after 100 ms, and
// takes it down again when a watcher appears; both clicks on that icon pop the same GtkMenu up.
// We rely on that fallback rather than watching the bus ourselves: it follows the watcher
// coming and going for the whole run, which a check at start-up would not. Its one gap is a
// watcher without any host (IsStatusNotifierHostRegistered false), where nothing shows; in
// practice the watcher is provided by the host itself (a panel, a shell extension).
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator-enum-types.h>
#include <libayatana-appindicator/app-indicator.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "handle.h"
#include "ico.h"
#include "log.h"
#include "paths.h"
#include "tray.h"
#include "tray_click.h"
#include "ui_linux.h"

namespace {

constexpr const char* indicatorId = "corvane-remote";
constexpr const char* iconName = "corvane-remote";
// Where no icon could be written, a stock one keeps the item on the panel: AppIndicator does
// not put an item without an icon name on the bus at all.
constexpr const char* stockIconName = "computer";
// The sizes panels ask an icon theme for; the image closest to each is written in its place.
constexpr int themeSizes[] = {16, 22, 24, 32, 48, 64, 128, 256};

void unrefIndicator(AppIndicator* indicator) {
    g_object_unref(indicator);
}
void unrefWidget(GtkWidget* widget) {
    g_object_unref(widget);
}
void unrefConnection(GDBusConnection* connection) {
    g_object_unref(connection);
}
using ConnectionOwner = UniqueOwner<GDBusConnection*, unrefConnection>;
using IndicatorOwner = UniqueOwner<AppIndicator*, unrefIndicator>;
using WidgetOwner = UniqueOwner<GtkWidget*, unrefWidget>;

// Writes the ICO's images as an icon theme directory (hicolor/NxN/apps/<name>.png) plus one
// unthemed <name>.png beside it, which GtkIconTheme finds in a search path at any size. The
// theme directory, or an error when nothing could be written.
Result<std::string> writeIconTheme(std::span<const std::uint8_t> ico) {
    const auto images = icoPngImages(ico);
    if (!images) {
        return std::unexpected(images.error());
    }
    const std::string dir = joinPath(g_get_user_runtime_dir(), "corvane-remote-tray");
    const auto write = [&](const std::string& subdir, const IcoImage& image) -> Result<void> {
        const std::string path = subdir.empty() ? dir : joinPath(dir, subdir);
        if (auto made = makeDirs(path); !made) {
            return made;
        }
        return replaceFile(joinPath(path, std::string(iconName) + ".png"),
                           {reinterpret_cast<const char*>(image.png.data()), image.png.size()});
    };
    for (const int size : themeSizes) {
        const std::string sizeDir = std::to_string(size) + "x" + std::to_string(size);
        if (auto written = write("hicolor/" + sizeDir + "/apps", closestIcoImage(*images, size));
            !written) {
            return std::unexpected(written.error());
        }
    }
    if (auto written = write("", closestIcoImage(*images, 48)); !written) {
        return std::unexpected(written.error());
    }
    return dir;
}

// What the loop holds of the shown tray. Loop thread only, so it needs no lock; posted tasks
// keep it alive through a shared_ptr, and it is emptied on the loop (hide) before run returns,
// so no GTK object is ever released on another thread.
struct LoopState {
    WidgetOwner menu;
    IndicatorOwner indicator;
    GtkStatusIcon* statusIcon = nullptr;  // AppIndicator's XEmbed fallback while it shows
    std::vector<GtkWidget*> items;        // owned by the menu; by the facility's item index
    std::string iconDir;                  // empty: the stock icon
    std::string tooltip;
    ConnectionOwner bus;  // the session bus, to ask whether a watcher runs
    guint recheck = 0;    // the timer of recheckIndicator
    int stuckTicks = 0;
    int ticks = 0;
    bool gone = false;  // hidden for good: later changes have nothing to change

    // Made on first use: the facility may well be made before GTK is started.
    GtkMenuShell* menuShell() {
        if (!menu) {
            menu.reset(GTK_WIDGET(g_object_ref_sink(gtk_menu_new())));
        }
        return GTK_MENU_SHELL(menu.get());
    }
};

// AppIndicator's fallback, wrapped so that the XEmbed icon shows the tooltip too (AppIndicator
// itself knows only a title, which some StatusNotifier hosts show as the tooltip).
using FallbackFn = GtkStatusIcon* (*)(AppIndicator*);
using UnfallbackFn = void (*)(AppIndicator*, GtkStatusIcon*);
FallbackFn parentFallback = nullptr;
UnfallbackFn parentUnfallback = nullptr;
constexpr const char* loopStateKey = "corvane-tray-state";

// Without a display GTK was never started, and nothing may be handed to its loop.
void post(std::function<void()> task) {
    if (uiAvailable()) {
        uiPost(std::move(task));
    }
}

LoopState* loopStateOf(AppIndicator* indicator) {
    return static_cast<LoopState*>(g_object_get_data(G_OBJECT(indicator), loopStateKey));
}

G_GNUC_BEGIN_IGNORE_DEPRECATIONS
// GtkStatusIcon is deprecated in GTK 3 but is the only XEmbed tray icon it has.
void setStatusIconTooltip(GtkStatusIcon* icon, const std::string& tooltip) {
    gtk_status_icon_set_tooltip_text(icon, tooltip.empty() ? nullptr : tooltip.c_str());
}
G_GNUC_END_IGNORE_DEPRECATIONS

GtkStatusIcon* fallbackWithTooltip(AppIndicator* indicator) {
    GtkStatusIcon* icon = parentFallback(indicator);
    if (LoopState* state = loopStateOf(indicator); state != nullptr && icon != nullptr) {
        state->statusIcon = icon;
        setStatusIconTooltip(icon, state->tooltip);
    }
    return icon;
}

void unfallbackWithTooltip(AppIndicator* indicator, GtkStatusIcon* icon) {
    if (LoopState* state = loopStateOf(indicator); state != nullptr) {
        state->statusIcon = nullptr;
    }
    parentUnfallback(indicator, icon);
}

// The category as AppIndicator's properties spell it.
const char* applicationStatusNick() {
    auto* categories =
        static_cast<GEnumClass*>(g_type_class_ref(APP_INDICATOR_TYPE_INDICATOR_CATEGORY));
    const char* nick =
        g_enum_get_value(categories, APP_INDICATOR_CATEGORY_APPLICATION_STATUS)->value_nick;
    g_type_class_unref(categories);  // the enum's class stays registered: the nick stays valid
    return nick;
}

GType trayIndicatorType() {
    static const GType type = g_type_register_static_simple(
        APP_INDICATOR_TYPE, "CorvaneTrayIndicator", sizeof(AppIndicatorClass),
        [](gpointer klass, gpointer) {
            auto* indicatorClass = static_cast<AppIndicatorClass*>(klass);
            parentFallback = indicatorClass->fallback;
            parentUnfallback = indicatorClass->unfallback;
            indicatorClass->fallback = fallbackWithTooltip;
            indicatorClass->unfallback = unfallbackWithTooltip;
        },
        sizeof(AppIndicator), nullptr, GTypeFlags{});
    return type;
}

void clickGate(GtkMenuItem* item, gpointer gate) {
    // The D-Bus menu passes on clicks on disabled items too.
    if (!gtk_widget_is_sensitive(GTK_WIDGET(item))) {
        return;
    }
    static_cast<std::shared_ptr<ClickGate>*>(gate)->get()->click();
}
void releaseGate(gpointer gate, GClosure*) {
    delete static_cast<std::shared_ptr<ClickGate>*>(gate);
}

// Threads: setTitle and setEnabled from any thread hand the change to the loop; waitClick from
// the item's thread. The gate locks itself; the rest is constant after construction.
class GtkTrayItem final : public TrayItem {
public:
    GtkTrayItem(std::shared_ptr<LoopState> state, std::size_t index)
        : state_(std::move(state)), index_(index) {}

    void setTitle(std::string_view title) override {
        post([state = state_, index = index_, title = std::string(title)] {
            if (!state->gone) {
                gtk_menu_item_set_label(GTK_MENU_ITEM(state->items[index]), title.c_str());
            }
        });
    }
    void setEnabled(bool enabled) override {
        post([state = state_, index = index_, enabled] {
            if (!state->gone) {
                gtk_widget_set_sensitive(state->items[index], enabled);
            }
        });
    }
    bool waitClick() override { return gate_->wait(); }

    const std::shared_ptr<ClickGate>& gate() const { return gate_; }

private:
    std::shared_ptr<LoopState> state_;
    std::size_t index_;
    std::shared_ptr<ClickGate> gate_ = std::make_shared<ClickGate>();
};

// run is called on the agent's flow thread, not the main thread: on Linux the main thread
// already runs the GTK loop for every window of the agent (ui_linux.h). run blocks the flow
// thread until quit; onReady runs on it too, and the menu-building calls it makes hand their
// widgets to the loop in order (uiPost keeps order), so the menu is complete before the
// indicator that shows it is made.
// Threads: the building calls from onReady's thread; quit from any. mu_ guards quitting_,
// running_, hidden_ and items_'s growth; the LoopState belongs to the loop.
class LinuxTray final : public TrayFacility {
public:
    void setIcon(std::span<const std::uint8_t> ico) override {
        // The files are written here, not on the loop: the loop keeps the windows responsive.
        auto dir = writeIconTheme(ico);
        if (!dir) {
            logf("tray icon: %v; showing a stock icon", dir.error());
        }
        post([state = state_, dir = dir.value_or("")] { state->iconDir = dir; });
    }

    void setTooltip(std::string_view text) override {
        post([state = state_, text = std::string(text)] {
            state->tooltip = text;
            if (state->indicator) {
                app_indicator_set_title(state->indicator.get(), text.c_str());
            }
            if (state->statusIcon != nullptr) {
                setStatusIconTooltip(state->statusIcon, text);
            }
        });
    }

    TrayItem& addItem(std::string_view title, std::string_view tooltip) override {
        const std::lock_guard lock(mu_);
        auto& item = *items_.emplace_back(std::make_unique<GtkTrayItem>(state_, slots_++));
        post([state = state_, gate = item.gate(), title = std::string(title),
              tooltip = std::string(tooltip)] {
            GtkWidget* widget = gtk_menu_item_new_with_label(title.c_str());
            if (!tooltip.empty()) {
                gtk_widget_set_tooltip_text(widget, tooltip.c_str());
            }
            g_signal_connect_data(widget, "activate", G_CALLBACK(clickGate),
                                  new std::shared_ptr<ClickGate>(gate), releaseGate,
                                  GConnectFlags{});
            gtk_widget_show(widget);
            gtk_menu_shell_append(state->menuShell(), widget);
            state->items.push_back(widget);
        });
        return item;
    }

    void addSeparator() override {
        const std::lock_guard lock(mu_);
        ++slots_;
        post([state = state_] {
            GtkWidget* separator = gtk_separator_menu_item_new();
            gtk_widget_show(separator);
            gtk_menu_shell_append(state->menuShell(), separator);
            state->items.push_back(separator);
        });
    }

    void quit() override {
        const std::lock_guard lock(mu_);
        if (quitting_) {
            return;
        }
        quitting_ = true;
        for (const auto& item : items_) {
            item->gate()->close();
        }
        if (running_) {
            post([this, state = state_] {
                hide(*state);
                const std::lock_guard hiddenLock(mu_);
                hidden_ = true;
                changed_.notify_all();
            });
        }
    }

    Result<void> run(const std::function<void()>& onReady) override {
        if (!uiAvailable()) {
            return fail("no display to show the tray icon on");
        }
        {
            const std::lock_guard lock(mu_);
            if (quitting_) {
                return {};
            }
            running_ = true;
        }
        onReady();
        post([state = state_] { show(*state, state); });
        std::unique_lock lock(mu_);
        changed_.wait(lock, [&] { return hidden_; });
        return {};
    }

    ~LinuxTray() override {
        // Never shown, or shown and hidden by now: either way the loop's last use of the state
        // may still be queued, and it holds its own reference.
        quit();
        post([state = state_] { hide(*state); });
    }

private:
    static void show(LoopState& state, const std::shared_ptr<LoopState>& keep) {
        if (state.gone) {
            return;
        }
        GError* error = nullptr;
        state.bus.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
        if (error != nullptr) {
            // AppIndicator then sees no watcher and shows the XEmbed icon.
            logf("tray: no session bus (%s)", error->message);
            g_error_free(error);
        }
        makeIndicator(state);
        state.recheck = g_timeout_add_full(G_PRIORITY_DEFAULT, recheckInterval, recheckIndicator,
                                           new std::shared_ptr<LoopState>(keep), releaseState);
    }

    static void makeIndicator(LoopState& state) {
        dropIndicator(state);
        const bool themed = !state.iconDir.empty();
        if (themed) {
            addIconSearchPath(state.iconDir);
        }
        state.indicator.reset(APP_INDICATOR(
            g_object_new(trayIndicatorType(), "id", indicatorId, "category",
                         applicationStatusNick(), "icon-name", themed ? iconName : stockIconName,
                         "icon-theme-path", themed ? state.iconDir.c_str() : nullptr, nullptr)));
        g_object_set_data(G_OBJECT(state.indicator.get()), loopStateKey, &state);
        if (!state.tooltip.empty()) {
            app_indicator_set_title(state.indicator.get(), state.tooltip.c_str());
        }
        app_indicator_set_menu(state.indicator.get(), GTK_MENU(state.menuShell()));
        app_indicator_set_status(state.indicator.get(), APP_INDICATOR_STATUS_ACTIVE);
    }

    // AppIndicator's XEmbed fallback adds the icon directory to GTK's search path itself, but
    // its search for the directory among those already there reads past the end of the list
    // when it is missing (a crash under AddressSanitizer). Added here first, it is found.
    static void addIconSearchPath(const std::string& dir) {
        GtkIconTheme* theme = gtk_icon_theme_get_default();
        gchar** paths = nullptr;
        gint count = 0;
        gtk_icon_theme_get_search_path(theme, &paths, &count);
        bool present = false;
        for (gint i = 0; i < count && !present; ++i) {
            present = dir == paths[i];
        }
        g_strfreev(paths);
        if (!present) {
            gtk_icon_theme_append_search_path(theme, dir.c_str());
        }
    }

    static void dropIndicator(LoopState& state) {
        if (state.indicator) {
            // Passive tells the hosts to drop the item; the release takes the XEmbed icon and
            // the item's objects off the bus.
            app_indicator_set_status(state.indicator.get(), APP_INDICATOR_STATUS_PASSIVE);
            g_object_set_data(G_OBJECT(state.indicator.get()), loopStateKey, nullptr);
            // Disposed outright, not only released: in the start-up race (recheckIndicator)
            // AppIndicator keeps a reference to itself that it never drops, and the item would
            // stay on the bus. Its dispose may safely run again at the last release.
            g_object_run_dispose(G_OBJECT(state.indicator.get()));
            state.indicator.reset();
        }
        state.statusIcon = nullptr;
    }

    static constexpr guint recheckInterval = 500;  // ms
    static constexpr int recheckTicks = 20;

    // AppIndicator asks for the session bus and for the watcher's name at the same time, each
    // answered through a thread of GLib's. When the name's answer comes first it makes its
    // watcher proxy on no connection (a GLib critical): the item's object is on the bus, but the
    // item never asks the watcher to take it, nor falls back, so nothing shows. (Seen in the
    // tests now and then under ThreadSanitizer's timing.) So for a while after showing, an item
    // that a running watcher has not taken on two checks in a row is offered to the watcher
    // here, from the same connection, as AppIndicator would have. Later the watcher may come and
    // go: AppIndicator follows that itself, its connection being there by then.
    static gboolean recheckIndicator(gpointer data) {
        LoopState& state = **static_cast<std::shared_ptr<LoopState>*>(data);
        if (state.gone || ++state.ticks > recheckTicks) {
            state.recheck = 0;
            return G_SOURCE_REMOVE;
        }
        gboolean connected = FALSE;
        g_object_get(state.indicator.get(), "connected", &connected, nullptr);
        if (connected) {
            state.recheck = 0;
            return G_SOURCE_REMOVE;
        }
        const bool stuck = state.statusIcon == nullptr && watcherRuns(state);
        state.stuckTicks = stuck ? state.stuckTicks + 1 : 0;
        if (state.stuckTicks >= 2) {
            logf("tray: the StatusNotifier item did not register; registering it");
            state.stuckTicks = 0;
            registerItem(state);
        }
        return G_SOURCE_CONTINUE;
    }

    static void registerItem(LoopState& state) {
        // AppIndicator's object path for an item, from its id with every other character than
        // letters and digits made '_'.
        std::string path = std::string("/org/ayatana/NotificationItem/") + indicatorId;
        for (auto i = path.size() - std::string_view(indicatorId).size(); i < path.size(); ++i) {
            if (!g_ascii_isalnum(path[i])) {
                path[i] = '_';
            }
        }
        g_dbus_connection_call(state.bus.get(), "org.kde.StatusNotifierWatcher",
                               "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                               "RegisterStatusNotifierItem", g_variant_new("(s)", path.c_str()),
                               nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
    }

    static bool watcherRuns(LoopState& state) {
        if (!state.bus) {
            return false;
        }
        GVariant* reply = g_dbus_connection_call_sync(
            state.bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
            "org.freedesktop.DBus", "NameHasOwner",
            g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"),
            G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
        if (reply == nullptr) {
            return false;
        }
        gboolean owned = FALSE;
        g_variant_get(reply, "(b)", &owned);
        g_variant_unref(reply);
        return owned != FALSE;
    }

    static void releaseState(gpointer data) {
        delete static_cast<std::shared_ptr<LoopState>*>(data);
    }

    static void hide(LoopState& state) {
        if (state.gone) {
            return;
        }
        state.gone = true;
        if (state.recheck != 0) {
            g_source_remove(state.recheck);
            state.recheck = 0;
        }
        dropIndicator(state);
        state.bus.reset();
        if (state.menu) {
            gtk_widget_destroy(state.menu.get());
            state.menu.reset();
        }
        state.items.clear();
    }

    std::shared_ptr<LoopState> state_ = std::make_shared<LoopState>();
    std::mutex mu_;
    std::condition_variable changed_;
    std::deque<std::unique_ptr<GtkTrayItem>> items_;
    std::size_t slots_ = 0;  // items and separators, the index of the next in LoopState::items
    bool quitting_ = false;
    bool running_ = false;
    bool hidden_ = false;
};

}  // namespace

std::unique_ptr<TrayFacility> newTrayFacility() {
    return std::make_unique<LinuxTray>();
}
