// What only SendInput does: the target window is really the foreground one, and wheel amounts
// pass as they are, not in notches. The rest of the injector's behaviour is the contract both
// OSes keep (tests/contract/inject_contract.cpp).
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "inject_contract.h"

namespace {

using SendInputInjection = InjectionTest;

}  // namespace

TEST_F(SendInputInjection, TheTargetHasTheForegroundAndTheFocus) {
    // Key records go to the focused window of the foreground thread.
    const HWND target = FindWindowW(L"CorvaneInjectTarget", nullptr);
    ASSERT_NE(target, nullptr);
    EXPECT_EQ(GetForegroundWindow(), target);
    EXPECT_EQ(GetFocus(), target);
    RECT rect{};
    GetWindowRect(target, &rect);
    EXPECT_EQ(rect.right - rect.left, 1280);
    EXPECT_EQ(rect.bottom - rect.top, 720);
}

TEST_F(SendInputInjection, WheelAmountsPassAsTheyAre) {
    send(R"({"type":"wheel","deltaY":100})");
    send(R"({"type":"wheel","deltaY":-240})");
    send(R"({"type":"wheel","deltaX":120})");    // horizontal: a wheel record of 0
    send(R"({"type":"keydown","code":"F12"})");  // in the same input queue, so it comes last
    send(R"({"type":"keyup","code":"F12"})");
    EXPECT_EQ(withoutMoves(readUntilLine(keyLine("F12", true))),
              (std::vector<std::string>{"wheel -100", "wheel 240", "wheel 0", keyLine("F12", false),
                                        keyLine("F12", true)}));
}
