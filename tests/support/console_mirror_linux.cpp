// Preloaded into the real agent by the tests (LD_PRELOAD), so they can read what the pairing
// window shows without the agent carrying a hook for them: it stands in front of GTK's
// gtk_text_buffer_set_text, reads the buffer back after each change and mirrors it into the
// file that CORVANE_TEST_CONSOLE_TEXT names. The file goes when the buffer does, that is when
// the window closes. Only the pairing window sets text buffers.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

using SetText = void (*)(GtkTextBuffer*, const gchar*, gint);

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
