// The viewer's input events: every message of the data channel, one per line of the fuzz
// input, through the session's input side into a recording injector. Nothing a viewer sends
// may put the pointer outside the desktop, press a key the table does not have, or leave a
// button or key held down once the session closes.
#include <algorithm>
#include <memory>
#include <set>
#include <string>

#include "fuzz.h"
#include "input.h"

namespace {

class CheckingInjector final : public InputInjector {
public:
    explicit CheckingInjector(std::set<std::uint32_t>& held) : held_(held) {}

    void sendMouseInput(std::uint32_t flags, std::int32_t dx, std::int32_t dy,
                        std::uint32_t) override {
        if (flags & mouseEventAbsolute) {
            FUZZ_CHECK(dx >= 0 && dx <= 65535 && dy >= 0 && dy <= 65535);
        }
        constexpr std::pair<std::uint32_t, std::uint32_t> buttons[] = {
            {mouseEventLeftDown, mouseEventLeftUp},
            {mouseEventRightDown, mouseEventRightUp},
            {mouseEventMiddleDown, mouseEventMiddleUp}};
        for (const auto& [down, up] : buttons) {
            if (flags & down) {
                held_.insert(down << 16);
            }
            if (flags & up) {
                held_.erase(down << 16);
            }
        }
    }

    void sendKeybdInput(const PhysicalKey& key, bool keyUp) override {
        FUZZ_CHECK(std::ranges::find(physicalKeys, key) != physicalKeys.end());
        if (keyUp) {
            held_.erase(key.scanCode);
        } else {
            held_.insert(key.scanCode);
        }
    }

private:
    std::set<std::uint32_t>& held_;  // scan codes, and button flags shifted past them
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text = fuzzText(data, size);
    const Result<InputEvent> decoded = decodeInputEvent(text);
    // A move written as browsers write it takes a shorter way: it must decode as the same
    // text does when spaced out, which takes the parser's.
    if (text.starts_with("{") && !text.starts_with("{ ")) {
        const std::string spaced = "{ " + std::string(text.substr(1));
        const Result<InputEvent> slow = decodeInputEvent(spaced);
        FUZZ_CHECK(bool(decoded) == bool(slow));
        FUZZ_CHECK(!decoded || *decoded == *slow);
    }
    std::set<std::uint32_t> held;
    {
        RemoteInput input(std::make_unique<CheckingInjector>(held));
        while (!text.empty()) {
            const std::size_t end = text.find('\n');
            input.handleInputMessage(text.substr(0, end));
            text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        }
        input.close();
        FUZZ_CHECK(held.empty());
    }
    return 0;
}
