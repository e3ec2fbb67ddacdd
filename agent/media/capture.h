// The screen capturer: copies the whole screen (every monitor, as the one rectangle it was
// created with) into a buffer of 32-bit pixels, one frame per call.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "error.h"

// `width` × `height` pixels, rows from the top of the screen down with no gap between them,
// each pixel the bytes blue, green, red and one that carries no meaning.
struct Frame {
    std::span<const std::uint8_t> pixels;
    std::int64_t width = 0;
    std::int64_t height = 0;
};

// Threads: created on one thread, then used and closed on one other thread (or closed by the
// creating thread when it never gets that far); never by two at once, so no lock.
class ScreenCapturer {
public:
    virtual ~ScreenCapturer() = default;  // closes

    // The size is fixed for the capturer's life, whatever later happens to the screen.
    virtual std::int64_t width() const = 0;
    virtual std::int64_t height() const = 0;

    // The next frame, in the capturer's own buffer: it stays valid until the next captureFrame
    // or close. A failed frame leaves the capturer usable.
    virtual Result<Frame> captureFrame() = 0;

    // Releases what the capturer holds; later calls do nothing.
    virtual void close() = 0;

    // How frames are copied ("gdi", "xshm", "xgetimage"), for tests and benchmarks.
    virtual std::string_view method() const = 0;
};

Result<std::unique_ptr<ScreenCapturer>> newScreenCapturer();
