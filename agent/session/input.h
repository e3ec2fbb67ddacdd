// The viewer's mouse and keyboard events from the "input" data channel: their JSON form, the
// table of the keyboard's physical keys, and the per-session handler that injects them.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "error.h"
#include "inject.h"

// One viewer event as its message carries it; members the message lacks stay zero or empty.
struct InputEvent {
    std::string type;
    double x = 0;             // fraction of the picture's width, 0 left edge ... 1 right edge
    double y = 0;             // fraction of the picture's height, 0 top edge ... 1 bottom edge
    std::int64_t button = 0;  // browser numbering: 0 main, 1 middle, 2 secondary
    double deltaX = 0;        // accepted, never used
    double deltaY = 0;        // browser sense: positive scrolls the content down
    std::string key;          // accepted, never used
    std::string code;         // physical key, e.g. "KeyA", "ShiftLeft"

    bool operator==(const InputEvent&) const = default;
};

// Keys match their member exactly or else without regard to letter case, and members are
// applied in document order, so a repeated key's last value wins; unknown keys are ignored and
// null leaves a member as it is. A wrong JSON type on any member we know, a "button" with a
// fraction or an exponent or outside 64 bits, a top level other than an object, and text that
// is not JSON fail the whole message. The text null decodes to an empty event.
Result<InputEvent> decodeInputEvent(std::string_view raw);

// The browser key codes the agent injects: every key of the PC keyboards in use (ISO, ANSI and
// the Brazilian and Japanese extras), each as the key at that place, whatever its layout prints
// on it. Constant, so any thread may read it.
extern const std::array<PhysicalKey, 119> physicalKeys;

// nullptr for a code the table does not have (codes match exactly, letter case included).
const PhysicalKey* keyForCode(std::string_view code);

// `v` limited to 0 ... 1 (NaN counts as 0).
double clamp01(double v);

// A fraction of the picture as the normalised absolute coordinate 0 ... 65535, such that the
// pixel x of a screen W wide, sent as x/W, comes back as x (n·W/65536 rounded down).
std::int32_t absoluteCoordinate(double fraction);

// The wheel amount for a browser deltaY: negated (the browser's down is Windows' negative),
// truncated toward zero and limited to the signed 32-bit range, as its unsigned bit pattern.
std::uint32_t wheelAmount(double deltaY);

// One record for an injector, as a message asks for it.
struct InputRecord {
    const PhysicalKey* key = nullptr;  // a keyboard record when set, else a mouse record
    bool keyUp = false;
    std::uint32_t flags = 0;
    std::int32_t dx = 0;
    std::int32_t dy = 0;
    std::uint32_t mouseData = 0;

    // An absolute move and nothing else: a later one makes it pointless.
    bool isMove() const {
        return key == nullptr &&
               flags == (mouseEventMove | mouseEventVirtualDesk | mouseEventAbsolute);
    }
    void injectInto(InputInjector& injector) const;
};

// What one message asks for: none, one or two records (a press is a move and the button).
struct InputRecords {
    std::array<InputRecord, 2> records;
    std::size_t count = 0;

    const InputRecord* begin() const { return records.data(); }
    const InputRecord* end() const { return records.data() + count; }
};

// Decodes one message into its records; an undecodable message, an unknown event kind, an
// unknown key code or button give none (or only the move), without a trace.
InputRecords inputRecords(std::string_view raw);

// Decodes one message and injects what it asks for into `injector` at once.
void handleInputMessage(InputInjector& injector, std::string_view raw);

// An injector in front of another that remembers which mouse buttons and keys it has pressed
// and not released yet, so that they can all be let go at once.
//
// Threads: as its inner injector, one thread at a time.
class HeldInputTracker final : public InputInjector {
public:
    explicit HeldInputTracker(InputInjector& inner) : inner_(inner) {}

    void sendMouseInput(std::uint32_t flags, std::int32_t dx, std::int32_t dy,
                        std::uint32_t mouseData) override;
    void sendKeybdInput(const PhysicalKey& key, bool keyUp) override;

    // Releases every held button (left, right, middle), then every held key, the last pressed
    // first; each as a record of its own. Keys are held by where they are on the keyboard, so
    // the key that goes up is the one that went down, whatever the layout has become since.
    void releaseAll();

private:
    InputInjector& inner_;
    std::uint32_t heldButtons_ = 0;      // the ...Down flags of the buttons held
    std::vector<PhysicalKey> heldKeys_;  // in the order they went down
};

// The input side of one remote session: the session manager creates it with the session,
// passes it every message of the "input" channel and closes it at teardown. Whatever the
// viewer still holds down then is released, and messages that arrive after that are dropped,
// so nothing stays pressed for the local user once the session is over.
//
// A viewer can send far faster than the desktop takes input, so the channel's thread only
// decodes and queues, and a thread of the session's own injects. Of consecutive moves only the
// latest is injected (the pointer goes where the viewer's is now, and a move before a press is
// kept so the click lands where it was meant); presses, releases and wheel turns are never
// dropped. If more of them than the bound wait, the desktop is not keeping up: rather than
// lag minutes behind the viewer, the input stops (what it holds is let go) and onFlood is
// told, once, so that the session ends.
//
// Threads: handleInputMessage() on the thread that delivers the channel's messages (the WebRTC
// facility's), one message at a time; close() and drain() from any thread but the injector's,
// possibly while a message is being handled; onFlood on the delivering thread, no lock held. The
// injector thread alone touches tracker_ (and the injector) while it runs; close() does so only
// after joining it. mu_ guards queue_, pendingChanges_, injecting_, closed_, flooded_ and stopped_.
class RemoteInput {
public:
    // Waiting presses, releases and wheel turns beyond which the input is given up.
    static constexpr std::size_t defaultMaxPendingChanges = 1000;

    explicit RemoteInput(std::unique_ptr<InputInjector> injector,
                         std::function<void()> onFlood = {},
                         std::size_t maxPendingChanges = defaultMaxPendingChanges);
    ~RemoteInput();  // closes
    RemoteInput(const RemoteInput&) = delete;
    RemoteInput& operator=(const RemoteInput&) = delete;

    // `raw` is one message's bytes, text and binary messages alike. Never fails, never waits
    // for the injection.
    void handleInputMessage(std::string_view raw);

    // Returns once nothing is queued or being injected (after a flood: once what was held is
    // let go), or once closed: with no message handed in meanwhile, everything handed in
    // before has been injected.
    void drain();

    // Drops what is queued, waits for the record being injected, releases what is still held
    // and stops injecting; later calls do nothing. Nothing is injected once it returns.
    void close();

private:
    void run();

    std::unique_ptr<InputInjector> injector_;
    HeldInputTracker tracker_;
    const std::function<void()> onFlood_;
    const std::size_t maxPendingChanges_;

    std::mutex mu_;
    std::condition_variable changed_;
    std::deque<InputRecord> queue_;
    std::size_t pendingChanges_ = 0;  // the records in queue_ that are not moves
    bool injecting_ = false;
    bool closed_ = false;
    bool flooded_ = false;
    bool stopped_ = false;  // the injector thread has let go of everything after a flood
    std::jthread thread_;   // last: it starts once everything it uses exists
};
