// The session window on Linux: an undecorated GTK window above the others, in the primary
// monitor's bottom-right corner, away from the
// top edge where windows keep their title bars and menus. It asks the window manager for no focus
// (accept-focus and focus-on-map off, a notification's type), so a click on its button leaves the
// focus where it was.
#include <gtk/gtk.h>

#include <memory>
#include <mutex>
#include <string>

#include "session_window.h"
#include "ui_linux.h"

namespace {

// Clear of the screen's very corner, which a maximised window's controls or a hot corner use.
constexpr int margin = 16;

// What the loop holds of the window. The GTK objects are the loop thread's alone; onEnd is
// guarded by mu, since the facility's destructor clears it from another thread.
struct LoopState {
    GtkWidget* window = nullptr;
    GtkWidget* label = nullptr;
    std::mutex mu;
    std::function<void()> onEnd;
    bool gone = false;  // the facility has been destroyed: nothing shows any more
};

void endClicked(GtkButton*, gpointer data) {
    auto* state = static_cast<LoopState*>(data);
    std::lock_guard lock(state->mu);
    if (state->onEnd) {
        state->onEnd();
    }
}

// The work area of the primary monitor, or of the first one where none is primary (a bare X
// server).
GdkRectangle workArea(GdkDisplay* display) {
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (monitor == nullptr) {
        monitor = gdk_display_get_monitor(display, 0);
    }
    GdkRectangle area{0, 0, 0, 0};
    if (monitor != nullptr) {
        gdk_monitor_get_workarea(monitor, &area);
    }
    return area;
}

// Loop thread.
void build(LoopState& state) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), std::string(sessionWindowTitle).c_str());
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
    gtk_window_set_keep_above(GTK_WINDOW(window), TRUE);
    gtk_window_set_accept_focus(GTK_WINDOW(window), FALSE);
    gtk_window_set_focus_on_map(GTK_WINDOW(window), FALSE);
    gtk_window_set_type_hint(GTK_WINDOW(window), GDK_WINDOW_TYPE_HINT_NOTIFICATION);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), TRUE);
    gtk_window_set_skip_pager_hint(GTK_WINDOW(window), TRUE);
    // Closing it would hide the sign while the session goes on: only the session ends it.
    g_signal_connect(window, "delete-event", G_CALLBACK(gtk_true), nullptr);

    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    gtk_container_set_border_width(GTK_CONTAINER(box), 6);
    state.label = gtk_label_new("");
    GtkWidget* button = gtk_button_new_with_label("End session");
    gtk_widget_set_can_focus(button, FALSE);
    g_signal_connect(button, "clicked", G_CALLBACK(endClicked), &state);
    gtk_box_pack_start(GTK_BOX(box), state.label, FALSE, FALSE, 0);
    gtk_box_pack_end(GTK_BOX(box), button, FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(window), box);
    // Shown inside the hidden window, so that they ask for their size before it maps.
    gtk_widget_show_all(box);

    state.window = window;
}

// Loop thread: puts the window in the bottom-right corner at the size its text gives it. The
// position is worked out here rather than left to a gravity, which only a window manager
// applies.
void place(LoopState& state) {
    GtkRequisition size{0, 0};
    // The window's own request is its default size until it is shown; its content's is not.
    gtk_widget_get_preferred_size(gtk_bin_get_child(GTK_BIN(state.window)), nullptr, &size);
    const GdkRectangle area = workArea(gtk_widget_get_display(state.window));
    gtk_window_move(GTK_WINDOW(state.window), area.x + area.width - margin - size.width,
                    area.y + area.height - margin - size.height);
}

// Threads: show, hide and the destructor on any thread; they post to the loop, which alone
// touches the GTK objects of the shared state. Its mu guards onEnd and gone.
class GtkSessionWindow final : public SessionWindow {
public:
    ~GtkSessionWindow() override {
        {
            std::lock_guard lock(state_->mu);
            state_->onEnd = nullptr;
            state_->gone = true;
        }
        hide();
    }

    void show(std::string_view text, std::function<void()> onEnd) override {
        if (!uiAvailable()) {
            return;
        }
        {
            std::lock_guard lock(state_->mu);
            if (state_->gone) {
                return;
            }
            state_->onEnd = std::move(onEnd);
        }
        uiPost([state = state_, text = std::string(text)] {
            {
                std::lock_guard lock(state->mu);
                if (state->gone) {
                    return;
                }
            }
            if (state->window == nullptr) {
                build(*state);
            }
            gtk_label_set_text(GTK_LABEL(state->label), text.c_str());
            place(*state);
            gtk_widget_show_all(state->window);
        });
    }

    void hide() override {
        if (!uiAvailable()) {
            return;
        }
        uiPost([state = state_] {
            if (state->window != nullptr) {
                gtk_widget_destroy(state->window);
                state->window = nullptr;
                state->label = nullptr;
            }
        });
    }

private:
    std::shared_ptr<LoopState> state_ = std::make_shared<LoopState>();
};

}  // namespace

std::unique_ptr<SessionWindow> newSessionWindow() {
    return std::make_unique<GtkSessionWindow>();
}
