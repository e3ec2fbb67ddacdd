// The console seam for tests: a transcript of everything written, with "<open>" and "<close>"
// where the console was opened and released. A console has no failure to script: writes that
// fail are ignored.
#pragma once

#include <mutex>
#include <string>

#include "wizard.h"

// Threads: any; mu_ guards text_.
class FakeConsole final : public Console {
public:
    void open() override { add("<open>"); }
    void write(std::string_view text) override { add(std::string(text)); }
    void close() override { add("<close>"); }

    std::string transcript() const {
        std::lock_guard lock(mu_);
        return text_;
    }

private:
    void add(const std::string& text) {
        std::lock_guard lock(mu_);
        text_ += text;
    }
    mutable std::mutex mu_;
    std::string text_;
};
