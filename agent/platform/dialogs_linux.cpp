#include <gtk/gtk.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "dialogs.h"
#include "ui_linux.h"

namespace {

// One dialog's answer, handed from the main loop to the thread that asked. Shared with the
// main loop's tasks, which may run after the asker has returned.
struct Answer {
    std::mutex mu;
    std::condition_variable ready;
    bool given = false;  // guarded by mu
    int response = GTK_RESPONSE_NONE;
    // Main loop only: the dialog while it is open, then null.
    GtkWidget* dialog = nullptr;
};

void onResponse(GtkDialog* dialog, int response, gpointer data) {
    // A copy: destroying the dialog drops the signal's own.
    const std::shared_ptr<Answer> answer = *static_cast<std::shared_ptr<Answer>*>(data);
    answer->dialog = nullptr;
    gtk_widget_destroy(GTK_WIDGET(dialog));
    std::lock_guard lock(answer->mu);
    answer->response = response;
    answer->given = true;
    answer->ready.notify_all();
}

void releaseAnswer(gpointer data, GClosure*) {
    delete static_cast<std::shared_ptr<Answer>*>(data);
}

// Shows a dialog on the main loop and waits for its answer; GTK_RESPONSE_NONE without a
// display, and `closedResponse` once `close` is requested.
int runDialog(GtkMessageType type, GtkButtonsType buttons, int defaultResponse,
              std::string_view title, std::string_view text, std::stop_token close = {},
              int closedResponse = GTK_RESPONSE_NONE) {
    if (!uiAvailable() || close.stop_requested()) {
        return closedResponse;
    }
    auto answer = std::make_shared<Answer>();
    uiPost([answer, type, buttons, defaultResponse, title = std::string(title),
            text = std::string(text)] {
        // Not modal: a modal dialog takes the input of the others, and the tray's questions
        // may be open beside a consent question.
        GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_DESTROY_WITH_PARENT, type,
                                                   buttons, "%s", text.c_str());
        gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
        gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
        gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
        gtk_dialog_set_default_response(GTK_DIALOG(dialog), defaultResponse);
        // The signal holds its own reference to the answer, dropped with the dialog.
        g_signal_connect_data(dialog, "response", G_CALLBACK(onResponse),
                              new std::shared_ptr<Answer>(answer), releaseAnswer, GConnectFlags{});
        answer->dialog = dialog;
        gtk_widget_show_all(dialog);
        // The default button also takes the keyboard focus, so Enter means No.
        if (GtkWidget* button =
                gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), defaultResponse)) {
            gtk_widget_grab_focus(button);
        }
    });
    // Posted after the task that shows the dialog, so it finds the dialog shown or answered.
    const std::stop_callback closing(close, [answer, closedResponse] {
        uiPost([answer, closedResponse] {
            if (answer->dialog != nullptr) {
                gtk_dialog_response(GTK_DIALOG(answer->dialog), closedResponse);
            }
        });
    });
    std::unique_lock lock(answer->mu);
    answer->ready.wait(lock, [&] { return answer->given; });
    // A click that came as the question was being closed counts for nothing either.
    return close.stop_requested() ? closedResponse : answer->response;
}

// Threads: any; the dialogs themselves live on the main loop.
class GtkDialogs final : public Dialogs {
public:
    using Dialogs::askYesNo;
    bool askYesNo(std::string_view title, std::string_view text, std::stop_token close) override {
        return runDialog(GTK_MESSAGE_OTHER, GTK_BUTTONS_YES_NO, GTK_RESPONSE_NO, title, text,
                         std::move(close), GTK_RESPONSE_NO) == GTK_RESPONSE_YES;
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
