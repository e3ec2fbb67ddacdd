#include "input.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>
#include <variant>

#include "format.h"
#include "json.h"
#include "log.h"

// Grouped as the keys sit on the keyboard. The typing area's virtual keys are 0: the layout in use
// gives them (see PhysicalKey::vk).
const std::array<PhysicalKey, 119> physicalKeys = {{
    // The top row.
    {"Escape", 0x01, 1, 0x1B},
    {"F1", 0x3B, 59, 0x70},
    {"F2", 0x3C, 60, 0x71},
    {"F3", 0x3D, 61, 0x72},
    {"F4", 0x3E, 62, 0x73},
    {"F5", 0x3F, 63, 0x74},
    {"F6", 0x40, 64, 0x75},
    {"F7", 0x41, 65, 0x76},
    {"F8", 0x42, 66, 0x77},
    {"F9", 0x43, 67, 0x78},
    {"F10", 0x44, 68, 0x79},
    {"F11", 0x57, 87, 0x7A},
    {"F12", 0x58, 88, 0x7B},
    {"F13", 0x64, 183, 0x7C},
    {"F14", 0x65, 184, 0x7D},
    {"F15", 0x66, 185, 0x7E},
    {"F16", 0x67, 186, 0x7F},
    {"F17", 0x68, 187, 0x80},
    {"F18", 0x69, 188, 0x81},
    {"F19", 0x6A, 189, 0x82},
    {"F20", 0x6B, 190, 0x83},
    {"F21", 0x6C, 191, 0x84},
    {"F22", 0x6D, 192, 0x85},
    {"F23", 0x6E, 193, 0x86},
    {"F24", 0x76, 194, 0x87},
    {"PrintScreen", 0xE037, 99, 0x2C},
    {"ScrollLock", 0x46, 70, 0x91},
    {"Pause", 0xE11D, 119, 0x13},
    // The typing area, row by row.
    {"Backquote", 0x29, 41, 0},
    {"Digit1", 0x02, 2, 0},
    {"Digit2", 0x03, 3, 0},
    {"Digit3", 0x04, 4, 0},
    {"Digit4", 0x05, 5, 0},
    {"Digit5", 0x06, 6, 0},
    {"Digit6", 0x07, 7, 0},
    {"Digit7", 0x08, 8, 0},
    {"Digit8", 0x09, 9, 0},
    {"Digit9", 0x0A, 10, 0},
    {"Digit0", 0x0B, 11, 0},
    {"Minus", 0x0C, 12, 0},
    {"Equal", 0x0D, 13, 0},
    {"IntlYen", 0x7D, 124, 0},  // Japanese: right of Equal
    {"Backspace", 0x0E, 14, 0x08},
    {"Tab", 0x0F, 15, 0x09},
    {"KeyQ", 0x10, 16, 0},
    {"KeyW", 0x11, 17, 0},
    {"KeyE", 0x12, 18, 0},
    {"KeyR", 0x13, 19, 0},
    {"KeyT", 0x14, 20, 0},
    {"KeyY", 0x15, 21, 0},
    {"KeyU", 0x16, 22, 0},
    {"KeyI", 0x17, 23, 0},
    {"KeyO", 0x18, 24, 0},
    {"KeyP", 0x19, 25, 0},
    {"BracketLeft", 0x1A, 26, 0},
    {"BracketRight", 0x1B, 27, 0},
    {"Backslash", 0x2B, 43, 0},  // ISO keyboards have it left of Enter, as their # key
    {"CapsLock", 0x3A, 58, 0x14},
    {"KeyA", 0x1E, 30, 0},
    {"KeyS", 0x1F, 31, 0},
    {"KeyD", 0x20, 32, 0},
    {"KeyF", 0x21, 33, 0},
    {"KeyG", 0x22, 34, 0},
    {"KeyH", 0x23, 35, 0},
    {"KeyJ", 0x24, 36, 0},
    {"KeyK", 0x25, 37, 0},
    {"KeyL", 0x26, 38, 0},
    {"Semicolon", 0x27, 39, 0},
    {"Quote", 0x28, 40, 0},
    {"Enter", 0x1C, 28, 0x0D},
    {"ShiftLeft", 0x2A, 42, 0xA0},
    {"IntlBackslash", 0x56, 86, 0},  // ISO: between the left Shift and Z
    {"KeyZ", 0x2C, 44, 0},
    {"KeyX", 0x2D, 45, 0},
    {"KeyC", 0x2E, 46, 0},
    {"KeyV", 0x2F, 47, 0},
    {"KeyB", 0x30, 48, 0},
    {"KeyN", 0x31, 49, 0},
    {"KeyM", 0x32, 50, 0},
    {"Comma", 0x33, 51, 0},
    {"Period", 0x34, 52, 0},
    {"Slash", 0x35, 53, 0},
    {"IntlRo", 0x73, 89, 0},  // Brazilian and Japanese: left of the right Shift
    {"ShiftRight", 0x36, 54, 0xA1},
    {"ControlLeft", 0x1D, 29, 0xA2},
    {"MetaLeft", 0xE05B, 125, 0x5B},
    {"AltLeft", 0x38, 56, 0xA4},
    {"Space", 0x39, 57, 0x20},
    {"AltRight", 0xE038, 100, 0xA5},
    {"MetaRight", 0xE05C, 126, 0x5C},
    {"ContextMenu", 0xE05D, 127, 0x5D},
    {"ControlRight", 0xE01D, 97, 0xA3},
    // The navigation block.
    {"Insert", 0xE052, 110, 0x2D},
    {"Home", 0xE047, 102, 0x24},
    {"PageUp", 0xE049, 104, 0x21},
    {"Delete", 0xE053, 111, 0x2E},
    {"End", 0xE04F, 107, 0x23},
    {"PageDown", 0xE051, 109, 0x22},
    {"ArrowUp", 0xE048, 103, 0x26},
    {"ArrowLeft", 0xE04B, 105, 0x25},
    {"ArrowDown", 0xE050, 108, 0x28},
    {"ArrowRight", 0xE04D, 106, 0x27},
    // The keypad: the digit keys' virtual keys are those they have with NumLock on, which
    // Windows itself derives from the scan code and the host's NumLock.
    {"NumLock", 0x45, 69, 0x90},
    {"NumpadDivide", 0xE035, 98, 0x6F},
    {"NumpadMultiply", 0x37, 55, 0x6A},
    {"NumpadSubtract", 0x4A, 74, 0x6D},
    {"Numpad7", 0x47, 71, 0x67},
    {"Numpad8", 0x48, 72, 0x68},
    {"Numpad9", 0x49, 73, 0x69},
    {"NumpadAdd", 0x4E, 78, 0x6B},
    {"Numpad4", 0x4B, 75, 0x64},
    {"Numpad5", 0x4C, 76, 0x65},
    {"Numpad6", 0x4D, 77, 0x66},
    {"Numpad1", 0x4F, 79, 0x61},
    {"Numpad2", 0x50, 80, 0x62},
    {"Numpad3", 0x51, 81, 0x63},
    {"NumpadEnter", 0xE01C, 96, 0x0D},
    {"Numpad0", 0x52, 82, 0x60},
    {"NumpadDecimal", 0x53, 83, 0x6E},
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

// Reads a message in one pass of the parser, members in document order, into an event. The
// viewer sends hundreds of messages a second, and the channel's thread must keep up with them;
// members we do not know are skipped whatever they hold.
class EventReader {
public:
    using json = nlohmann::json;

    bool null() { return scalar(json()); }
    bool boolean(bool value) { return scalar(json(value)); }
    bool number_integer(json::number_integer_t value) { return scalar(json(value)); }
    bool number_unsigned(json::number_unsigned_t value) { return scalar(json(value)); }
    bool number_float(json::number_float_t value, const json::string_t&) {
        return scalar(json(value));
    }
    bool string(json::string_t& value) { return scalar(json(std::move(value))); }
    bool binary(json::binary_t&) { return scalar(json::binary({})); }
    bool start_object(std::size_t) { return open(json::object()); }
    bool start_array(std::size_t) { return open(json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool key(json::string_t& name) {
        if (depth_ == 1) {
            field_ = fieldFor(name);
            key_ = std::move(name);
        }
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
        error = textf("invalid JSON: %s", std::string_view(e.what()));
        return false;
    }

    InputEvent event;
    std::optional<std::string> error;  // set when the text is JSON but not an event

private:
    bool scalar(const json& value) {
        if (depth_ == 0) {
            // Only the text null stands for an (empty) event on its own.
            return value.is_null() || wrongTopLevel(value);
        }
        if (depth_ == 1 && field_ != nullptr && !value.is_null()) {
            if (Result<void> stored = store(event, *field_, value); !stored) {
                error = stored.error().message();
                return false;
            }
        }
        return true;
    }
    // `kind` is an empty object or array, for its type's name.
    bool open(const json& kind) {
        if (depth_ == 0 && !kind.is_object()) {
            return wrongTopLevel(kind);
        }
        if (depth_ == 1 && field_ != nullptr) {
            error = textf("%q does not fit %s", key_, std::string_view(jsonTypeName(kind)));
            return false;
        }
        if (++depth_ > maxJsonDepth) {
            error = textf("invalid JSON: nested deeper than %d levels", maxJsonDepth);
            return false;
        }
        return true;
    }
    bool close() {
        --depth_;
        return true;
    }
    bool wrongTopLevel(const json& value) {
        error = textf("expected a JSON object, got %s", std::string_view(jsonTypeName(value)));
        return false;
    }

    int depth_ = 0;                 // objects and arrays open around the next value
    const Field* field_ = nullptr;  // of the top-level member whose value comes next
    std::string key_;
};

// The number at the start of `text` if it is one as JSON writes it (no "+", "inf", leading
// zeros or bare "."), with the number of characters it takes; nothing for any other text and
// for numbers a double cannot hold.
std::optional<std::pair<double, std::size_t>> jsonNumber(std::string_view text) {
    std::size_t i = 0;
    const auto digits = [&] {
        const std::size_t start = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            ++i;
        }
        return i - start;
    };
    if (i < text.size() && text[i] == '-') {
        ++i;
    }
    const std::size_t intStart = i;
    const std::size_t intDigits = digits();
    if (intDigits == 0 || (intDigits > 1 && text[intStart] == '0')) {
        return std::nullopt;
    }
    const std::size_t intEnd = i;
    if (i < text.size() && text[i] == '.') {
        ++i;
        if (digits() == 0) {
            return std::nullopt;
        }
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
            ++i;
        }
        if (digits() == 0) {
            return std::nullopt;
        }
    }
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + i, value);
    if (ec != std::errc() || end != text.data() + i) {
        return std::nullopt;
    }
    // The parser reads "-0" as the integer 0, which has no sign.
    if (i == intEnd && value == 0) {
        value = 0;
    }
    return std::pair(value, i);
}

// A move as browsers write it, {"type":"mousemove","x":X,"y":Y} without white space: most of
// a flood. Nothing for any other text, which the full reader then takes.
std::optional<InputEvent> plainMove(std::string_view raw) {
    constexpr std::string_view head = R"({"type":"mousemove","x":)";
    constexpr std::string_view middle = R"(,"y":)";
    if (!raw.starts_with(head)) {
        return std::nullopt;
    }
    raw.remove_prefix(head.size());
    const auto x = jsonNumber(raw);
    if (!x || !raw.substr(x->second).starts_with(middle)) {
        return std::nullopt;
    }
    raw.remove_prefix(x->second + middle.size());
    const auto y = jsonNumber(raw);
    if (!y || raw.substr(y->second) != "}") {
        return std::nullopt;
    }
    return InputEvent{.type = "mousemove", .x = x->first, .y = y->first};
}

InputRecord moveRecord(double xFrac, double yFrac) {
    return {.flags = mouseEventMove | mouseEventVirtualDesk | mouseEventAbsolute,
            .dx = absoluteCoordinate(xFrac),
            .dy = absoluteCoordinate(yFrac)};
}

void add(InputRecords& out, const InputRecord& record) {
    out.records[out.count++] = record;
}

}  // namespace

