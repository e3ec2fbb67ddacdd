#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <utility>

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
    // Main loop only, for a question: whether its first 750 ms are over, and the X server's
    // time (in ms) from which its keys count.
    bool settled = false;
    guint32 keysFrom = 0;
};

// A question ignores keys and clicks for this long after it shows: a key or click meant for
// the window below must not answer it.
constexpr std::chrono::milliseconds settleTime{750};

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

const Answer& answerOf(gpointer data) {
    return **static_cast<std::shared_ptr<Answer>*>(data);
}

// The X server's time now, in ms; GDK_CURRENT_TIME away from X.
guint32 serverTime(GtkWidget* widget) {
    GdkWindow* window = gtk_widget_get_window(widget);
    return window != nullptr && GDK_IS_X11_WINDOW(window) ? gdk_x11_get_server_time(window)
                                                          : GDK_CURRENT_TIME;
}

// Raises a shown window and gives it the focus. With the server's time now: X ignores a focus
// change stamped before the last one, and the time GTK would use is that of the last event this
// process saw, which may be long past.
void presentNow(GtkWidget* window) {
    gtk_window_present_with_time(GTK_WINDOW(window), serverTime(window));
}

// A key counts once the question has settled, and only if it was pressed after that: one typed
// earlier may still be on its way when the buttons come alive. The X server stamps its events;
// the signed difference copes with its clock wrapping.
bool keyCounts(const Answer& answer, const GdkEventKey* event) {
    return answer.settled && static_cast<gint32>(event->time - answer.keysFrom) >= 0;
}

// Letters answer only with Alt: the buttons have no mnemonics, which a GTK dialog would take
// without Alt. Every other key goes to the dialog as usual once it counts (Enter and Space to
// the focused button, No at first; Escape closes as No).
gboolean onQuestionKey(GtkWidget* dialog, GdkEventKey* event, gpointer data) {
    if (!keyCounts(answerOf(data), event)) {
        return TRUE;
    }
    if (event->type == GDK_KEY_PRESS && (event->state & GDK_MOD1_MASK) != 0) {
        switch (gdk_keyval_to_lower(event->keyval)) {
            case GDK_KEY_y:
                gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_YES);
                return TRUE;
            case GDK_KEY_n:
                gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_NO);
                return TRUE;
            default:
                break;
        }
    }
    return FALSE;
}

// The close box counts as No, but not before the question has settled.
gboolean onQuestionDelete(GtkWidget*, GdkEvent*, gpointer data) {
    return answerOf(data).settled ? FALSE : TRUE;
}

// Once settled: the buttons come alive, with No the default and focused, so Enter means No.
gboolean settleQuestion(gpointer data) {
    Answer& answer = **static_cast<std::shared_ptr<Answer>*>(data);
    if (answer.dialog == nullptr) {
        return G_SOURCE_REMOVE;  // answered by its asker meanwhile
    }
    GtkDialog* dialog = GTK_DIALOG(answer.dialog);
    for (const int response : {GTK_RESPONSE_YES, GTK_RESPONSE_NO}) {
        gtk_dialog_set_response_sensitive(dialog, response, TRUE);
    }
    gtk_dialog_set_default_response(dialog, GTK_RESPONSE_NO);
    if (GtkWidget* no = gtk_dialog_get_widget_for_response(dialog, GTK_RESPONSE_NO)) {
        gtk_widget_grab_focus(no);
    }
    answer.keysFrom = serverTime(answer.dialog);
    answer.settled = true;
    return G_SOURCE_REMOVE;
}

void connectAnswer(GtkWidget* dialog, const char* signal, GCallback callback,
                   const std::shared_ptr<Answer>& answer) {
    // Each signal holds its own reference to the answer, dropped with the dialog.
    g_signal_connect_data(dialog, signal, callback, new std::shared_ptr<Answer>(answer),
                          releaseAnswer, GConnectFlags{});
}

// Turns a message dialog into the question: plain "Yes" and "No" buttons, dead until settled,
// and the window brought to the front above the others.
void makeQuestion(GtkWidget* dialog, const std::shared_ptr<Answer>& answer) {
    for (const auto& [label, response] :
         {std::pair{"Yes", GTK_RESPONSE_YES}, std::pair{"No", GTK_RESPONSE_NO}}) {
        GtkWidget* button = gtk_dialog_add_button(GTK_DIALOG(dialog), label, response);
        gtk_button_set_use_underline(GTK_BUTTON(button), FALSE);
        gtk_widget_set_sensitive(button, FALSE);
    }
    connectAnswer(dialog, "key-press-event", G_CALLBACK(onQuestionKey), answer);
    connectAnswer(dialog, "key-release-event", G_CALLBACK(onQuestionKey), answer);
    connectAnswer(dialog, "delete-event", G_CALLBACK(onQuestionDelete), answer);
    g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(settleTime.count()), settleQuestion,
                       new std::shared_ptr<Answer>(answer),
                       [](gpointer data) { delete static_cast<std::shared_ptr<Answer>*>(data); });
}

// Shows a dialog on the main loop and waits for its answer; GTK_RESPONSE_NONE without a
// display, and `closedResponse` once `close` is requested. GTK_BUTTONS_NONE makes the question.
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
        const bool question = buttons == GTK_BUTTONS_NONE;
        if (question) {
            makeQuestion(dialog, answer);
        } else {
            gtk_dialog_set_default_response(GTK_DIALOG(dialog), defaultResponse);
        }
        connectAnswer(dialog, "response", G_CALLBACK(onResponse), answer);
        answer->dialog = dialog;
        gtk_widget_show_all(dialog);
        presentNow(dialog);
        // The default button also takes the keyboard focus, so Enter means it; the question's
        // buttons take it once they come alive.
        if (GtkWidget* button =
                gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), defaultResponse);
            button != nullptr && !question) {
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
        return runDialog(GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, GTK_RESPONSE_NO, title, text,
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

// Linux asks for permissions in no box a consent question could be taken for.
const std::string_view notASystemPrompt;

Dialogs& systemDialogs() {
    static GtkDialogs dialogs;
    return dialogs;
}
