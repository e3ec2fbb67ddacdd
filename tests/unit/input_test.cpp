#include "input.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "format.h"
#include "gated_injector.h"
#include "journal.h"
#include "log_capture.h"
#include "recording_injector.h"
#include "sync.h"

namespace {

using Records = std::vector<std::string>;

Records inject(std::string_view raw) {
    Journal journal;
    RecordingInjector injector(journal);
    handleInputMessage(injector, raw);
    return journal.take();
}

}  // namespace

TEST(InputDecode, AcceptedMessages) {
    struct Case {
        const char* json;
        InputEvent event;
    };
    const Case cases[] = {
        {R"({"type":"mousedown","x":0.25,"y":1,"button":2})",
         {.type = "mousedown", .x = 0.25, .y = 1, .button = 2}},
        {R"({"type":"wheel","deltaX":-3,"deltaY":53.7,"key":"a","code":"KeyA"})",
         {.type = "wheel", .deltaX = -3, .deltaY = 53.7, .key = "a", .code = "KeyA"}},
        {"null", {}},
        {" {} ", {}},
        {R"({"x":null,"type":null,"button":null})", {}},
        // Keys are matched without regard to case; every one is applied in document order.
        {R"({"TYPE":"mousemove","X":0.5,"DeltaY":2})",
         {.type = "mousemove", .x = 0.5, .deltaY = 2}},
        {R"({"x":0.1,"x":0.2})", {.x = 0.2}},
        {R"({"type":"keyup","TYPE":"keydown"})", {.type = "keydown"}},
        {R"({"x":0.7,"x":null})", {.x = 0.7}},
        // Members the record lacks are ignored whatever they hold.
        {R"({"type":"keydown","repeat":true,"location":[1,{"a":null}],"ctrlKey":"x"})",
         {.type = "keydown"}},
        {R"({"button":9223372036854775807})", {.button = 9223372036854775807}},
        {R"({"button":-9223372036854775808})", {.button = -9223372036854775807 - 1}},
        {R"({"button":-0})", {}},
        {R"({"x":1e308,"y":-2E-3,"deltaY":12345678901234567890123})",
         {.x = 1e308, .y = -2e-3, .deltaY = 12345678901234567890123.0}},
    };
    for (const Case& c : cases) {
        Result<InputEvent> event = decodeInputEvent(c.json);
        ASSERT_TRUE(event) << c.json << ": " << event.error().message();
        EXPECT_EQ(*event, c.event) << c.json;
    }
}

TEST(InputDecode, UndecodableMessages) {
    const char* const cases[] = {
        "",
        "not json",
        R"({"type":"mousemove")",
        R"({"type":"mousemove"} x)",
        "[]",
        R"("mousemove")",
        "5",
        R"({"type":5})",
        R"({"code":true})",
        R"({"x":"0.5"})",
        R"({"y":[0.5]})",
        R"({"deltaY":{}})",
        R"({"button":1.0})",
        R"({"button":1e0})",
        R"({"button":"1"})",
        R"({"button":9223372036854775808})",
        R"({"button":-9223372036854775809})",
        R"({"x":1e400})",
        // A wrong type fails the message even where a later member would have replaced it.
        R"({"x":"left","x":0.5})",
        R"({"BUTTON":0.5,"button":1})",
    };
    for (const char* json : cases) {
        EXPECT_FALSE(decodeInputEvent(json)) << json;
    }
}

// Moves as browsers write them take a shorter way than other messages; they must decode as
// the same text does when spaced out, which takes the long way.
TEST(InputDecode, PlainMovesDecodeAsAnyOtherText) {
    const char* const numbers[] = {
        "0",
        "-0",
        "1",
        "0.5",
        "0.1234567890123456789",
        "1e308",
        "1e400",
        "-1e400",
        "1e-400",
        "4.9e-324",
        "2.2250738585072014e-308",
        "-1.5E+2",
        "01",
        "1.",
        ".5",
        "+1",
        "-",
        "1e",
        "inf",
        "NaN",
        "0x10",
        "1e+",
        "\"0.5\"",
        "null",
        "true",
        "[0.5]",
        "0.5 ",
        "",
    };
    for (const char* x : numbers) {
        for (const char* y : {"0.25", x}) {
            const std::string plain =
                std::string(R"({"type":"mousemove","x":)") + x + R"(,"y":)" + y + "}";
            const std::string spaced =
                std::string(R"({ "type":"mousemove","x":)") + x + R"(,"y":)" + y + "}";
            const Result<InputEvent> got = decodeInputEvent(plain);
            const Result<InputEvent> want = decodeInputEvent(spaced);
            ASSERT_EQ(bool(got), bool(want)) << plain;
            if (got) {
                EXPECT_EQ(*got, *want) << plain;
                EXPECT_EQ(std::signbit(got->x), std::signbit(want->x)) << plain;
            }
        }
    }
    // What follows the move's members is not skipped.
    for (const char* tail : {R"(,"type":"keydown"})", "} ", "}}", R"(,"x":2})"}) {
        const std::string plain = std::string(R"({"type":"mousemove","x":0.5,"y":0.5)") + tail;
        const std::string spaced = std::string(R"({ "type":"mousemove","x":0.5,"y":0.5)") + tail;
        const Result<InputEvent> got = decodeInputEvent(plain);
        const Result<InputEvent> want = decodeInputEvent(spaced);
        ASSERT_EQ(bool(got), bool(want)) << plain;
        if (got) {
            EXPECT_EQ(*got, *want) << plain;
        }
    }
}

