#include "input.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <variant>

#include "format.h"
#include "json.h"

const std::array<KeyCodeEntry, 81> jsCodeToVK = {{
    {"KeyA", 0x41},         {"KeyB", 0x42},         {"KeyC", 0x43},       {"KeyD", 0x44},
    {"KeyE", 0x45},         {"KeyF", 0x46},         {"KeyG", 0x47},       {"KeyH", 0x48},
    {"KeyI", 0x49},         {"KeyJ", 0x4A},         {"KeyK", 0x4B},       {"KeyL", 0x4C},
    {"KeyM", 0x4D},         {"KeyN", 0x4E},         {"KeyO", 0x4F},       {"KeyP", 0x50},
    {"KeyQ", 0x51},         {"KeyR", 0x52},         {"KeyS", 0x53},       {"KeyT", 0x54},
    {"KeyU", 0x55},         {"KeyV", 0x56},         {"KeyW", 0x57},       {"KeyX", 0x58},
    {"KeyY", 0x59},         {"KeyZ", 0x5A},         {"Digit0", 0x30},     {"Digit1", 0x31},
    {"Digit2", 0x32},       {"Digit3", 0x33},       {"Digit4", 0x34},     {"Digit5", 0x35},
    {"Digit6", 0x36},       {"Digit7", 0x37},       {"Digit8", 0x38},     {"Digit9", 0x39},
    {"F1", 0x70},           {"F2", 0x71},           {"F3", 0x72},         {"F4", 0x73},
    {"F5", 0x74},           {"F6", 0x75},           {"F7", 0x76},         {"F8", 0x77},
    {"F9", 0x78},           {"F10", 0x79},          {"F11", 0x7A},        {"F12", 0x7B},
    {"Enter", 0x0D},        {"Escape", 0x1B},       {"Backspace", 0x08},  {"Tab", 0x09},
    {"Space", 0x20},        {"ShiftLeft", 0xA0},    {"ShiftRight", 0xA1}, {"ControlLeft", 0xA2},
    {"ControlRight", 0xA3}, {"AltLeft", 0xA4},      {"AltRight", 0xA5},   {"ArrowLeft", 0x25},
    {"ArrowUp", 0x26},      {"ArrowRight", 0x27},   {"ArrowDown", 0x28},  {"Home", 0x24},
    {"End", 0x23},          {"PageUp", 0x21},       {"PageDown", 0x22},   {"Delete", 0x2E},
    {"Insert", 0x2D},       {"CapsLock", 0x14},     {"Minus", 0xBD},      {"Equal", 0xBB},
    {"BracketLeft", 0xDB},  {"BracketRight", 0xDD}, {"Backslash", 0xDC},  {"Semicolon", 0xBA},
    {"Quote", 0xDE},        {"Comma", 0xBC},        {"Period", 0xBE},     {"Slash", 0xBF},
    {"Backquote", 0xC0},
}};

namespace {

using FieldTarget =
    std::variant<std::string InputEvent::*, double InputEvent::*, std::int64_t InputEvent::*>;

struct Field {
    std::string_view key;
    FieldTarget target;
};

constexpr Field fields[] = {
    {"type", &InputEvent::type},     {"x", &InputEvent::x},
    {"y", &InputEvent::y},           {"button", &InputEvent::button},
    {"deltaX", &InputEvent::deltaX}, {"deltaY", &InputEvent::deltaY},
    {"key", &InputEvent::key},       {"code", &InputEvent::code},
};

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    return std::ranges::equal(a, b, {}, lower, lower);
}

const Field* fieldFor(std::string_view key) {
    for (const Field& field : fields) {
        if (field.key == key) {
            return &field;
        }
    }
    for (const Field& field : fields) {
        if (equalsIgnoringCase(field.key, key)) {
            return &field;
        }
    }
    return nullptr;
}

