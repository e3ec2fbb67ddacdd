// What only the X capturer does, and the whole pipeline with the system's ffmpeg. How it copies
// the screen is the contract both OSes keep (tests/contract/capture_contract.cpp).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include "capture.h"
#include "capture_contract.h"
#include "encoder.h"
#include "fake_rtc.h"
#include "fixtures.h"

using namespace std::chrono_literals;

TEST(XCapturer, FailsWithoutADisplay) {
    ScopedEnv env("DISPLAY", ":4242");
    Result<std::unique_ptr<ScreenCapturer>> capturer = newScreenCapturer();
    ASSERT_FALSE(capturer);
    EXPECT_EQ(capturer.error().message(), "XOpenDisplay failed");
}

namespace {

std::string runCommand(const std::string& command) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return output;
    }
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
        output += buffer;
    }
    pclose(pipe);
    return output;
}

}  // namespace

TEST(VideoPipeline, TheSystemEncoderMakesH264AtTheScreenSize) {
    std::unique_ptr<PatternScreen> screen = captureSetups().front().makeScreen();
    ScopedEnv path("PATH", "/usr/bin:/bin");
    screen->draw(3);

    auto track = std::make_shared<RecordingTrack>();
    EncoderSeams seams;
    seams.newTrack = [&](const TrackFormat&) -> Result<std::shared_ptr<SampleTrack>> {
        return track;
    };
    Result<std::unique_ptr<VideoEncoder>> encoder = startVideoEncoder(std::move(seams));
    ASSERT_TRUE(encoder) << encoder.error().message();
    // About thirty frames, the picture changing under way, and a viewer asking for a key frame
    // some way before the encoder's own second one.
    std::ptrdiff_t samplesAtRequest = 0;
    for (int seed = 4; seed < 24; ++seed) {
        std::this_thread::sleep_for(100ms);
        screen->draw(seed);
        if (seed == 10) {
            samplesAtRequest = std::ssize(track->samples());
            track->askForKeyFrame();
        }
    }
    (*encoder)->close();
    encoder->reset();

    TempDir tmp;
    std::string stream;
    const std::vector<MediaSample> samples = track->samples();
    ASSERT_FALSE(samples.empty());
    EXPECT_TRUE(samples.front().keyFrame);
    // The key frame follows at most the frames that were already on their way.
    const auto keyFrame = std::find_if(samples.begin() + samplesAtRequest, samples.end(),
                                       [](const MediaSample& sample) { return sample.keyFrame; });
    ASSERT_NE(keyFrame, samples.end());
    EXPECT_LE(keyFrame - samples.begin() - samplesAtRequest, 3);
    for (const MediaSample& sample : samples) {
        EXPECT_EQ(sample.duration, 66'666'666ns);
        stream.append(sample.data.begin(), sample.data.end());
    }
    ASSERT_GT(stream.size(), 4u);
    EXPECT_EQ(stream.substr(0, 4), std::string("\0\0\0\1", 4)) << "an Annex B byte stream";
    std::ofstream(tmp / "video.h264", std::ios::binary) << stream;
    const std::string probe = runCommand(
        "ffprobe -v error -count_frames -select_streams v:0 -show_entries "
        "stream=codec_name,width,height,nb_read_frames -of csv=p=0 '" +
        (tmp / "video.h264") + "'");
    int frames = 0;
    char codec[16] = {};
    int width = 0;
    int height = 0;
    ASSERT_EQ(std::sscanf(probe.c_str(), "%15[^,],%d,%d,%d", codec, &width, &height, &frames), 4)
        << probe;
    EXPECT_STREQ(codec, "h264");
    EXPECT_EQ(width, screen->width());
    EXPECT_EQ(height, screen->height());
    // Two seconds at fifteen a second, give or take what a loaded machine drops; one frame a
    // sample.
    EXPECT_GE(frames, 10);
    EXPECT_EQ(static_cast<std::size_t>(frames), samples.size());
}
