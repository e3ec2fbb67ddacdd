#include <cstddef>
#include <cstdint>
#include <map>

#include "inject.h"
#include "win32.h"

namespace {

SystemProc procSendInput(L"user32.dll", "SendInput");
SystemProc procMapVirtualKeyEx(L"user32.dll", "MapVirtualKeyExW");
SystemProc procGetForegroundWindow(L"user32.dll", "GetForegroundWindow");
SystemProc procGetWindowThreadProcessId(L"user32.dll", "GetWindowThreadProcessId");
SystemProc procGetKeyboardLayout(L"user32.dll", "GetKeyboardLayout");

constexpr std::uint32_t inputMouse = 0;     // INPUT_MOUSE
constexpr std::uint32_t inputKeyboard = 1;  // INPUT_KEYBOARD
constexpr std::uint32_t keyEventExtendedKey = 0x0001;
constexpr std::uint32_t keyEventKeyUp = 0x0002;
constexpr std::uint32_t keyEventScanCode = 0x0008;
constexpr std::uint32_t mapVscToVkEx = 3;  // MAPVK_VSC_TO_VK_EX: E0 in the high byte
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
              KEYEVENTF_SCANCODE == keyEventScanCode && MAPVK_VSC_TO_VK_EX == mapVscToVkEx);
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

// The virtual key the keyboard layout of the window that gets the keys gives the key at scan
// code `scanCode` (0xE0nn for the extended ones); 0 when it has none there.
std::uint16_t layoutVirtualKey(std::uint16_t scanCode) {
    const std::uintptr_t foreground = procGetForegroundWindow.call();
    // No foreground window (the secure desktop is up): this thread's layout, the user's default.
    const std::uintptr_t thread =
        foreground != 0 ? procGetWindowThreadProcessId.call(foreground, std::uintptr_t{0}) : 0;
    const std::uintptr_t layout = procGetKeyboardLayout.call(thread);
    return static_cast<std::uint16_t>(
        procMapVirtualKeyEx.call(std::uintptr_t{scanCode}, std::uintptr_t{mapVscToVkEx}, layout));
}

// Keys go as the physical key, the scan code with KEYEVENTF_SCANCODE, so that Windows lets the
// layout of the window they go to decide what they mean, as it does for a local keyboard, and
// programs that read scan codes (games, virtual machines, remote-desktop and terminal clients)
// get the key itself. Windows ignores the virtual key of such a record; Wine 8 takes it as it
// is and would deliver VK 0, so every record carries the virtual key Windows itself would
// derive. For the typing area that is the layout's; for the rest the table's, which every
// layout agrees on and which Wine 8's layout gets wrong for the extended keys (it drops the E0
// prefix: the right Alt would be the left one, the keypad's / the main keyboard's).
//
// Threads: one call at a time (the session's injector thread, then the one that closes the
// session's input); down_ is this object's own.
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

    void sendKeybdInput(const PhysicalKey& key, bool keyUp) override {
        keybdInputEvent record{};
        record.inputType = inputKeyboard;
        record.ki.wVk = virtualKeyFor(key, keyUp);
        record.ki.dwFlags = keyUp ? keyEventKeyUp : 0;
        if ((key.scanCode >> 8) == 0xE1) {
            // Pause is E1 1D 45 on the wire, which no scan-code record can carry: it goes by its
            // virtual key, with the scan code Windows reports for it.
            record.ki.wScan = pauseReportedScanCode;
        } else {
            record.ki.wScan = static_cast<std::uint16_t>(key.scanCode & 0xFF);
            record.ki.dwFlags |= keyEventScanCode | (key.extended() ? keyEventExtendedKey : 0);
        }
        sendOne(&record);
    }

private:
    static constexpr std::uint16_t pauseReportedScanCode = 0x45;

    // A key goes up with the virtual key it went down with: when the layout changes in between,
    // Windows' record of the key (and Wine's, which goes by the virtual key) is let go.
    std::uint16_t virtualKeyFor(const PhysicalKey& key, bool keyUp) {
        const auto held = down_.find(key.scanCode);
        if (held != down_.end()) {
            const std::uint16_t vk = held->second;
            if (keyUp) {
                down_.erase(held);
            }
            return vk;
        }
        const std::uint16_t vk = key.vk != 0 ? key.vk : layoutVirtualKey(key.scanCode);
        if (!keyUp) {
            down_.emplace(key.scanCode, vk);
        }
        return vk;
    }

    std::map<std::uint16_t, std::uint16_t> down_;  // scan code -> virtual key, of the keys down
};

}  // namespace

Result<std::unique_ptr<InputInjector>> newInputInjector() {
    return std::make_unique<SendInputInjector>();
}
