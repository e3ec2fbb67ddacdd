// The input-injection seam for tests: every record it is given becomes a journal line,
// "mouse <flags> <dx> <dy> <mouseData>" with flags and mouseData in hex, or
// "key <code> down|up" with the physical key's browser code. The seam has no failure to script:
// refused input is lost silently.
#pragma once

#include <cstdio>
#include <string>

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
    void sendKeybdInput(const PhysicalKey& key, bool keyUp) override {
        journal_.add("key " + std::string(key.code) + (keyUp ? " up" : " down"));
    }

private:
    Journal& journal_;
};
