#include <cstddef>
#include <cstdint>

#include "inject.h"
#include "input.h"
#include "win32.h"

namespace {

SystemProc procSendInput(L"user32.dll", "SendInput");
SystemProc procMapVirtualKey(L"user32.dll", "MapVirtualKeyW");

constexpr std::uint32_t inputMouse = 0;     // INPUT_MOUSE
constexpr std::uint32_t inputKeyboard = 1;  // INPUT_KEYBOARD
constexpr std::uint32_t keyEventKeyUp = 0x0002;
constexpr std::uint32_t keyEventExtendedKey = 0x0001;
constexpr std::uint32_t mapVkToVscEx = 4;  // MAPVK_VK_TO_VSC_EX: E0 in the high byte
constexpr int inputRecordSize = 40;

// The operating system's MOUSEINPUT, KEYBDINPUT and the two kinds of INPUT record we send.
struct mouseInput {
    std::int32_t dx;
    std::int32_t dy;
    std::uint32_t mouseData;
    std::uint32_t dwFlags;
    std::uint32_t time;
    std::uintptr_t dwExtraInfo;
};

struct mouseInputEvent {
    std::uint32_t inputType;
    std::uint32_t filler;
    mouseInput mi;
};

struct keybdInput {
    std::uint16_t wVk;
    std::uint16_t wScan;
    std::uint32_t dwFlags;
    std::uint32_t time;
    std::uintptr_t dwExtraInfo;
};

struct keybdInputEvent {
    std::uint32_t inputType;
    std::uint32_t filler;
    keybdInput ki;
    std::uint8_t reserved[8];  // the size of INPUT's union, whose largest member is MOUSEINPUT
};

static_assert(sizeof(void*) == 8, "the record layouts below are those of 64-bit Windows");
static_assert(sizeof(mouseInput) == 32);
static_assert(offsetof(mouseInput, dx) == 0 && offsetof(mouseInput, dy) == 4 &&
              offsetof(mouseInput, mouseData) == 8 && offsetof(mouseInput, dwFlags) == 12 &&
              offsetof(mouseInput, time) == 16 && offsetof(mouseInput, dwExtraInfo) == 24);
static_assert(sizeof(mouseInputEvent) == inputRecordSize);
static_assert(offsetof(mouseInputEvent, inputType) == 0 && offsetof(mouseInputEvent, mi) == 8);
static_assert(sizeof(keybdInput) == 24);
static_assert(offsetof(keybdInput, wVk) == 0 && offsetof(keybdInput, wScan) == 2 &&
              offsetof(keybdInput, dwFlags) == 4 && offsetof(keybdInput, time) == 8 &&
              offsetof(keybdInput, dwExtraInfo) == 16);
static_assert(sizeof(keybdInputEvent) == inputRecordSize);
static_assert(offsetof(keybdInputEvent, inputType) == 0 && offsetof(keybdInputEvent, ki) == 8 &&
              offsetof(keybdInputEvent, reserved) == 32);
// The same as the SDK's own declarations.
static_assert(sizeof(INPUT) == inputRecordSize && offsetof(INPUT, mi) == 8 &&
              offsetof(INPUT, ki) == 8 && sizeof(MOUSEINPUT) == sizeof(mouseInput) &&
              sizeof(KEYBDINPUT) == sizeof(keybdInput));
static_assert(offsetof(MOUSEINPUT, dwExtraInfo) == offsetof(mouseInput, dwExtraInfo) &&
              offsetof(KEYBDINPUT, dwExtraInfo) == offsetof(keybdInput, dwExtraInfo));
static_assert(INPUT_MOUSE == inputMouse && INPUT_KEYBOARD == inputKeyboard &&
              KEYEVENTF_KEYUP == keyEventKeyUp && KEYEVENTF_EXTENDEDKEY == keyEventExtendedKey &&
              MAPVK_VK_TO_VSC_EX == mapVkToVscEx);
static_assert(MOUSEEVENTF_MOVE == mouseEventMove && MOUSEEVENTF_LEFTDOWN == mouseEventLeftDown &&
              MOUSEEVENTF_LEFTUP == mouseEventLeftUp &&
              MOUSEEVENTF_RIGHTDOWN == mouseEventRightDown &&
              MOUSEEVENTF_RIGHTUP == mouseEventRightUp &&
              MOUSEEVENTF_MIDDLEDOWN == mouseEventMiddleDown &&
              MOUSEEVENTF_MIDDLEUP == mouseEventMiddleUp && MOUSEEVENTF_WHEEL == mouseEventWheel &&
              MOUSEEVENTF_VIRTUALDESK == mouseEventVirtualDesk &&
              MOUSEEVENTF_ABSOLUTE == mouseEventAbsolute && WHEEL_DELTA == wheelDelta);

// One record per call. Neither the count of records inserted nor the thread's last error is
// examined: refused input is lost without notice, and Wine leaves error 1400 behind even when
// the input went through.
void sendOne(const void* record) {
    using SendInputFunction = UINT(WINAPI*)(UINT, const void*, int);
    if (FARPROC address = procSendInput.address()) {
        reinterpret_cast<SendInputFunction>(reinterpret_cast<void*>(address))(1, record,
                                                                              inputRecordSize);
    }
}

// Threads: any, one call at a time (the injector holds no state).
class SendInputInjector final : public InputInjector {
public:
    void sendMouseInput(std::uint32_t flags, std::int32_t dx, std::int32_t dy,
                        std::uint32_t mouseData) override {
        mouseInputEvent record{};
        record.inputType = inputMouse;
        record.mi.dx = dx;
        record.mi.dy = dy;
        record.mi.mouseData = mouseData;
        record.mi.dwFlags = flags;
        sendOne(&record);
    }

    // Extended keys go with their flag and scan code, as a keyboard sends them; the others
    // keep scan code 0 (Windows derives it from the virtual key) as they always have.
    void sendKeybdInput(std::uint16_t vk, bool keyUp) override {
        keybdInputEvent record{};
        record.inputType = inputKeyboard;
        record.ki.wVk = vk;
        record.ki.dwFlags = keyUp ? keyEventKeyUp : 0;
        if (isExtendedKey(vk)) {
            record.ki.dwFlags |= keyEventExtendedKey;
            record.ki.wScan = static_cast<std::uint16_t>(scanCode(vk) & 0xFF);
        }
        sendOne(&record);
    }

private:
    static std::uint32_t scanCode(std::uint16_t vk) {
        using MapVirtualKeyFunction = UINT(WINAPI*)(UINT, UINT);
        if (FARPROC address = procMapVirtualKey.address()) {
            return reinterpret_cast<MapVirtualKeyFunction>(reinterpret_cast<void*>(address))(
                vk, mapVkToVscEx);
        }
        return 0;
    }
};

}  // namespace

Result<std::unique_ptr<InputInjector>> newInputInjector() {
    return std::make_unique<SendInputInjector>();
}
