// The screen capturer's contract, which the X and the GDI capturers both keep: a frame is the
// whole screen pixel for pixel, rows from the top, in one buffer that every frame reuses. Each
// OS's fixture file supplies the screens the suite captures.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

struct Bgr {
    std::uint8_t b, g, r;
    bool operator==(const Bgr&) const = default;
};

// A test pattern in which neighbouring pixels, rows and channels all differ, and which differs
// from one seed to the next.
inline Bgr patternAt(int x, int y, int seed) {
    return {static_cast<std::uint8_t>(x * 5 + y + seed), static_cast<std::uint8_t>((y * 3) ^ x),
            static_cast<std::uint8_t>(x + y * 7 + seed * 13)};
}

// A screen with a borderless window at a fixed place, over everything else, that shows the
// pattern.
class PatternScreen {
public:
    struct Place {
        int left, top, width, height;
    };

    virtual ~PatternScreen() = default;
    // The screen's size as the OS gives it.
    virtual std::int64_t width() const = 0;
    virtual std::int64_t height() const = 0;
    virtual Place window() const = 0;
    // Paints the pattern of `seed` into the window.
    virtual void draw(int seed) = 0;
    // Lets the window system carry on, so that what was drawn can reach the screen.
    virtual void settle() = 0;
    // The whole screen as the OS itself gives it to the test.
    virtual std::vector<Bgr> pixels() = 0;
};

// One way this OS's capturer can meet a screen.
struct CaptureSetup {
    std::string name;    // for the test's name
    std::string method;  // what the capturer says it uses there
    std::function<std::unique_ptr<PatternScreen>()> makeScreen;
};

// For gtest's listing: the setup's name instead of its bytes.
inline void PrintTo(const CaptureSetup& setup, std::ostream* out) {
    *out << setup.name;
}

std::vector<CaptureSetup> captureSetups();
