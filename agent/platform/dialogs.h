// Boxes for the local user: the consent question before every viewer, the error when a session
// cannot start, and the tray's questions and notices. Windows shows its own question dialog and
// message boxes; Linux shows GTK dialogs through the main loop, or, without a display, nothing
// (the question then counts as answered No).
#pragma once

#include <stop_token>
#include <string_view>

// Threads: any thread; each call blocks its caller, and only its caller, until the user
// answers or, for a question, until it is closed. Several boxes may be open at once.
class Dialogs {
public:
    virtual ~Dialogs() = default;
    // A Yes/No question with No as the default button; true only for Yes. Only a deliberate
    // answer counts: the box comes to the front and stays on top, it takes no key or click for
    // its first 750 ms (nor one sent before then), and a letter answers only with Alt (Alt+Y,
    // Alt+N), so that typing meant for another window cannot let a viewer in. Once `close` is
    // requested (from any thread, before the box shows or while it is open) the box goes and
    // the question counts as No: the one who asked no longer wants the answer.
    virtual bool askYesNo(std::string_view title, std::string_view text, std::stop_token close) = 0;
    // A question nobody closes but the user.
    bool askYesNo(std::string_view title, std::string_view text) {
        return askYesNo(title, text, std::stop_token());
    }
    // An error with a single OK button.
    virtual void showError(std::string_view title, std::string_view text) = 0;
    // A notice with a single OK button.
    virtual void showInfo(std::string_view title, std::string_view text) = 0;
};

Dialogs& systemDialogs();

// Where the system asks for permissions in boxes a consent question could be taken for, the
// sentence that tells the two apart; empty where it has none.
extern const std::string_view notASystemPrompt;
