// An injector for tests in front of a recording one, with a gate: while the gate is shut, the
// first record the injector is given waits in it (not yet journalled) until the gate opens,
// as on a desktop that takes its time with input. Everything handed in meanwhile piles up in
// front of the injector, where a test can look at what the input path makes of it.
#pragma once

#include <condition_variable>
#include <mutex>

#include "inject.h"
#include "recording_injector.h"

// Threads: any; mu_ guards open_ and held_.
class InjectorGate {
public:
    // Returns once a record waits in the shut gate.
    void waitUntilHeld() {
        std::unique_lock lock(mu_);
        changed_.wait(lock, [&] { return held_; });
    }

    // Lets the waiting record and all later ones through; the gate stays open.
    void open() {
        {
            std::lock_guard lock(mu_);
            open_ = true;
        }
        changed_.notify_all();
    }

    // The injector's thread.
    void pass() {
        std::unique_lock lock(mu_);
        if (open_) {
            return;
        }
        held_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_; });
    }

private:
    std::mutex mu_;
    std::condition_variable changed_;
    bool open_ = false;
    bool held_ = false;
};

// Threads: those of its journal; the gate must outlive it.
class GatedInjector final : public InputInjector {
public:
    GatedInjector(Journal& journal, InjectorGate& gate) : recorder_(journal), gate_(gate) {}

    void sendMouseInput(std::uint32_t flags, std::int32_t dx, std::int32_t dy,
                        std::uint32_t mouseData) override {
        gate_.pass();
        recorder_.sendMouseInput(flags, dx, dy, mouseData);
    }
    void sendKeybdInput(const PhysicalKey& key, bool keyUp) override {
        gate_.pass();
        recorder_.sendKeybdInput(key, keyUp);
    }

private:
    RecordingInjector recorder_;
    InjectorGate& gate_;
};
