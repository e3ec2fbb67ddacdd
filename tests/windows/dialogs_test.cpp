// The message boxes, found by title and answered as the user would.
#include "dialogs.h"

#include <gtest/gtest.h>

#include <future>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "support.h"

namespace {

using namespace std::chrono_literals;

// Once it shows: before that its buttons and default may not be set up yet.
HWND waitForBox(const wchar_t* title) {
    HWND box = nullptr;
    eventually(
        [&] { return (box = FindWindowW(nullptr, title)) != nullptr && IsWindowVisible(box); });
    return box;
}

// Answers a box the test left open, so that a failed check cannot leave the future's
// destructor waiting for it forever. Declared after the future, so it acts first.
struct AnswerLeftovers {
    const wchar_t* title;
    ~AnswerLeftovers() {
        if (HWND box = FindWindowW(nullptr, title)) {
            PostMessageW(box, WM_COMMAND, GetDlgItem(box, IDNO) ? IDNO : IDOK, 0);
        }
    }
};

// The icon a message box shows: the one static control of its children that draws an icon.
HICON boxIcon(HWND box) {
    for (HWND child = FindWindowExW(box, nullptr, L"Static", nullptr); child != nullptr;
         child = FindWindowExW(box, child, L"Static", nullptr)) {
        if ((GetWindowLongW(child, GWL_STYLE) & SS_TYPEMASK) == SS_ICON) {
            return reinterpret_cast<HICON>(SendMessageW(child, STM_GETICON, 0, 0));
        }
    }
    return nullptr;
}

// What the person at the PC does to a question: keys held together (a chord), or a click on one
// of its buttons. Sent to the foreground window, as the hardware's would be.
struct Press {
    const char* name;
    std::vector<WORD> keys;
    int click = 0;  // a control id, when it is a click
};

void send(HWND box, const Press& press) {
    std::vector<INPUT> inputs;
    const auto add = [&](DWORD type, WORD key, DWORD flags) {
        INPUT in{};
        in.type = type;
        if (type == INPUT_KEYBOARD) {
            in.ki.wVk = key;
            in.ki.wScan = static_cast<WORD>(MapVirtualKeyW(key, MAPVK_VK_TO_VSC));
            in.ki.dwFlags = flags;
        } else {
            in.mi.dwFlags = flags;
        }
        inputs.push_back(in);
    };
    if (press.click != 0) {
        RECT rect{};
        GetWindowRect(GetDlgItem(box, press.click), &rect);
        SetCursorPos((rect.left + rect.right) / 2, (rect.top + rect.bottom) / 2);
        add(INPUT_MOUSE, 0, MOUSEEVENTF_LEFTDOWN);
        add(INPUT_MOUSE, 0, MOUSEEVENTF_LEFTUP);
    }
    for (const WORD key : press.keys) {
        add(INPUT_KEYBOARD, key, 0);
    }
    for (auto key = press.keys.rbegin(); key != press.keys.rend(); ++key) {
        add(INPUT_KEYBOARD, *key, KEYEVENTF_KEYUP);
    }
    SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT));
}

const Press altY{"Alt+Y", {VK_MENU, 'Y'}};

// A question takes nothing for its first 750 ms; this is past them.
constexpr auto settled = 1s;

// Asks a question, and leaves it answered with No when the test has not answered it.
struct Asked {
    std::future<bool> answer = std::async(std::launch::async, [] {
        return systemDialogs().askYesNo("Consent?", "Allow remote control of this PC?");
    });
    AnswerLeftovers leftovers{L"Consent?"};
    HWND box = waitForBox(L"Consent?");

    bool open() { return answer.wait_for(0s) == std::future_status::timeout; }
};

}  // namespace

