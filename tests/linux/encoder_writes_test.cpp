// The frame cutter ends a frame as soon as the read that completes it is in, relying on how the
// real encoder writes: each frame in one go, in pieces of 32 KiB and then the rest. Nothing else
// shows that this ffmpeg still writes so; here the real one runs with the agent's arguments on
// frames large enough to take several pieces, and every frame the cutter ended early must be the
// frame it would have cut with the whole stream in hand.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <thread>
#include <vector>

#include "encoder.h"
#include "h264.h"
#include "process.h"

namespace {

// Feeds `frames` frames of noise in changing blocks (frames of tens of kilobytes, key frames of
// more; the same noise on every call), then ends the input.
std::jthread feedNoise(PipedChild& child, std::int64_t width, std::int64_t height, int frames) {
    return std::jthread([&child, width, height, frames] {
        std::mt19937 random(7);
        std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width * height * 4));
        for (int n = 0; n < frames; ++n) {
            for (std::size_t i = 0; i < pixels.size(); i += 64) {
                pixels[i] = static_cast<std::uint8_t>(random());
            }
            if (!child.writeInput(pixels)) {
                return;
            }
        }
        child.closeInput();
    });
}

}  // namespace

TEST(RealEncoder, WritesEachFrameInWholePiecesAsTheCutterExpects) {
    Result<std::string> ffmpeg = findFFmpeg();
    if (!ffmpeg) {
        GTEST_SKIP() << ffmpeg.error().message();
    }
    constexpr std::int64_t width = 1280;
    constexpr std::int64_t height = 720;
    constexpr int frames = 45;
    Result<std::unique_ptr<PipedChild>> child = newPipedChild();
    ASSERT_TRUE(child);
    ASSERT_TRUE((*child)->start({*ffmpeg, encoderArguments(width, height)}));

    std::jthread feeder = feedNoise(**child, width, height, frames);

    AccessUnitCutter cutter;
    std::vector<AccessUnit> early;
    std::vector<std::uint8_t> stream;
    std::vector<std::uint8_t> buffer(1'048'576);
    for (;;) {
        const ReadResult read = (*child)->readOutput(buffer);
        const std::span<const std::uint8_t> bytes(buffer.data(), read.bytes);
        stream.insert(stream.end(), bytes.begin(), bytes.end());
        for (AccessUnit& unit : cutter.take(bytes)) {
            early.push_back(std::move(unit));
        }
        if (read.ended) {
            break;
        }
    }
    feeder.join();
    ASSERT_TRUE((*child)->wait(std::chrono::seconds(10)));
    if (std::optional<AccessUnit> last = cutter.finish()) {
        early.push_back(std::move(*last));
    }

    AccessUnitCutter whole;
    std::vector<AccessUnit> certain = whole.take(stream);
    if (std::optional<AccessUnit> last = whole.finish()) {
        certain.push_back(std::move(*last));
    }
    EXPECT_EQ(cutter.cutsTooEarly(), 0u);
    ASSERT_EQ(early.size(), static_cast<std::size_t>(frames));
    ASSERT_EQ(certain.size(), early.size());
    std::size_t multiPiece = 0;
    for (std::size_t i = 0; i < early.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(early[i].bytes, certain[i].bytes);
        EXPECT_EQ(early[i].keyFrame, certain[i].keyFrame);
        multiPiece += early[i].bytes.size() > AccessUnitCutter::encoderWriteSize ? 1 : 0;
    }
    EXPECT_GT(multiPiece, 0u) << "no frame took more than one piece: the test proves nothing";
}

// Each quality step's arguments as the real encoder takes them: it runs with every one, and on a
// picture that changes all over, each step's frames come to less than the one above and about
// the step's rate at most.
TEST(RealEncoder, EachQualityStepSendsLessThanTheOneAbove) {
    Result<std::string> ffmpeg = findFFmpeg();
    if (!ffmpeg) {
        GTEST_SKIP() << ffmpeg.error().message();
    }
    constexpr std::int64_t width = 1280;
    constexpr std::int64_t height = 720;
    constexpr int frames = 45;
    std::vector<double> bps;
    for (std::size_t step = 0; step < qualitySteps.size(); ++step) {
        SCOPED_TRACE(step);
        Result<std::unique_ptr<PipedChild>> child = newPipedChild();
        ASSERT_TRUE(child);
        ASSERT_TRUE((*child)->start({*ffmpeg, encoderArguments(width, height, step)}));
        std::jthread feeder = feedNoise(**child, width, height, frames);
        AccessUnitCutter cutter;
        std::vector<AccessUnit> units;
        std::vector<std::uint8_t> buffer(1'048'576);
        for (;;) {
            const ReadResult read = (*child)->readOutput(buffer);
            for (AccessUnit& unit : cutter.take(std::span(buffer.data(), read.bytes))) {
                units.push_back(std::move(unit));
            }
            if (read.ended) {
                break;
            }
        }
        feeder.join();
        ASSERT_TRUE((*child)->wait(std::chrono::seconds(10)));
        ASSERT_EQ((*child)->exitStatus(), 0) << (*child)->errorTail();
        if (std::optional<AccessUnit> last = cutter.finish()) {
            units.push_back(std::move(*last));
        }
        ASSERT_EQ(units.size(), static_cast<std::size_t>(frames));
        EXPECT_TRUE(units.front().keyFrame);
        // The second after the first key frame's: the rate the step holds to.
        std::size_t bytes = 0;
        for (std::size_t i = 15; i < 30; ++i) {
            bytes += units[i].bytes.size();
        }
        bps.push_back(8.0 * static_cast<double>(bytes));
        EXPECT_LE(bps.back(), 1.3 * static_cast<double>(qualitySteps[step].maxBps));
        if (step > 0) {
            EXPECT_LT(bps.back(), 0.8 * bps[step - 1]);
        }
    }
}
