// The input injector's contract, which the XTEST and the SendInput injectors both keep: input
// from the viewer lands on the same fraction of the screen, presses the same buttons and keys,
// and is let go of at the end of the session. Each OS's fixture file supplies the target the
// suite watches.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "inject.h"
#include "input.h"

// A 1280 x 720 screen with a window over all of it that has the keyboard focus and records, one
// line an event, what reaches it: "move X Y" for the pointer, "left-down X Y" ... "right-up X Y"
// for the three buttons where they were pressed, the OS's own lines for keys (see keyLine) and
// for anything else.
class InjectionTarget {
public:
    virtual ~InjectionTarget() = default;

    // The recorded lines up to and including the first one for which `last` holds; the test
    // fails when none has come within 10 s.
    virtual std::vector<std::string> readUntil(
        const std::function<bool(const std::string&)>& last) = 0;
    // Where the OS has the pointer now.
    virtual std::pair<int, int> pointer() = 0;
    // The line the window records when `key` of the table goes down or up, on a US layout.
    virtual std::string keyLine(const PhysicalKey& key, bool up) const = 0;
    // Checks, as the OS itself answers, that the left Shift, the right Control and the left
    // button are held down, or, with `held` false, that no key or button is.
    virtual void expectHeld(bool held) = 0;
};

// This OS's target. On Linux it runs on a private X display, which DISPLAY names while it lives.
std::unique_ptr<InjectionTarget> newInjectionTarget();

// A target and the viewer's input into it through this OS's injector.
class InjectionTest : public ::testing::Test {
protected:
    InjectionTest() : target_(newInjectionTarget()) {}

    void SetUp() override {
        Result<std::unique_ptr<InputInjector>> injector = newInputInjector();
        ASSERT_TRUE(injector) << injector.error().message();
        input_ = std::make_unique<RemoteInput>(std::move(*injector));
    }

    void send(const std::string& json) { input_->handleInputMessage(json); }

    std::vector<std::string> readUntilLine(const std::string& line) {
        return target_->readUntil([&](const std::string& l) { return l == line; });
    }

    // The line of the table's key `code`.
    std::string keyLine(std::string_view code, bool up) const {
        if (const PhysicalKey* key = keyForCode(code)) {
            return target_->keyLine(*key, up);
        }
        ADD_FAILURE() << code << " is not in the key table";
        return {};
    }

    std::unique_ptr<InjectionTarget> target_;
    std::unique_ptr<RemoteInput> input_;
};

// `lines` without the pointer's moves, which one OS coalesces and the other does not.
std::vector<std::string> withoutMoves(std::vector<std::string> lines);
