// The input-injection seam for tests: every record it is given becomes a journal line,
// "mouse <flags> <dx> <dy> <mouseData>" with flags and mouseData in hex, or
// "key <vk> down|up" with the virtual-key code in hex. The seam has no failure to script:
// refused input is lost silently.
#pragma once

#include <cstdio>

#include "inject.h"
#include "journal.h"

// Threads: those of its journal.
class RecordingInjector final : public InputInjector {
public:
    explicit RecordingInjector(Journal& journal) : journal_(journal) {}

    void sendMouseInput(std::uint32_t flags, std::int32_t dx, std::int32_t dy,
                        std::uint32_t mouseData) override {
        char line[64];
        std::snprintf(line, sizeof line, "mouse 0x%04X %d %d 0x%X", unsigned(flags), int(dx),
                      int(dy), unsigned(mouseData));
        journal_.add(line);
    }
    void sendKeybdInput(std::uint16_t vk, bool keyUp) override {
        char line[32];
        std::snprintf(line, sizeof line, "key 0x%02X %s", unsigned(vk), keyUp ? "up" : "down");
        journal_.add(line);
    }

private:
    Journal& journal_;
};