// Every key of the table by where it is: set 1 numbers the keys of the first PC keyboard in the
// order below, the later keys came with codes of their own, and the navigation block repeats the
// keypad's codes behind the E0 prefix. The Linux input layer numbers the first keyboard's keys
// as set 1 does.
TEST(InputKeyTable, EveryKeyHasItsScanCodeAndEvdevCode) {
    struct Expected {
        std::uint16_t scanCode;
        std::uint16_t evdev;
    };
    std::map<std::string_view, Expected> expected;
    const char* const firstKeyboard[] = {
        "Escape",
        "Digit1",
        "Digit2",
        "Digit3",
        "Digit4",
        "Digit5",
        "Digit6",
        "Digit7",
        "Digit8",
        "Digit9",
        "Digit0",
        "Minus",
        "Equal",
        "Backspace",
        "Tab",
        "KeyQ",
        "KeyW",
        "KeyE",
        "KeyR",
        "KeyT",
        "KeyY",
        "KeyU",
        "KeyI",
        "KeyO",
        "KeyP",
        "BracketLeft",
        "BracketRight",
        "Enter",
        "ControlLeft",
        "KeyA",
        "KeyS",
        "KeyD",
        "KeyF",
        "KeyG",
        "KeyH",
        "KeyJ",
        "KeyK",
        "KeyL",
        "Semicolon",
        "Quote",
        "Backquote",
        "ShiftLeft",
        "Backslash",
        "KeyZ",
        "KeyX",
        "KeyC",
        "KeyV",
        "KeyB",
        "KeyN",
        "KeyM",
        "Comma",
        "Period",
        "Slash",
        "ShiftRight",
        "NumpadMultiply",
        "AltLeft",
        "Space",
        "CapsLock",
        "F1",
        "F2",
        "F3",
        "F4",
        "F5",
        "F6",
        "F7",
        "F8",
        "F9",
        "F10",
        "NumLock",
        "ScrollLock",
        "Numpad7",
        "Numpad8",
        "Numpad9",
        "NumpadSubtract",
        "Numpad4",
        "Numpad5",
        "Numpad6",
        "NumpadAdd",
        "Numpad1",
        "Numpad2",
        "Numpad3",
        "Numpad0",
        "NumpadDecimal",
    };
    std::uint16_t next = 0x01;
    for (const char* code : firstKeyboard) {
        expected[code] = {next, next};
        ++next;
    }
    ASSERT_EQ(next, 0x54);
    expected["IntlBackslash"] = {0x56, 86};
    expected["F11"] = {0x57, 87};
    expected["F12"] = {0x58, 88};
    const std::pair<const char*, std::uint16_t> later[] = {
        {"F13", 0x64}, {"F14", 0x65}, {"F15", 0x66}, {"F16", 0x67}, {"F17", 0x68}, {"F18", 0x69},
        {"F19", 0x6A}, {"F20", 0x6B}, {"F21", 0x6C}, {"F22", 0x6D}, {"F23", 0x6E}, {"F24", 0x76},
    };
    std::uint16_t evdev = 183;  // KEY_F13 on, in order
    for (const auto& [code, scanCode] : later) {
        expected[code] = {scanCode, evdev++};
    }
    expected["IntlRo"] = {0x73, 89};
    expected["IntlYen"] = {0x7D, 124};
    // The navigation block: the keypad's keys again, with E0.
    const std::pair<const char*, const char*> navigation[] = {
        {"Insert", "Numpad0"},     {"Delete", "NumpadDecimal"}, {"Home", "Numpad7"},
        {"End", "Numpad1"},        {"PageUp", "Numpad9"},       {"PageDown", "Numpad3"},
        {"ArrowUp", "Numpad8"},    {"ArrowDown", "Numpad2"},    {"ArrowLeft", "Numpad4"},
        {"ArrowRight", "Numpad6"},
    };
    const std::uint16_t navigationEvdev[] = {110, 111, 102, 107, 104, 109, 103, 108, 105, 106};
    for (std::size_t i = 0; i < std::size(navigation); ++i) {
        expected[navigation[i].first] = {
            std::uint16_t(0xE000 | expected.at(navigation[i].second).scanCode), navigationEvdev[i]};
    }
    // The right-hand twins of the first keyboard's keys, and the keys of the 104-key keyboard.
    expected["ControlRight"] = {0xE01D, 97};
    expected["AltRight"] = {0xE038, 100};
    expected["NumpadEnter"] = {0xE01C, 96};
    expected["NumpadDivide"] = {0xE035, 98};
    expected["PrintScreen"] = {0xE037, 99};
    expected["MetaLeft"] = {0xE05B, 125};
    expected["MetaRight"] = {0xE05C, 126};
    expected["ContextMenu"] = {0xE05D, 127};
    expected["Pause"] = {0xE11D, 119};  // E1 1D 45

    ASSERT_EQ(expected.size(), physicalKeys.size());
    for (const auto& [code, want] : expected) {
        const PhysicalKey* key = keyForCode(code);
        ASSERT_NE(key, nullptr) << code;
        EXPECT_EQ(key->code, code);
        EXPECT_EQ(key->scanCode, want.scanCode) << code;
        EXPECT_EQ(key->extended(), (want.scanCode >> 8) == 0xE0) << code;
        EXPECT_EQ(key->evdev, want.evdev) << code;
    }
}

