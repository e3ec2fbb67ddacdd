#include "inject_contract.h"

std::vector<std::string> withoutMoves(std::vector<std::string> lines) {
    std::erase_if(lines, [](const std::string& l) { return l.starts_with("move "); });
    return lines;
}

namespace {

using InjectionContract = InjectionTest;

}  // namespace

TEST_F(InjectionContract, MovesLandOnTheSameFractionOfTheScreen) {
    struct Case {
        const char* json;
        int x;
        int y;
    };
    const Case cases[] = {
        {R"({"type":"mousemove","x":0,"y":0})", 0, 0},
        {R"({"type":"mousemove","x":1,"y":1})", 1279, 719},
        {R"({"type":"mousemove","x":0.5,"y":0.5})", 640, 360},
        {R"({"type":"mousemove","x":0.25,"y":0.75})", 320, 540},
        // A browser names a pixel by its left edge: the last column and row are reached.
        {R"({"type":"mousemove","x":0.99921875,"y":0.99861111111111})", 1279, 719},
        {R"({"type":"mousemove","x":-0.3,"y":1.7})", 0, 719},
        {R"({"type":"mousemove","x":1.7,"y":-5})", 1279, 0},
        {R"({"type":"mousemove","x":0.1})", 128, 0},
    };
    for (const Case& c : cases) {
        send(c.json);
        EXPECT_EQ(
            target_->readUntil([](const std::string& l) { return l.starts_with("move "); }),
            std::vector<std::string>{"move " + std::to_string(c.x) + " " + std::to_string(c.y)})
            << c.json;
        EXPECT_EQ(target_->pointer(), std::make_pair(c.x, c.y)) << c.json;
    }
}

TEST_F(InjectionContract, ButtonsPressAndReleaseWhereThePointerWasSent) {
    send(R"({"type":"mousedown","x":0.25,"y":0.25,"button":0})");
    send(R"({"type":"mouseup","x":0.25,"y":0.25,"button":0})");
    send(R"({"type":"mousedown","x":0.5,"y":0.5,"button":1})");
    send(R"({"type":"mouseup","x":0.5,"y":0.5,"button":1})");
    send(R"({"type":"mousedown","x":0.75,"y":0.5,"button":2})");
    send(R"({"type":"mouseup","x":0.1,"y":0.1,"button":2})");
    send(R"({"type":"mousedown","x":0.5,"y":0.75,"button":3})");  // back: moves only
    // A key goes the same way as the buttons, so it comes last.
    send(R"({"type":"keydown","code":"F12"})");
    send(R"({"type":"keyup","code":"F12"})");
    EXPECT_EQ(withoutMoves(readUntilLine(keyLine("F12", true))), (std::vector<std::string>{
                                                                     "left-down 320 180",
                                                                     "left-up 320 180",
                                                                     "middle-down 640 360",
                                                                     "middle-up 640 360",
                                                                     "right-down 960 360",
                                                                     "right-up 128 72",
                                                                     keyLine("F12", false),
                                                                     keyLine("F12", true),
                                                                 }));
}

TEST_F(InjectionContract, EveryKeyOfTheTableReachesTheFocusedWindow) {
    std::vector<std::string> wanted;
    const auto press = [&](std::string_view code) {
        send(R"({"type":"keydown","code":")" + std::string(code) + "\"}");
        send(R"({"type":"keyup","code":")" + std::string(code) + "\"}");
        wanted.push_back(keyLine(code, false));
        wanted.push_back(keyLine(code, true));
    };
    for (const PhysicalKey& key : physicalKeys) {
        press(key.code);
    }
    // The lock keys once more, which leaves the display's locks as they were.
    for (const char* lock : {"CapsLock", "NumLock", "ScrollLock"}) {
        press(lock);
    }
    send(R"({"type":"keydown","code":"Fn"})");  // not in the table: nothing
    // One more key after it, so that anything the Fn key did would show before the end.
    press("Escape");
    std::size_t lines = 0;
    EXPECT_EQ(target_->readUntil([&](const std::string&) { return ++lines == wanted.size(); }),
              wanted);
}

TEST_F(InjectionContract, EndingTheSessionReleasesWhatTheViewerHeld) {
    send(R"({"type":"keydown","code":"ShiftLeft"})");
    send(R"({"type":"keydown","code":"ControlRight"})");
    send(R"({"type":"mousedown","x":0.5,"y":0.5,"button":0})");
    EXPECT_EQ(withoutMoves(readUntilLine("left-down 640 360")),
              (std::vector<std::string>{keyLine("ShiftLeft", false), keyLine("ControlRight", false),
                                        "left-down 640 360"}));
    target_->expectHeld(true);

    input_->close();
    EXPECT_EQ(withoutMoves(readUntilLine(keyLine("ShiftLeft", true))),
              (std::vector<std::string>{"left-up 640 360", keyLine("ControlRight", true),
                                        keyLine("ShiftLeft", true)}));
    target_->expectHeld(false);
}