// The question takes the foreground from the window that has it, so that keys typed meanwhile
// reach it (and are ignored) rather than a window behind it.
TEST(Dialogs, ConsentQuestionComesToTheFrontOnTop) {
    HWND other = CreateWindowExW(0, L"Static", L"Other", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0,
                                 200, 100, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(other, nullptr);
    SetForegroundWindow(other);
    Asked asked;
    ASSERT_NE(asked.box, nullptr);
    EXPECT_TRUE(eventually([&] { return GetForegroundWindow() == asked.box; }, 2s));
    EXPECT_NE(GetWindowLongW(asked.box, GWL_EXSTYLE) & WS_EX_TOPMOST, 0);
    DestroyWindow(other);
}

TEST(Dialogs, ConsentKeysAndClicksInTheFirst750msAnswerNothing) {
    const Press presses[] = {
        {"y", {'Y'}},
        {"n", {'N'}},
        {"Enter", {VK_RETURN}},
        {"Space", {VK_SPACE}},
        {"Escape", {VK_ESCAPE}},
        altY,
        {"click on Yes", {}, IDYES},
        {"click on No", {}, IDNO},
    };
    for (const Press& press : presses) {
        SCOPED_TRACE(press.name);
        Asked asked;
        ASSERT_NE(asked.box, nullptr);
        ASSERT_TRUE(eventually([&] { return GetForegroundWindow() == asked.box; }, 500ms));
        // Not at once: under Wine a key sent the moment the box becomes active can miss it, which
        // would make the check pass for the wrong reason.
        std::this_thread::sleep_for(100ms);
        send(asked.box, press);
        EXPECT_EQ(asked.answer.wait_for(500ms), std::future_status::timeout);
        // Settled now: a deliberate Yes shows the early press answered nothing, not even No.
        std::this_thread::sleep_for(500ms);
        send(asked.box, altY);
        ASSERT_EQ(asked.answer.wait_for(10s), std::future_status::ready);
        EXPECT_TRUE(asked.answer.get());
    }
}

// Once settled, a letter answers only with Alt; Enter and Space press No, which has the focus.
TEST(Dialogs, SettledConsentAnswersOnlyADeliberatePress) {
    struct Case {
        std::vector<Press> presses;  // only the last answers
        bool yes;
    };
    const Press y{"y", {'Y'}};
    const Case cases[] = {
        {{y, {"Shift+y", {VK_SHIFT, 'Y'}}, altY}, true},
        {{y, {"click on Yes", {}, IDYES}}, true},
        {{{"n", {'N'}}, {"Alt+N", {VK_MENU, 'N'}}}, false},
        {{y, {"Enter", {VK_RETURN}}}, false},
        {{{"Space", {VK_SPACE}}}, false},
        {{{"Escape", {VK_ESCAPE}}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.presses.back().name);
        Asked asked;
        ASSERT_NE(asked.box, nullptr);
        std::this_thread::sleep_for(settled);
        for (const Press& press : c.presses) {
            EXPECT_TRUE(asked.open()) << "before " << press.name;
            send(asked.box, press);
            if (&press != &c.presses.back()) {
                std::this_thread::sleep_for(200ms);
            }
        }
        ASSERT_EQ(asked.answer.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(asked.answer.get(), c.yes);
        eventually([] { return FindWindowW(nullptr, L"Consent?") == nullptr; });
    }
}

TEST(Dialogs, ConsentQuestionDefaultsToNo) {
    auto asked = std::async(std::launch::async,
                            [] { return systemDialogs().askYesNo("Consent?", "Allow?"); });
    AnswerLeftovers leftovers{L"Consent?"};
    HWND box = waitForBox(L"Consent?");
    ASSERT_NE(box, nullptr);
    // The default button is the one drawn as such, which Enter presses.
    const auto isDefault = [&](int id) {
        return (GetWindowLongW(GetDlgItem(box, id), GWL_STYLE) & BS_TYPEMASK) == BS_DEFPUSHBUTTON;
    };
    EXPECT_TRUE(isDefault(IDNO));
    EXPECT_FALSE(isDefault(IDYES));
    PostMessageW(box, WM_COMMAND, IDNO, 0);
    ASSERT_EQ(asked.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(asked.get());
}

TEST(Dialogs, YesIsTheOnlyYes) {
    struct Case {
        WPARAM button;
        bool answer;
    };
    for (const Case c : {Case{IDYES, true}, Case{IDNO, false}, Case{IDCANCEL, false}}) {
        auto asked = std::async(std::launch::async,
                                [] { return systemDialogs().askYesNo("Consent?", "Allow?"); });
        AnswerLeftovers leftovers{L"Consent?"};
        HWND box = waitForBox(L"Consent?");
        ASSERT_NE(box, nullptr);
        PostMessageW(box, WM_COMMAND, c.button, 0);
        ASSERT_EQ(asked.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(asked.get(), c.answer) << "button " << c.button;
        eventually([] { return FindWindowW(nullptr, L"Consent?") == nullptr; });
    }
}

// The one who asked closes the question: the box goes and the answer is No, whether the box is
// up, still being made, or not yet asked for.
TEST(Dialogs, AQuestionClosedByTheAskerGoesAndCountsAsNo) {
    {
        SCOPED_TRACE("open");
        std::stop_source close;
        auto asked = std::async(std::launch::async, [&] {
            return systemDialogs().askYesNo("Closed?", "Allow?", close.get_token());
        });
        AnswerLeftovers leftovers{L"Closed?"};
        ASSERT_NE(waitForBox(L"Closed?"), nullptr);
        close.request_stop();
        ASSERT_EQ(asked.wait_for(10s), std::future_status::ready);
        EXPECT_FALSE(asked.get());
        EXPECT_TRUE(eventually([] { return FindWindowW(nullptr, L"Closed?") == nullptr; }));
    }
    {
        SCOPED_TRACE("open, with its system menu up (Alt pressed alone)");
        std::stop_source close;
        auto asked = std::async(std::launch::async, [&] {
            return systemDialogs().askYesNo("Menu?", "Allow?", close.get_token());
        });
        AnswerLeftovers leftovers{L"Menu?"};
        HWND box = waitForBox(L"Menu?");
        ASSERT_NE(box, nullptr);
        std::this_thread::sleep_for(settled);
        send(box, {"Alt", {VK_MENU}});
        std::this_thread::sleep_for(300ms);
        close.request_stop();
        ASSERT_EQ(asked.wait_for(5s), std::future_status::ready);
        EXPECT_FALSE(asked.get());
    }
    {
        SCOPED_TRACE("closed before it is asked");
        std::stop_source early;
        early.request_stop();
        EXPECT_FALSE(systemDialogs().askYesNo("Early?", "Allow?", early.get_token()));
    }
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("closed as it is being made, round " + std::to_string(round));
        std::stop_source close;
        auto asked = std::async(std::launch::async, [&] {
            return systemDialogs().askYesNo("Racing?", "Allow?", close.get_token());
        });
        AnswerLeftovers leftovers{L"Racing?"};
        std::this_thread::sleep_for(std::chrono::milliseconds(round * 5));
        close.request_stop();
        ASSERT_EQ(asked.wait_for(10s), std::future_status::ready);
        EXPECT_FALSE(asked.get());
        EXPECT_TRUE(eventually([] { return FindWindowW(nullptr, L"Racing?") == nullptr; }));
    }
}

TEST(Dialogs, NoticesHaveOneOkButtonAndTheirIcon) {
    struct Case {
        const char* name;
        void (*show)();
        const wchar_t* icon;
    };
    const Case cases[] = {
        {"error", [] { systemDialogs().showError("Notice", "could not start"); }, IDI_ERROR},
        {"information", [] { systemDialogs().showInfo("Notice", "Done."); }, IDI_INFORMATION},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto shown = std::async(std::launch::async, c.show);
        AnswerLeftovers leftovers{L"Notice"};
        HWND box = waitForBox(L"Notice");
        ASSERT_NE(box, nullptr);
        EXPECT_NE(GetDlgItem(box, IDOK), nullptr);
        EXPECT_EQ(GetDlgItem(box, IDYES), nullptr);
        EXPECT_EQ(GetDlgItem(box, IDNO), nullptr);
        EXPECT_EQ(boxIcon(box), LoadIconW(nullptr, c.icon));
        PostMessageW(box, WM_COMMAND, IDOK, 0);
        EXPECT_EQ(shown.wait_for(10s), std::future_status::ready);
        eventually([] { return FindWindowW(nullptr, L"Notice") == nullptr; });
    }
}
