// The dialogs seam for tests: Yes/No questions are answered from a script, one queued answer a
// question, and a question with no answer queued waits for one, as a person would keep the box
// open, or until it is closed (a closed question takes no answer from the queue). Error and notice
// boxes return at once, unless the test holds them open until it closes them, as a person who has
// not yet clicked OK would. Journal: "ask <title>", "error box <title>: <text>", "info box <title>:
// <text>", "closed <title>".
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <stop_token>
#include <string>

#include "dialogs.h"
#include "journal.h"
#include "sync.h"

// Threads: askYesNo, showError and showInfo on any thread, the rest on the test's; mu_ guards
// answers_, boxesHeld_, open_ and lastQuestion_.
class FakeDialogs final : public Dialogs {
public:
    explicit FakeDialogs(Journal& journal) : journal_(journal) {}

    using Dialogs::askYesNo;
    bool askYesNo(std::string_view title, std::string_view text, std::stop_token close) override {
        journal_.add("ask " + std::string(title));
        std::unique_lock lock(mu_);
        lastQuestion_ = text;
        ++open_;
        const bool answered =
            waitUnlessStopped(answered_, lock, close, [&] { return !answers_.empty(); });
        --open_;
        if (!answered) {
            lock.unlock();
            journal_.add("closed " + std::string(title));
            return false;
        }
        const bool yes = answers_.front();
        answers_.pop_front();
        return yes;
    }

    // The text of the last question asked.
    std::string lastQuestion() {
        std::lock_guard lock(mu_);
        return lastQuestion_;
    }

    // Questions asked and neither answered nor closed yet.
    int openQuestions() {
        std::lock_guard lock(mu_);
        return open_;
    }
    void showError(std::string_view title, std::string_view text) override {
        journal_.add("error box " + std::string(title) + ": " + std::string(text));
        waitWhileHeld();
    }
    void showInfo(std::string_view title, std::string_view text) override {
        journal_.add("info box " + std::string(title) + ": " + std::string(text));
        waitWhileHeld();
    }

    // Error and notice boxes shown from now on stay open until closeBoxes().
    void holdBoxes() {
        std::lock_guard lock(mu_);
        boxesHeld_ = true;
    }
    void closeBoxes() {
        std::lock_guard lock(mu_);
        boxesHeld_ = false;
        answered_.notify_all();
    }

    // The answer to the oldest question not yet answered, or to the next one asked.
    void answer(bool yes) {
        std::lock_guard lock(mu_);
        answers_.push_back(yes);
        answered_.notify_all();
    }

private:
    void waitWhileHeld() {
        std::unique_lock lock(mu_);
        answered_.wait(lock, [&] { return !boxesHeld_; });
    }

    Journal& journal_;
    std::mutex mu_;
    std::string lastQuestion_;
    std::condition_variable answered_;
    std::deque<bool> answers_;
    bool boxesHeld_ = false;
    int open_ = 0;
};
