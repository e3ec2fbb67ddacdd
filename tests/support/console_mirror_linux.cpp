// Preloaded into the real agent by the tests (LD_PRELOAD), so they can read what the pairing
// window shows without the agent carrying a hook for them: it stands in front of GTK's
// gtk_text_buffer_set_text, reads the buffer back after each change and mirrors it into the
// file that CORVANE_TEST_CONSOLE_TEXT names. The file goes when the buffer does, that is when
// the window closes. Only the pairing window sets text buffers.
//
// It also stands in front of gtk_message_dialog_new, so that the tests can read the boxes the
// agent shows: each box's kind and text are appended as one line ("yes-no: ...", "info: ...")
// to the file that CORVANE_TEST_DIALOG_TEXT names.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtk/gtk.h>
#include <stdarg.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

using SetText = void (*)(GtkTextBuffer*, const gchar*, gint);
using NewMessageDialog = GtkWidget* (*)(GtkWindow*, GtkDialogFlags, GtkMessageType, GtkButtonsType,
                                        const gchar*, ...);

const char* mirrorPath() {
    static const char* path = std::getenv("CORVANE_TEST_CONSOLE_TEXT");
    return path;
}

// Replaced whole, so a reader never sees half a screen.
void writeMirror(const char* path, const std::string& text) {
    const std::string temp = std::string(path) + ".tmp";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        return;
    }
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (done == text.size()) {
        ::rename(temp.c_str(), path);
    }
}

void forgetMirror(gpointer, GObject*) {
    if (const char* path = mirrorPath()) {
        ::unlink(path);
    }
}

const char* kindOf(GtkMessageType type, GtkButtonsType buttons) {
    // The agent's Yes/No question adds its own buttons.
    if (buttons == GTK_BUTTONS_YES_NO ||
        (buttons == GTK_BUTTONS_NONE && type == GTK_MESSAGE_QUESTION)) {
        return "yes-no";
    }
    switch (type) {
        case GTK_MESSAGE_INFO:
            return "info";
        case GTK_MESSAGE_WARNING:
            return "warning";
        case GTK_MESSAGE_QUESTION:
            return "question";
        case GTK_MESSAGE_ERROR:
            return "error";
        default:
            return "other";
    }
}

}  // namespace

// Main loop only, as every GTK call of the agent.
extern "C" void gtk_text_buffer_set_text(GtkTextBuffer* buffer, const gchar* text, gint length) {
    static const auto real =
        reinterpret_cast<SetText>(dlsym(RTLD_NEXT, "gtk_text_buffer_set_text"));
    real(buffer, text, length);
    const char* path = mirrorPath();
    if (path == nullptr) {
        return;
    }
    if (g_object_get_data(G_OBJECT(buffer), "corvane-mirrored") == nullptr) {
        g_object_set_data(G_OBJECT(buffer), "corvane-mirrored", GINT_TO_POINTER(1));
        g_object_weak_ref(G_OBJECT(buffer), forgetMirror, nullptr);
    }
    GtkTextIter start;
    GtkTextIter end;
    gtk_text_buffer_get_bounds(buffer, &start, &end);
    gchar* shown = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
    writeMirror(path, shown);
    g_free(shown);
}

// Main loop only, as every GTK call of the agent.
extern "C" GtkWidget* gtk_message_dialog_new(GtkWindow* parent, GtkDialogFlags flags,
                                             GtkMessageType type, GtkButtonsType buttons,
                                             const gchar* format, ...) {
    static const auto real =
        reinterpret_cast<NewMessageDialog>(dlsym(RTLD_NEXT, "gtk_message_dialog_new"));
    gchar* text = nullptr;
    if (format != nullptr) {
        va_list args;
        va_start(args, format);
        text = g_strdup_vprintf(format, args);
        va_end(args);
    }
    GtkWidget* dialog = real(parent, flags, type, buttons, text ? "%s" : nullptr, text);
    if (const char* path = std::getenv("CORVANE_TEST_DIALOG_TEXT"); path && text) {
        const std::string line = std::string(kindOf(type, buttons)) + ": " + text + "\n";
        const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd >= 0) {
            (void)!::write(fd, line.data(), line.size());
            ::close(fd);
        }
    }
    g_free(text);
    return dialog;
}