// Windows' virtual keys for the keys every layout agrees on; the typing area's come from the
// host's layout.
TEST(InputKeyTable, VirtualKeysOutsideTheTypingArea) {
    std::set<std::string_view> typingArea = {
        "Backquote",    "Minus",     "Equal",     "IntlYen", "BracketLeft",
        "BracketRight", "Backslash", "Semicolon", "Quote",   "IntlBackslash",
        "Comma",        "Period",    "Slash",     "IntlRo"};
    for (char c = 'A'; c <= 'Z'; ++c) {
        typingArea.insert(keyForCode(std::string("Key") + c)->code);
    }
    for (char d = '0'; d <= '9'; ++d) {
        typingArea.insert(keyForCode(std::string("Digit") + d)->code);
    }
    std::set<std::uint16_t> vks;
    for (const PhysicalKey& key : physicalKeys) {
        EXPECT_EQ(key.vk == 0, typingArea.contains(key.code)) << key.code;
        if (key.vk != 0 && key.code != "NumpadEnter") {  // VK_RETURN, as the main Enter
            EXPECT_TRUE(vks.insert(key.vk).second) << key.code;
        }
    }
    for (int f = 1; f <= 24; ++f) {
        EXPECT_EQ(keyForCode("F" + std::to_string(f))->vk, 0x6F + f) << f;
    }
    for (int d = 0; d <= 9; ++d) {
        EXPECT_EQ(keyForCode("Numpad" + std::to_string(d))->vk, 0x60 + d) << d;
    }
    const std::pair<const char*, std::uint16_t> notable[] = {
        {"Enter", 0x0D},        {"NumpadEnter", 0x0D},   {"ShiftLeft", 0xA0},
        {"ShiftRight", 0xA1},   {"ControlRight", 0xA3},  {"AltRight", 0xA5},
        {"MetaLeft", 0x5B},     {"ContextMenu", 0x5D},   {"ArrowLeft", 0x25},
        {"PageUp", 0x21},       {"CapsLock", 0x14},      {"NumLock", 0x90},
        {"ScrollLock", 0x91},   {"Pause", 0x13},         {"PrintScreen", 0x2C},
        {"NumpadDivide", 0x6F}, {"NumpadDecimal", 0x6E}, {"Space", 0x20},
    };
    for (const auto& [code, vk] : notable) {
        EXPECT_EQ(keyForCode(code)->vk, vk) << code;
    }
}

TEST(InputKeyTable, OtherCodesAreNotKeys) {
    for (const char* code : {"keya", "KEYA", "", "Key", "KeyAA", "OSLeft", "Fn", "F25", "Lang1",
                             "NumpadEqual", "AudioVolumeUp", "Unidentified"}) {
        EXPECT_EQ(keyForCode(code), nullptr) << code;
    }
}

