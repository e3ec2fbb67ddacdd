// The session window for tests: records "window show <text>" and "window hide" in a journal, and
// lets the test click its End session as the person at the PC would.
#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "journal.h"
#include "session_window.h"

// Threads: show and hide from any thread (the session thread), clickEnd from the test's; mu_
// guards onEnd_ and shown_.
class FakeSessionWindow final : public SessionWindow {
public:
    explicit FakeSessionWindow(Journal& journal) : journal_(journal) {}
    ~FakeSessionWindow() override { journal_.add("window gone"); }

    void show(std::string_view text, std::function<void()> onEnd) override {
        {
            std::lock_guard lock(mu_);
            onEnd_ = std::move(onEnd);
            shown_ = true;
        }
        journal_.add("window show " + std::string(text));
    }
    void hide() override {
        {
            std::lock_guard lock(mu_);
            shown_ = false;
        }
        journal_.add("window hide");
    }

    // A click on End session: false when no window is shown to click on.
    bool clickEnd() {
        std::lock_guard lock(mu_);
        if (!shown_ || !onEnd_) {
            return false;
        }
        onEnd_();
        return true;
    }

private:
    Journal& journal_;
    std::mutex mu_;
    std::function<void()> onEnd_;
    bool shown_ = false;
};
