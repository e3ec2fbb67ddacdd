// The pairing console on Linux: a console-like GTK window when there is a display, else the
// controlling terminal (the agent's ending signals already end it with status 0 there).
#include <fcntl.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include "console.h"
#include "ending.h"
#include "posix.h"
#include "ui_linux.h"

namespace {

// Threads: open(), write() and close() on the wizard and spinner threads; the widgets are
// touched only on the main loop. `mu_` guards every member below it.
class WindowConsole final : public Console {
public:
    void open() override {
        {
            std::lock_guard lock(mu_);
            screen_.clear();
            destroyed_ = false;
        }
        uiPost([this] { createWindow(); });
    }

    void write(std::string_view text) override {
        std::lock_guard lock(mu_);
        screen_.write(text);
        if (!redrawPending_) {
            redrawPending_ = true;
            uiPost([this] { redraw(); });
        }
    }

    void close() override {
        uiPost([this] { destroyWindow(); });
        // Tasks queued on the loop refer to this object; the loop runs them in order, so once
        // the window is gone none is left.
        std::unique_lock lock(mu_);
        closed_.wait(lock, [this] { return destroyed_; });
    }

private:
    // Main loop only.
    void createWindow() {
        GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(window), "Corvane Remote");
        gtk_window_set_default_size(GTK_WINDOW(window), 720, 420);
        // Closing the window quits the agent, as closing a console does.
        g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) {
                             endProcess();
                             return FALSE;
                         }),
                         nullptr);

        GtkWidget* view = gtk_text_view_new();
        gtk_text_view_set_editable(GTK_TEXT_VIEW(view), FALSE);
        gtk_text_view_set_cursor_visible(GTK_TEXT_VIEW(view), FALSE);
        gtk_text_view_set_monospace(GTK_TEXT_VIEW(view), TRUE);
        gtk_text_view_set_left_margin(GTK_TEXT_VIEW(view), 6);
        gtk_text_view_set_top_margin(GTK_TEXT_VIEW(view), 6);

        GtkCssProvider* css = gtk_css_provider_new();
        gtk_css_provider_load_from_data(
            css, "textview text { background-color: #0c0c0c; color: #cccccc; }", -1, nullptr);
        gtk_style_context_add_provider(gtk_widget_get_style_context(view), GTK_STYLE_PROVIDER(css),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        g_object_unref(css);

        GtkWidget* scroller = gtk_scrolled_window_new(nullptr, nullptr);
        gtk_container_add(GTK_CONTAINER(scroller), view);
        gtk_container_add(GTK_CONTAINER(window), scroller);
        gtk_widget_show_all(window);

        std::lock_guard lock(mu_);
        window_ = window;
        buffer_ = gtk_text_view_get_buffer(GTK_TEXT_VIEW(view));
        showLocked();
    }

    void redraw() {
        std::lock_guard lock(mu_);
        redrawPending_ = false;
        showLocked();
    }

    void showLocked() {
        if (buffer_ == nullptr) {
            return;
        }
        const std::string text = screen_.text();
        gtk_text_buffer_set_text(buffer_, text.data(), static_cast<gint>(text.size()));
    }

    void destroyWindow() {
        std::lock_guard lock(mu_);
        if (window_ != nullptr) {
            gtk_widget_destroy(window_);
        }
        window_ = nullptr;
        buffer_ = nullptr;
        destroyed_ = true;
        closed_.notify_all();
    }

    std::mutex mu_;
    std::condition_variable closed_;
    ScreenText screen_;
    bool redrawPending_ = false;
    bool destroyed_ = false;
    GtkWidget* window_ = nullptr;
    GtkTextBuffer* buffer_ = nullptr;
};

// Threads: the wizard and its spinner write; each write is one write(2) call, so a frame is
// never split by another thread's text.
class TerminalConsole final : public Console {
public:
    void open() override {
        // The controlling terminal, not the standard output: the log may be going there.
        tty_ = UniqueFd(::open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC));
    }
    void write(std::string_view text) override {
        // Without a terminal the text goes where the standard output leads.
        (void)writeAll(tty_ ? tty_.get() : STDOUT_FILENO, text);
    }
    void close() override { tty_.reset(); }

private:
    UniqueFd tty_;
};

}  // namespace

std::unique_ptr<Console> newConsole() {
    if (uiAvailable()) {
        return std::make_unique<WindowConsole>();
    }
    return std::make_unique<TerminalConsole>();
}