TEST(InputConversion, FractionsToAbsoluteCoordinates) {
    struct Case {
        double fraction;
        std::int32_t coordinate;
    };
    const Case cases[] = {
        {0, 0},
        {0.5, 32768},
        {1, 65535},
        {-0.3, 0},
        {1.7, 65535},
        {-1e300, 0},
        {1e300, 65535},
        {0.99999, 65535},
        {1e-9, 1},
        {0.25, 16384},
        {std::numeric_limits<double>::quiet_NaN(), 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(absoluteCoordinate(c.fraction), c.coordinate) << c.fraction;
    }
    // A viewer names a pixel by its left edge, x/W; Windows and the X injector take n to
    // n·W/65536 rounded down. Every pixel of the screens PCs have must come back as itself,
    // the last column included.
    for (const std::int64_t width : {640, 1280, 1366, 1920, 1921, 2560, 3840, 7680}) {
        SCOPED_TRACE(width);
        for (std::int64_t x = 0; x < width; ++x) {
            const std::int64_t n = absoluteCoordinate(static_cast<double>(x) / width);
            ASSERT_EQ(n * width / 65536, x);
        }
    }
    EXPECT_EQ(clamp01(-0.3), 0);
    EXPECT_EQ(clamp01(0.3), 0.3);
    EXPECT_EQ(clamp01(1.7), 1);
}

TEST(InputConversion, WheelAmounts) {
    struct Case {
        double deltaY;
        std::uint32_t amount;
    };
    const Case cases[] = {
        {100, 0xFFFFFF9C},  // -100: scrolls down, as the browser's positive delta does
        {-120, 120},
        {-53.7, 53},
        {53.7, 0xFFFFFFCB},
        {0.4, 0},
        {-0.4, 0},
        {0, 0},
        {-2147483647.9, 0x7FFFFFFF},
        {2147483648.0, 0x80000000},
        {1e12, 0x80000000},
        {-1e12, 0x7FFFFFFF},
        {2147483649.5, 0x80000000},
        {-1e308, 0x7FFFFFFF},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(wheelAmount(c.deltaY), c.amount) << c.deltaY;
    }
}

TEST(InputHandle, EventsBecomeRecords) {
    struct Case {
        const char* json;
        Records records;
    };
    const Case cases[] = {
        {R"({"type":"mousemove","x":0.5,"y":0.5})", {"mouse 0xC001 32768 32768 0x0"}},
        {R"({"type":"mousemove","x":-0.3,"y":1.7})", {"mouse 0xC001 0 65535 0x0"}},
        // A press or release is a move and then the button, two records.
        {R"({"type":"mousedown","x":1,"y":0,"button":0})",
         {"mouse 0xC001 65535 0 0x0", "mouse 0x0002 0 0 0x0"}},
        {R"({"type":"mouseup","x":0.25,"y":0.5,"button":0})",
         {"mouse 0xC001 16384 32768 0x0", "mouse 0x0004 0 0 0x0"}},
        {R"({"type":"mousedown","x":0,"y":0,"button":1})",
         {"mouse 0xC001 0 0 0x0", "mouse 0x0020 0 0 0x0"}},
        {R"({"type":"mouseup","x":0,"y":0,"button":1})",
         {"mouse 0xC001 0 0 0x0", "mouse 0x0040 0 0 0x0"}},
        {R"({"type":"mousedown","x":0,"y":0,"button":2})",
         {"mouse 0xC001 0 0 0x0", "mouse 0x0008 0 0 0x0"}},
        {R"({"type":"mouseup","x":0,"y":0,"button":2})",
         {"mouse 0xC001 0 0 0x0", "mouse 0x0010 0 0 0x0"}},
        // Without a position: the top-left corner.
        {R"({"type":"mousedown"})", {"mouse 0xC001 0 0 0x0", "mouse 0x0002 0 0 0x0"}},
        // Back, forward and nonsense buttons still move the pointer.
        {R"({"type":"mousedown","x":0.5,"y":0.5,"button":3})", {"mouse 0xC001 32768 32768 0x0"}},
        {R"({"type":"mouseup","x":0.5,"y":0.5,"button":4})", {"mouse 0xC001 32768 32768 0x0"}},
        {R"({"type":"mousedown","button":-1})", {"mouse 0xC001 0 0 0x0"}},
        {R"({"type":"mousedown","x":0.5,"y":0.5,"button":1.0})", {}},
        {R"({"type":"wheel","deltaY":100})", {"mouse 0x0800 0 0 0xFFFFFF9C"}},
        {R"({"type":"wheel","deltaY":-53.7,"x":0.5,"y":0.5})", {"mouse 0x0800 0 0 0x35"}},
        {R"({"type":"wheel","deltaX":240})", {"mouse 0x0800 0 0 0x0"}},
        // The key is the one at that place; its character value is not looked at.
        {R"({"type":"keydown","code":"KeyQ","key":"a"})", {"key KeyQ down"}},
        {R"({"type":"keyup","code":"AltRight"})", {"key AltRight up"}},
        {R"({"type":"keydown","code":"NumpadEnter"})", {"key NumpadEnter down"}},
        {R"({"type":"keydown","code":"MetaLeft"})", {"key MetaLeft down"}},
        {R"({"type":"keydown","code":"Fn"})", {}},
        {R"({"type":"keydown","code":"keyq"})", {}},
        {R"({"type":"keydown"})", {}},
        {R"({"TYPE":"mousemove","X":0.5})", {"mouse 0xC001 32768 0 0x0"}},
        {R"({"type":"MouseMove","x":0.5})", {}},
        {R"({"type":"click","x":0.5})", {}},
        {R"({"type":""})", {}},
        {R"({})", {}},
        {"null", {}},
        {"not json", {}},
        {"\xff\xfe{", {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(inject(c.json), c.records) << c.json;
    }
}

TEST(InputHandle, AutoRepeatIsRepeatedPresses) {
    Journal journal;
    RecordingInjector injector(journal);
    for (int i = 0; i < 3; ++i) {
        handleInputMessage(injector, R"({"type":"keydown","code":"KeyA"})");
    }
    EXPECT_EQ(journal.take(), (Records{"key KeyA down", "key KeyA down", "key KeyA down"}));
}

TEST(RemoteInput, CloseReleasesWhatTheViewerStillHolds) {
    Journal journal;
    RemoteInput input(std::make_unique<RecordingInjector>(journal));
    for (const char* json : {
             R"({"type":"keydown","code":"ShiftLeft"})",
             R"({"type":"keydown","code":"ControlLeft"})",
             R"({"type":"keydown","code":"KeyA"})",
             R"({"type":"keydown","code":"KeyA"})",  // auto-repeat
             R"({"type":"keyup","code":"KeyA"})",
             R"({"type":"keydown","code":"ShiftLeft"})",  // auto-repeat: now the latest press
             R"({"type":"mousedown","button":2})",
             R"({"type":"mousedown","button":0})",
             R"({"type":"mouseup","button":2})",
             R"({"type":"mousedown","button":1})",
             R"({"type":"keyup","code":"KeyZ"})",  // never pressed: injected, not tracked
             R"({"type":"mouseup","button":0})",
             R"({"type":"mousedown","button":0})",
         }) {
        input.handleInputMessage(json);
    }
    input.drain();
    journal.take();
    input.close();
    // Buttons first (a drag ends with the modifiers the viewer held), then keys, latest first.
    EXPECT_EQ(journal.take(), (Records{"mouse 0x0004 0 0 0x0", "mouse 0x0040 0 0 0x0",
                                       "key ShiftLeft up", "key ControlLeft up"}));

    input.handleInputMessage(R"({"type":"keydown","code":"KeyB"})");
    input.handleInputMessage(R"({"type":"mousemove","x":0.5,"y":0.5})");
    input.close();
    EXPECT_EQ(journal.take(), Records{}) << "a closed session injects nothing";
}

TEST(RemoteInput, NothingHeldNothingReleased) {
    Journal journal;
    {
        RemoteInput input(std::make_unique<RecordingInjector>(journal));
        input.handleInputMessage(R"({"type":"keydown","code":"KeyA"})");
        input.handleInputMessage(R"({"type":"keyup","code":"KeyA"})");
        input.handleInputMessage(R"({"type":"mousedown","button":1})");
        input.handleInputMessage(R"({"type":"mouseup","button":1})");
        input.handleInputMessage(R"({"type":"wheel","deltaY":120})");
        input.drain();
        journal.take();
    }
    EXPECT_EQ(journal.take(), Records{});
}

TEST(RemoteInput, DestroyingItReleasesToo) {
    Journal journal;
    {
        RemoteInput input(std::make_unique<RecordingInjector>(journal));
        input.handleInputMessage(R"({"type":"keydown","code":"AltLeft"})");
        input.drain();
    }
    EXPECT_EQ(journal.entries().back(), "key AltLeft up");
}

// Teardown can come while the channel's thread is still handing in messages: whatever the
// interleaving, nothing is left down and nothing is injected after the release.
TEST(RemoteInput, CloseRacingWithMessagesLeavesNothingDown) {
    for (int round = 0; round < 20; ++round) {
        Journal journal;
        RemoteInput input(std::make_unique<RecordingInjector>(journal));
        std::thread channel([&] {
            for (int i = 0; i < 200; ++i) {
                input.handleInputMessage(R"({"type":"keydown","code":"ShiftRight"})");
                input.handleInputMessage(R"({"type":"mousedown","button":0})");
            }
        });
        std::this_thread::sleep_for(std::chrono::microseconds(50 * round));
        input.close();
        channel.join();

        const Records records = journal.take();
        bool shiftDown = false;
        bool leftDown = false;
        for (const std::string& record : records) {
            shiftDown =
                record == "key ShiftRight down" || (shiftDown && record != "key ShiftRight up");
            leftDown =
                record == "mouse 0x0002 0 0 0x0" || (leftDown && record != "mouse 0x0004 0 0 0x0");
        }
        EXPECT_FALSE(shiftDown) << "round " << round;
        EXPECT_FALSE(leftDown) << "round " << round;
        if (!records.empty()) {
            EXPECT_TRUE(records.back() == "key ShiftRight up" ||
                        records.back() == "mouse 0x0004 0 0 0x0")
                << records.back();
        }
    }
}

namespace {

std::string move(double x, double y) {
    return textf(R"({"type":"mousemove","x":%s,"y":%s})", std::to_string(x), std::to_string(y));
}

// A session whose injector is stuck on its first record, a key press, until the test opens
// the gate: what is handed in meanwhile waits in the queue.
struct StuckInput {
    explicit StuckInput(std::function<void()> onFlood = {},
                        std::size_t maxPending = RemoteInput::defaultMaxPendingChanges)
        : input(std::make_unique<GatedInjector>(journal, gate), std::move(onFlood), maxPending) {
        input.handleInputMessage(R"({"type":"keydown","code":"ShiftLeft"})");
        gate.waitUntilHeld();
    }

    // Lets the injector go on and returns what it injected after the stuck press.
    Records release() {
        gate.open();
        input.drain();
        Records records = journal.take();
        EXPECT_FALSE(records.empty());
        if (!records.empty()) {
            EXPECT_EQ(records.front(), "key ShiftLeft down");
            records.erase(records.begin());
        }
        return records;
    }

    Journal journal;
    InjectorGate gate;
    RemoteInput input;
};

}  // namespace

TEST(RemoteInput, MovesThatWaitMergeIntoTheLatest) {
    struct Case {
        const char* what;
        std::vector<std::string> sent;
        Records injected;
    };
    const Case cases[] = {
        {"moves: only the last",
         {move(0.1, 0.1), move(0.2, 0.2), move(0.25, 0.75)},
         {"mouse 0xC001 16384 49152 0x0"}},
        {"a press keeps its own move, which the moves before it merge into",
         {move(0.1, 0.1), move(0.2, 0.2), R"({"type":"mousedown","x":0.5,"y":0.5,"button":0})",
          move(0.3, 0.3), R"({"type":"mouseup","x":0.25,"y":0.25,"button":0})"},
         {"mouse 0xC001 32768 32768 0x0", "mouse 0x0002 0 0 0x0", "mouse 0xC001 16384 16384 0x0",
          "mouse 0x0004 0 0 0x0"}},
        {"keys and wheel turns part the moves around them",
         {move(0.1, 0.1), move(0.5, 0), R"({"type":"keydown","code":"KeyA"})", move(0.2, 0.2),
          move(0, 0.5), R"({"type":"wheel","deltaY":120})", move(0.25, 0.25)},
         {"mouse 0xC001 32768 0 0x0", "key KeyA down", "mouse 0xC001 0 32768 0x0",
          "mouse 0x0800 0 0 0xFFFFFF88", "mouse 0xC001 16384 16384 0x0"}},
        {"messages that inject nothing do not part them",
         {move(0.1, 0.1), "not json", R"({"type":"keydown","code":"Fn"})", R"({"type":"click"})",
          move(0.5, 0.5)},
         {"mouse 0xC001 32768 32768 0x0"}},
        {"a button we do not inject still moves, and merges",
         {move(0.1, 0.1), R"({"type":"mousedown","x":0.5,"y":0.5,"button":3})", move(0, 0)},
         {"mouse 0xC001 0 0 0x0"}},
        {"presses and releases are never merged",
         {R"({"type":"keydown","code":"KeyA"})", R"({"type":"keydown","code":"KeyA"})",
          R"({"type":"keyup","code":"KeyA"})", R"({"type":"keyup","code":"KeyA"})"},
         {"key KeyA down", "key KeyA down", "key KeyA up", "key KeyA up"}},
    };
    for (const Case& c : cases) {
        StuckInput stuck;
        for (const std::string& message : c.sent) {
            stuck.input.handleInputMessage(message);
        }
        EXPECT_EQ(stuck.release(), c.injected) << c.what;
    }
}

// Each press or release needs an injection of its own, so a queue of them is the desktop's
// lag behind the viewer: past the bound, the input gives up instead of replaying minutes
// later, lets go of what it holds and says so once.
TEST(RemoteInput, TooManyWaitingChangesStopTheInput) {
    LogCapture logs;
    std::atomic<int> floods = 0;
    StuckInput stuck([&] { ++floods; }, 3);
    for (int i = 0; i < 3; ++i) {
        // Moves do not count, however many: they merge.
        for (int m = 0; m < 100; ++m) {
            stuck.input.handleInputMessage(move(m / 100.0, 0.5));
        }
        stuck.input.handleInputMessage(R"({"type":"keydown","code":"KeyB"})");
    }
    EXPECT_EQ(floods, 0) << "three waiting presses are within the bound";

    stuck.input.handleInputMessage(R"({"type":"keydown","code":"KeyC"})");
    EXPECT_EQ(floods, 1);
    stuck.input.handleInputMessage(R"({"type":"keydown","code":"KeyD"})");
    EXPECT_EQ(floods, 1) << "told once";
    EXPECT_EQ(logs.messages(),
              std::vector<std::string>{"the viewer's input came faster than this PC could take "
                                       "it (4 presses and releases waiting): input stops"});

    // Nothing that waited is injected; the press already on its way is let go at once.
    EXPECT_EQ(stuck.release(), Records{"key ShiftLeft up"});
    stuck.input.handleInputMessage(R"({"type":"keydown","code":"KeyE"})");
    stuck.input.close();
    EXPECT_EQ(stuck.journal.take(), Records{});
}

// A desktop that takes a millisecond a record, and a viewer that sends moves without pause:
// a key sent after them waits for a move or two at most, not for every one of them.
TEST(RemoteInput, AKeyAfterAFloodOfMovesIsNotKeptWaiting) {
    using Clock = std::chrono::steady_clock;
    struct SlowInjector final : InputInjector {
        void sendMouseInput(std::uint32_t, std::int32_t, std::int32_t, std::uint32_t) override {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ++moves;
        }
        void sendKeybdInput(const PhysicalKey&, bool) override {
            keyAt = Clock::now();
            keyed.raise();
        }
        std::atomic<int> moves = 0;
        Clock::time_point keyAt;  // written before keyed is signalled
        OneShotSignal keyed;
    };
    auto owned = std::make_unique<SlowInjector>();
    SlowInjector& injector = *owned;
    RemoteInput input(std::move(owned));
    const int sent = 5000;
    for (int i = 0; i < sent; ++i) {
        input.handleInputMessage(move((i % 1000) / 1000.0, 0.5));
    }
    const Clock::time_point keySent = Clock::now();
    input.handleInputMessage(R"({"type":"keydown","code":"KeyK"})");
    injector.keyed.wait();
    const auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(injector.keyAt - keySent);
    std::printf(
        "# [figure] key after %d moves to a 1 ms injector: injected after %lld ms, %d "
        "moves injected\n",
        sent, static_cast<long long>(waited.count()), injector.moves.load());
    EXPECT_LT(waited, std::chrono::milliseconds(100));
    input.close();  // the key is let go before the injector goes
}

namespace {

// What an injector was given, kept as records so that a property can be checked over them.
// Threads: the injector's thread and the test's; mu_ guards records_.
class RecordKeeper {
public:
    void add(const InputRecord& record) {
        std::lock_guard lock(mu_);
        records_.push_back(record);
    }
    std::vector<InputRecord> records() const {
        std::lock_guard lock(mu_);
        return records_;
    }
    std::size_t count() const {
        std::lock_guard lock(mu_);
        return records_.size();
    }

private:
    mutable std::mutex mu_;
    std::vector<InputRecord> records_;
};

class KeepingInjector final : public InputInjector {
public:
    explicit KeepingInjector(RecordKeeper& keeper) : keeper_(keeper) {}
    void sendMouseInput(std::uint32_t flags, std::int32_t dx, std::int32_t dy,
                        std::uint32_t mouseData) override {
        keeper_.add({.flags = flags, .dx = dx, .dy = dy, .mouseData = mouseData});
    }
    void sendKeybdInput(const PhysicalKey& key, bool keyUp) override {
        keeper_.add({.key = keyForCode(key.code), .keyUp = keyUp});
    }

private:
    RecordKeeper& keeper_;
};

bool sameRecord(const InputRecord& a, const InputRecord& b) {
    return a.key == b.key && a.keyUp == b.keyUp && a.flags == b.flags && a.dx == b.dx &&
           a.dy == b.dy && a.mouseData == b.mouseData;
}

bool isRelease(const InputRecord& r) {
    return r.key ? r.keyUp
                 : (r.flags & (mouseEventLeftUp | mouseEventRightUp | mouseEventMiddleUp)) != 0;
}

// A viewer's message, mostly sensible, sometimes not.
std::string randomMessage(std::mt19937& rng) {
    const auto pick = [&](int n) { return static_cast<int>(rng() % unsigned(n)); };
    const char* coordinates[] = {"0", "1", "0.5", "-0.25", "1.5", "1e308", "-1e308", "0.999999"};
    const auto coordinate = [&] {
        return pick(3) == 0 ? std::string(coordinates[pick(8)])
                            : std::to_string(std::uniform_real_distribution(0.0, 1.0)(rng));
    };
    const char* codes[] = {"ShiftLeft", "KeyA", "ControlRight", "Fn", "Numpad5"};
    switch (pick(9)) {
        case 0:
        case 1:
        case 2:
            return R"({"type":"mousemove","x":)" + coordinate() + R"(,"y":)" + coordinate() + "}";
        case 3:
        case 4:
            return textf(R"({"type":"%s","x":%s,"y":%s,"button":%d})",
                         std::string_view(pick(2) ? "mousedown" : "mouseup"), coordinate(),
                         coordinate(), pick(5));
        case 5:
        case 6:
            return textf(R"({"type":"%s","code":"%s"})",
                         std::string_view(pick(2) ? "keydown" : "keyup"),
                         std::string_view(codes[pick(5)]));
        case 7:
            return R"({"type":"wheel","deltaY":)" + std::to_string(pick(2001) - 1000) + "}";
        default:
            return pick(2) ? "{\"type\":" : R"({"type":"mousemove","x":"left"})";
    }
}

}  // namespace

// Random sessions, each closed at a random point, some with a bound small enough to flood:
// whatever the viewer sent, nothing is injected once close() has returned, nothing is left
// held, every absolute coordinate is on the desktop, the presses and releases injected are
// those sent, in order (then only releases), and each lands where the viewer's pointer was.
TEST(RemoteInputProperty, RandomSessionsLeaveNothingBehind) {
    constexpr unsigned firstSeed = 20270102;
    for (unsigned seed = firstSeed; seed < firstSeed + 2000; ++seed) {
        std::mt19937 rng(seed);
        const std::size_t messages = rng() % 40;
        const std::size_t closeAt = rng() % (messages + 1);
        const std::size_t bound = rng() % 4 == 0 ? 1 + rng() % 4 : 1000;

        const bool drainedBeforeClose = rng() % 2 == 0;
        std::atomic<bool> flooded = false;
        RecordKeeper keeper;
        std::vector<InputRecord> sent;
        std::size_t injectedAtClose = 0;
        {
            RemoteInput input(
                std::make_unique<KeepingInjector>(keeper), [&] { flooded = true; }, bound);
            for (std::size_t i = 0; i < messages; ++i) {
                if (i == closeAt) {
                    if (drainedBeforeClose) {
                        input.drain();
                    }
                    input.close();
                    injectedAtClose = keeper.count();
                }
                const std::string message = randomMessage(rng);
                if (i < closeAt) {
                    for (const InputRecord& record : inputRecords(message)) {
                        sent.push_back(record);
                    }
                }
                input.handleInputMessage(message);
                if (rng() % 16 == 0) {
                    input.drain();
                } else if (rng() % 16 == 0) {
                    std::this_thread::yield();
                }
            }
            if (closeAt == messages) {
                if (drainedBeforeClose) {
                    input.drain();
                }
                input.close();
                injectedAtClose = keeper.count();
            }
            input.close();
        }
        const std::vector<InputRecord> injected = keeper.records();
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        ASSERT_EQ(injected.size(), injectedAtClose) << "injected after close";

        std::set<std::uint32_t> heldButtons;
        std::set<const PhysicalKey*> heldKeys;
        for (const InputRecord& r : injected) {
            if (r.key) {
                r.keyUp ? (void)heldKeys.erase(r.key) : (void)heldKeys.insert(r.key);
            } else if (r.isMove()) {
                ASSERT_GE(r.dx, 0);
                ASSERT_LE(r.dx, 65535);
                ASSERT_GE(r.dy, 0);
                ASSERT_LE(r.dy, 65535);
            }
            for (std::uint32_t down :
                 {mouseEventLeftDown, mouseEventRightDown, mouseEventMiddleDown}) {
                if (!r.key && (r.flags & down)) {
                    heldButtons.insert(down);
                }
                if (!r.key && (r.flags & (down << 1))) {
                    heldButtons.erase(down);
                }
            }
        }
        EXPECT_TRUE(heldButtons.empty()) << heldButtons.size() << " buttons left down";
        EXPECT_TRUE(heldKeys.empty()) << heldKeys.size() << " keys left down";

        // The changes (all but moves) with the position the pointer had when each came.
        struct Change {
            InputRecord record;
            std::optional<std::pair<std::int32_t, std::int32_t>> at;
        };
        const auto changes = [](const std::vector<InputRecord>& records) {
            std::vector<Change> out;
            std::optional<std::pair<std::int32_t, std::int32_t>> at;
            for (const InputRecord& r : records) {
                if (r.isMove()) {
                    at = std::pair(r.dx, r.dy);
                } else {
                    out.push_back({r, at});
                }
            }
            return out;
        };
        const std::vector<Change> wanted = changes(sent);
        const std::vector<Change> got = changes(injected);
        // Past the changes sent come those let go at the end, which may look like the next
        // change sent but land wherever the pointer was.
        std::size_t same = 0;
        while (same < got.size() && same < wanted.size() &&
               sameRecord(got[same].record, wanted[same].record) &&
               got[same].at == wanted[same].at) {
            ++same;
        }
        for (std::size_t i = same; i < got.size(); ++i) {
            EXPECT_TRUE(isRelease(got[i].record)) << "change " << i << " was never sent so";
        }
        if (drainedBeforeClose && !flooded) {
            EXPECT_EQ(same, wanted.size()) << "a change waiting at close was not injected";
        }
        if (HasFailure()) {
            return;
        }
    }
}