// Stores `value` (known not to be null) into `event` when its type fits the field.
Result<void> store(InputEvent& event, const Field& field, const nlohmann::json& value) {
    struct Visitor {
        InputEvent& event;
        const nlohmann::json& value;
        bool operator()(std::string InputEvent::*member) const {
            if (!value.is_string()) {
                return false;
            }
            event.*member = value.get<std::string>();
            return true;
        }
        bool operator()(double InputEvent::*member) const {
            if (!value.is_number()) {
                return false;
            }
            event.*member = value.get<double>();
            return true;
        }
        bool operator()(std::int64_t InputEvent::*member) const {
            // Written with a fraction or an exponent, the parser calls it a float.
            const bool fits = value.is_number_integer() &&
                              (!value.is_number_unsigned() ||
                               value.get<std::uint64_t>() <=
                                   std::uint64_t(std::numeric_limits<std::int64_t>::max()));
            if (!fits) {
                return false;
            }
            event.*member = value.get<std::int64_t>();
            return true;
        }
    };
    if (!std::visit(Visitor{event, value}, field.target)) {
        return fail(textf("%q does not fit %s", field.key, std::string_view(jsonTypeName(value))));
    }
    return {};
}

struct ButtonFlags {
    std::uint32_t down;
    std::uint32_t up;
};

constexpr ButtonFlags leftButton{mouseEventLeftDown, mouseEventLeftUp};
constexpr ButtonFlags middleButton{mouseEventMiddleDown, mouseEventMiddleUp};
constexpr ButtonFlags rightButton{mouseEventRightDown, mouseEventRightUp};

// In the order in which held buttons are released.
constexpr ButtonFlags mouseButtons[] = {leftButton, rightButton, middleButton};

// None for the browser's button numbers we do not inject (back, forward ...).
std::optional<ButtonFlags> buttonFlags(std::int64_t button) {
    switch (button) {
        case 0:
            return leftButton;
        case 1:
            return middleButton;
        case 2:
            return rightButton;
        default:
            return std::nullopt;
    }
}

void remoteMouseMove(InputInjector& injector, double xFrac, double yFrac) {
    injector.sendMouseInput(mouseEventMove | mouseEventVirtualDesk | mouseEventAbsolute,
                            absoluteCoordinate(xFrac), absoluteCoordinate(yFrac), 0);
}

// Does not move the pointer: the button acts where the preceding move put it.
void remoteMouseButton(InputInjector& injector, std::int64_t button, bool down) {
    if (const auto flags = buttonFlags(button)) {
        injector.sendMouseInput(down ? flags->down : flags->up, 0, 0, 0);
    }
}

void remoteMouseWheel(InputInjector& injector, double deltaY) {
    injector.sendMouseInput(mouseEventWheel, 0, 0, wheelAmount(deltaY));
}

void remoteKeyEvent(InputInjector& injector, std::string_view code, bool down) {
    if (const auto vk = virtualKeyForCode(code)) {
        injector.sendKeybdInput(*vk, !down);
    }
}

}  // namespace

Result<InputEvent> decodeInputEvent(std::string_view raw) {
    auto members = jsonObjectMembers(raw);
    if (!members) {
        return std::unexpected(members.error());
    }
    InputEvent event;
    if (!*members) {
        return event;  // the text null
    }
    for (const JsonMember& member : **members) {
        const Field* field = fieldFor(member.key);
        if (field == nullptr) {
            continue;
        }
        // The member's text is part of a document that parsed, so it parses on its own too.
        const nlohmann::json value = nlohmann::json::parse(member.value, nullptr, false);
        if (value.is_discarded()) {
            return fail(textf("%q is not a JSON value", member.key));
        }
        if (value.is_null()) {
            continue;
        }
        if (Result<void> stored = store(event, *field, value); !stored) {
            return std::unexpected(stored.error());
        }
    }
    return event;
}

std::optional<std::uint16_t> virtualKeyForCode(std::string_view code) {
    const auto entry = std::ranges::find(jsCodeToVK, code, &KeyCodeEntry::code);
    if (entry == jsCodeToVK.end()) {
        return std::nullopt;
    }
    return entry->vk;
}

