/*
 * Checks screen capture against a window painted with a known pattern, once for each setup
 * captureSetups() returns. The test draws the pattern for a seed, frameShowing() captures until
 * patternMismatch() finds no difference, and the resulting frame is compared with the whole
 * screen's pixels. A second seed then shows that a later capture brings new content in the same
 * buffer. Each draw must come before the wait for its seed.
 */
#include "capture_contract.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "capture.h"
#include "fixtures.h"

using namespace std::chrono_literals;

namespace {

// Rows follow one another without padding at four bytes a pixel, and the fourth byte is ignored.
// In a frame 100 wide, x=2, y=1 starts at byte (100 + 2) * 4 = 408. Nothing checks bounds, so the
// pixel must lie inside the frame.
Bgr pixelOf(const Frame& frame, std::int64_t x, std::int64_t y) {
    const std::uint8_t* p =
        frame.pixels.data() + static_cast<std::size_t>((y * frame.width + x) * 4);
    return {p[0], p[1], p[2]};
}

// Where the frame differs from the pattern in the screen's window, or "".
std::string patternMismatch(const Frame& frame, const PatternScreen::Place& at, int seed) {
    for (int y = 0; y < at.height; ++y) {
        for (int x = 0; x < at.width; ++x) {
            const Bgr got = pixelOf(frame, at.left + x, at.top + y);
            const Bgr want = patternAt(x, y, seed);
            if (!(got == want)) {
                char text[96];
                std::snprintf(text, sizeof text, "at %d,%d: %02x%02x%02x instead of %02x%02x%02x",
                              at.left + x, at.top + y, got.r, got.g, got.b, want.r, want.g, want.b);
                return text;
            }
        }
    }
    return "";
}

class CaptureContract : public ::testing::TestWithParam<CaptureSetup> {
protected:
    // The first frame that shows the pattern of `seed`: a window reaches the screen a moment
    // after it has painted under some window systems.
    Result<Frame> frameShowing(ScreenCapturer& capturer, PatternScreen& screen, int seed) {
        Result<Frame> frame = fail("no frame");
        std::string mismatch;
        const bool shown = eventually(
            [&] {
                screen.settle();
                frame = capturer.captureFrame();
                // A failed capture leaves its error text here, so it counts as a mismatch and the
                // expectation below can print it.
                mismatch = frame ? patternMismatch(*frame, screen.window(), seed)
                                 : frame.error().message();
                return mismatch.empty();
            },
            10s);
        // Not an ASSERT, which GoogleTest allows only in functions returning void; the last
        // capture is returned even when the pattern never appeared.
        EXPECT_TRUE(shown) << mismatch;
        return frame;
    }
};

}  // namespace

TEST_P(CaptureContract, CopiesTheScreenPixelExact) {
    std::unique_ptr<PatternScreen> screen = GetParam().makeScreen();
    screen->draw(1);
    Result<std::unique_ptr<ScreenCapturer>> capturer = newScreenCapturer();
    ASSERT_TRUE(capturer) << capturer.error().message();
    EXPECT_EQ((*capturer)->method(), GetParam().method);
    const std::int64_t width = screen->width();
    const std::int64_t height = screen->height();
    EXPECT_EQ((*capturer)->width(), width);
    EXPECT_EQ((*capturer)->height(), height);

    Result<Frame> first = frameShowing(**capturer, *screen, 1);
    ASSERT_TRUE(first) << first.error().message();
    // Fatal, because the loops below index both pixel arrays by these sizes.
    ASSERT_EQ(first->width, width);
    ASSERT_EQ(first->height, height);
    ASSERT_EQ(first->pixels.size(), static_cast<std::size_t>(width * height * 4));
    // Everywhere else too, the frame is what the screen shows.
    const std::vector<Bgr> shown = screen->pixels();
    ASSERT_EQ(shown.size(), static_cast<std::size_t>(width * height));
    for (std::int64_t y = 0; y < height; ++y) {
        for (std::int64_t x = 0; x < width; ++x) {
            ASSERT_EQ(pixelOf(*first, x, y), shown[static_cast<std::size_t>(y * width + x)])
                << x << "," << y;
        }
    }

    // The next frame comes in the same buffer, with what the screen shows now.
    const std::uint8_t* buffer = first->pixels.data();
    // A different seed, so that a stale first frame cannot pass.
    screen->draw(2);
    Result<Frame> second = frameShowing(**capturer, *screen, 2);
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(second->pixels.data(), buffer);
    (*capturer)->close();
    (*capturer)->close();
}

INSTANTIATE_TEST_SUITE_P(ThisOS, CaptureContract, ::testing::ValuesIn(captureSetups()),
                         [](const ::testing::TestParamInfo<CaptureSetup>& setup) {
                             // GoogleTest makes this part of the test's name, so it must be unique
                             // and hold only letters, digits and underscores.
                             return setup.param.name;
                         });