Result<InputEvent> decodeInputEvent(std::string_view raw) {
    if (std::optional<InputEvent> move = plainMove(raw)) {
        return *move;
    }
    if (raw.starts_with(utf8ByteOrderMark)) {
        raw.remove_prefix(utf8ByteOrderMark.size());
    }
    // The parser would skip a second mark as if it were the first.
    if (raw.starts_with(utf8ByteOrderMark)) {
        return fail("invalid JSON: a byte order mark that is not at the start of the text");
    }
    if (raw.find('\0') != std::string_view::npos) {
        return fail("invalid JSON: a NUL byte");
    }
    EventReader reader;
    if (!nlohmann::json::sax_parse(raw.begin(), raw.end(), &reader) || reader.error) {
        return fail(reader.error ? *reader.error : std::string("invalid JSON"));
    }
    return reader.event;
}

const PhysicalKey* keyForCode(std::string_view code) {
    const auto key = std::ranges::find(physicalKeys, code, &PhysicalKey::code);
    return key != physicalKeys.end() ? &*key : nullptr;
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

void InputRecord::injectInto(InputInjector& injector) const {
    if (key != nullptr) {
        injector.sendKeybdInput(*key, keyUp);
    } else {
        injector.sendMouseInput(flags, dx, dy, mouseData);
    }
}

InputRecords inputRecords(std::string_view raw) {
    InputRecords out;
    Result<InputEvent> decoded = decodeInputEvent(raw);
    if (!decoded) {
        return out;
    }
    const InputEvent& event = *decoded;
    if (event.type == "mousemove") {
        add(out, moveRecord(event.x, event.y));
    } else if (event.type == "mousedown" || event.type == "mouseup") {
        add(out, moveRecord(event.x, event.y));
        // The button record does not move the pointer: it acts where the move put it.
        if (const auto flags = buttonFlags(event.button)) {
            add(out, {.flags = event.type == "mousedown" ? flags->down : flags->up});
        }
    } else if (event.type == "wheel") {
        add(out, {.flags = mouseEventWheel, .mouseData = wheelAmount(event.deltaY)});
    } else if (event.type == "keydown" || event.type == "keyup") {
        if (const PhysicalKey* key = keyForCode(event.code)) {
            add(out, {.key = key, .keyUp = event.type == "keyup"});
        }
    }
    return out;
}

void handleInputMessage(InputInjector& injector, std::string_view raw) {
    for (const InputRecord& record : inputRecords(raw)) {
        record.injectInto(injector);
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

void HeldInputTracker::sendKeybdInput(const PhysicalKey& key, bool keyUp) {
    inner_.sendKeybdInput(key, keyUp);
    std::erase(heldKeys_, key);
    if (!keyUp) {
        heldKeys_.push_back(key);  // an auto-repeated press moves it to the end
    }
}

void HeldInputTracker::releaseAll() {
    for (const ButtonFlags& button : mouseButtons) {
        if (heldButtons_ & button.down) {
            sendMouseInput(button.up, 0, 0, 0);
        }
    }
    while (!heldKeys_.empty()) {
        const PhysicalKey key = heldKeys_.back();
        sendKeybdInput(key, true);
    }
}

RemoteInput::RemoteInput(std::unique_ptr<InputInjector> injector, std::function<void()> onFlood,
                         std::size_t maxPendingChanges)
    : injector_(std::move(injector)),
      tracker_(*injector_),
      onFlood_(std::move(onFlood)),
      maxPendingChanges_(maxPendingChanges),
      thread_([this] { run(); }) {}

RemoteInput::~RemoteInput() {
    close();
}

void RemoteInput::handleInputMessage(std::string_view raw) {
    // Decoded before the lock is taken: the injector thread never waits for the parser.
    const InputRecords records = inputRecords(raw);
    if (records.count == 0) {
        return;
    }
    std::size_t pending = 0;
    {
        std::lock_guard lock(mu_);
        if (closed_ || flooded_) {
            return;
        }
        for (const InputRecord& record : records) {
            if (record.isMove() && !queue_.empty() && queue_.back().isMove()) {
                queue_.back() = record;
                continue;
            }
            queue_.push_back(record);
            if (!record.isMove()) {
                ++pendingChanges_;
            }
        }
        if (pendingChanges_ > maxPendingChanges_) {
            pending = pendingChanges_;
            flooded_ = true;
            queue_.clear();
            pendingChanges_ = 0;
        }
    }
    changed_.notify_all();
    if (pending != 0) {
        logf(
            "the viewer's input came faster than this PC could take it (%d presses and "
            "releases waiting): input stops",
            pending);
        if (onFlood_) {
            onFlood_();
        }
    }
}

void RemoteInput::run() {
    std::unique_lock lock(mu_);
    while (true) {
        changed_.wait(lock, [&] { return !queue_.empty() || flooded_ || closed_; });
        if (closed_) {
            return;  // close() lets go of what is held once this thread is gone
        }
        if (flooded_) {
            // Nothing more comes in: what the viewer held is let go now, not at teardown.
            injecting_ = true;
            lock.unlock();
            tracker_.releaseAll();
            lock.lock();
            injecting_ = false;
            stopped_ = true;
            changed_.notify_all();
            return;
        }
        const InputRecord record = queue_.front();
        queue_.pop_front();
        if (!record.isMove()) {
            --pendingChanges_;
        }
        injecting_ = true;
        lock.unlock();
        record.injectInto(tracker_);
        lock.lock();
        injecting_ = false;
        changed_.notify_all();
    }
}

void RemoteInput::drain() {
    std::unique_lock lock(mu_);
    changed_.wait(lock,
                  [&] { return closed_ || (flooded_ ? stopped_ : queue_.empty() && !injecting_); });
}

void RemoteInput::close() {
    {
        std::lock_guard lock(mu_);
        if (closed_) {
            return;
        }
        closed_ = true;
        queue_.clear();
        pendingChanges_ = 0;
    }
    changed_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
    tracker_.releaseAll();
}