bool isExtendedKey(std::uint16_t vk) {
    switch (vk) {
        case 0xA3:  // ControlRight
        case 0xA5:  // AltRight
        case 0x21:  // PageUp
        case 0x22:  // PageDown
        case 0x23:  // End
        case 0x24:  // Home
        case 0x25:  // the four arrows
        case 0x26:
        case 0x27:
        case 0x28:
        case 0x2D:  // Insert
        case 0x2E:  // Delete
            return true;
        default:
            return false;
    }
}

double clamp01(double v) {
    if (!(v > 0)) {
        return 0;
    }
    return v > 1 ? 1 : v;
}

std::int32_t absoluteCoordinate(double fraction) {
    // Windows and the X injector both take n to the pixel n·W/65536, rounded down. A browser
    // names a pixel by its left edge (x/W), which the plain n = f·65535 would put just below x:
    // every click one pixel left of and above the one the viewer meant, and the last column and
    // row out of reach. Rounding f·65536 up lands on x itself.
    const double n = std::ceil(clamp01(fraction) * 65536.0);
    return static_cast<std::int32_t>(std::min(n, 65535.0));
}

std::uint32_t wheelAmount(double deltaY) {
    if (std::isnan(deltaY)) {
        return 0;
    }
    const double amount = std::clamp(std::trunc(-deltaY), -2147483648.0, 2147483647.0);
    return static_cast<std::uint32_t>(static_cast<std::int32_t>(amount));
}

void handleInputMessage(InputInjector& injector, std::string_view raw) {
    Result<InputEvent> decoded = decodeInputEvent(raw);
    if (!decoded) {
        return;
    }
    const InputEvent& event = *decoded;
    if (event.type == "mousemove") {
        remoteMouseMove(injector, event.x, event.y);
    } else if (event.type == "mousedown" || event.type == "mouseup") {
        remoteMouseMove(injector, event.x, event.y);
        remoteMouseButton(injector, event.button, event.type == "mousedown");
    } else if (event.type == "wheel") {
        remoteMouseWheel(injector, event.deltaY);
    } else if (event.type == "keydown" || event.type == "keyup") {
        remoteKeyEvent(injector, event.code, event.type == "keydown");
    }
}

void HeldInputTracker::sendMouseInput(std::uint32_t flags, std::int32_t dx, std::int32_t dy,
                                      std::uint32_t mouseData) {
    inner_.sendMouseInput(flags, dx, dy, mouseData);
    for (const ButtonFlags& button : mouseButtons) {
        if (flags & button.down) {
            heldButtons_ |= button.down;
        }
        if (flags & button.up) {
            heldButtons_ &= ~button.down;
        }
    }
}

void HeldInputTracker::sendKeybdInput(std::uint16_t vk, bool keyUp) {
    inner_.sendKeybdInput(vk, keyUp);
    std::erase(heldKeys_, vk);
    if (!keyUp) {
        heldKeys_.push_back(vk);  // an auto-repeated press moves it to the end
    }
}

void HeldInputTracker::releaseAll() {
    for (const ButtonFlags& button : mouseButtons) {
        if (heldButtons_ & button.down) {
            sendMouseInput(button.up, 0, 0, 0);
        }
    }
    while (!heldKeys_.empty()) {
        sendKeybdInput(heldKeys_.back(), true);
    }
}

RemoteInput::RemoteInput(std::unique_ptr<InputInjector> injector)
    : injector_(std::move(injector)), tracker_(*injector_) {}

RemoteInput::~RemoteInput() {
    close();
}

void RemoteInput::handleInputMessage(std::string_view raw) {
    std::lock_guard lock(mu_);
    if (!closed_) {
        ::handleInputMessage(tracker_, raw);
    }
}

void RemoteInput::close() {
    std::lock_guard lock(mu_);
    if (!closed_) {
        tracker_.releaseAll();
        closed_ = true;
    }
}
