// The message boxes, found by title and answered as the user would.
#include "dialogs.h"

#include <gtest/gtest.h>

#include <future>
#include <stop_token>
#include <string>
#include <thread>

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

}  // namespace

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
