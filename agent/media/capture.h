// The screen capturer: copies the whole screen (every monitor, as the one rectangle it was
// created with) into a buffer of 32-bit pixels, one frame per call, with the mouse pointer
// drawn in where it is.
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

// The size of the frames taken of a screen of `width` × `height`: the encoder's 4:2:0 picture
// needs an even width and height, so an odd one loses its last column or row. The first time a
// process sees a given odd size it says so in the log.
struct FrameSize {
    std::int64_t width = 0;
    std::int64_t height = 0;
    bool operator==(const FrameSize&) const = default;
};
FrameSize frameSizeFor(std::int64_t screenWidth, std::int64_t screenHeight);

// Threads: created on one thread, then used and closed on one other thread (or closed by the
// creating thread when it never gets that far); never by two at once, so no lock.
class ScreenCapturer {
public:
    virtual ~ScreenCapturer() = default;  // closes

    // The size of every frame (frameSizeFor the screen's size when the capturer was created);
    // fixed for the capturer's life, whatever later happens to the screen.
    virtual std::int64_t width() const = 0;
    virtual std::int64_t height() const = 0;

    // Whether the screen's rectangle is no longer the one the capturer was created for (a
    // monitor plugged in or out, a resolution or scale change): its owner then replaces it.
    // Cheap enough to ask before every frame.
    virtual bool screenChanged() = 0;

    // The next frame, in the capturer's own buffer: it stays valid until the next captureFrame
    // or close. A failed frame leaves the capturer usable.
    virtual Result<Frame> captureFrame() = 0;

    // Releases what the capturer holds; later calls do nothing.
    virtual void close() = 0;

    // How frames are copied ("gdi", "xshm", "xgetimage"), for tests and benchmarks.
    virtual std::string_view method() const = 0;
};

Result<std::unique_ptr<ScreenCapturer>> newScreenCapturer();
