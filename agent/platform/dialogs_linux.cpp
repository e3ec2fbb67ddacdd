#include <gtk/gtk.h>

#include <condition_variable>
#include <mutex>
#include <string>

#include "dialogs.h"
#include "ui_linux.h"

namespace {

// One dialog's answer, handed from the main loop to the thread that asked.
struct Answer {
    std::mutex mu;
    std::condition_variable ready;
    bool given = false;  // guarded by mu
    int response = GTK_RESPONSE_NONE;
};

void onResponse(GtkDialog* dialog, int response, gpointer data) {
    auto* answer = static_cast<Answer*>(data);
    gtk_widget_destroy(GTK_WIDGET(dialog));
    std::lock_guard lock(answer->mu);
    answer->response = response;
    answer->given = true;
    answer->ready.notify_all();
}

// Shows a dialog on the main loop and waits for its answer; GTK_RESPONSE_NONE without a
// display.
int runDialog(GtkMessageType type, GtkButtonsType buttons, int defaultResponse,
              std::string_view title, std::string_view text) {
    if (!uiAvailable()) {
        return GTK_RESPONSE_NONE;
    }
    Answer answer;
    uiPost([&, title = std::string(title), text = std::string(text)] {
        // Not modal: a modal dialog takes the input of the others, and several questions may be
        // open at once, each answered by itself.
        GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_DESTROY_WITH_PARENT, type,
                                                   buttons, "%s", text.c_str());
        gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
        gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
        gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
        gtk_dialog_set_default_response(GTK_DIALOG(dialog), defaultResponse);
        g_signal_connect(dialog, "response", G_CALLBACK(onResponse), &answer);
        gtk_widget_show_all(dialog);
        // The default button also takes the keyboard focus, so Enter means No.
        if (GtkWidget* button =
                gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), defaultResponse)) {
            gtk_widget_grab_focus(button);
        }
    });
    std::unique_lock lock(answer.mu);
    answer.ready.wait(lock, [&] { return answer.given; });
    return answer.response;
}

// Threads: any; the dialogs themselves live on the main loop.
class GtkDialogs final : public Dialogs {
public:
    bool askYesNo(std::string_view title, std::string_view text) override {
        return runDialog(GTK_MESSAGE_OTHER, GTK_BUTTONS_YES_NO, GTK_RESPONSE_NO, title, text) ==
               GTK_RESPONSE_YES;
    }
    void showError(std::string_view title, std::string_view text) override {
        runDialog(GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, GTK_RESPONSE_OK, title, text);
    }
    void showInfo(std::string_view title, std::string_view text) override {
        runDialog(GTK_MESSAGE_INFO, GTK_BUTTONS_OK, GTK_RESPONSE_OK, title, text);
    }
};

}  // namespace

Dialogs& systemDialogs() {
    static GtkDialogs dialogs;
    return dialogs;
}
