#include "encoder.h"
#include "format.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "fake_child.h"
#include "fake_clock.h"
#include "fake_rtc.h"
#include "fixtures.h"
#include "journal.h"
#include "log_capture.h"
#include "signal_server.h"
#include "winrules.h"

using namespace std::chrono_literals;

namespace {

// The stand-in encoder that the tests build (tests/support/encoder_stand_in.cpp).
std::string standIn() {
    return nativePath(STAND_IN_ENCODER);
}

// Frame `n` of the fake capturer: every frame differs, so a frame that reaches the encoder twice
// or out of order shows in its hash.
void fillFrame(std::vector<std::uint8_t>& pixels, int n) {
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        pixels[i] = static_cast<std::uint8_t>(i * 31 + static_cast<std::size_t>(n) * 7 + (i >> 12));
    }
}

// The stand-in's line for a frame.
std::string frameLine(int index, const std::vector<std::uint8_t>& pixels) {
    std::uint32_t hash = 2166136261u;
    for (const std::uint8_t byte : pixels) {
        hash = (hash ^ byte) * 16777619u;
    }
    char line[64];
    std::snprintf(line, sizeof line, "frame %d %08x\n", index, static_cast<unsigned>(hash));
    return line;
}

// The stand-in encoder's lines, without the NAL unit header it writes before each.
std::string linesOf(const RecordingTrack& track) {
    std::string text;
    for (const MediaSample& sample : track.samples()) {
        text.append(sample.data.begin() + std::min<std::ptrdiff_t>(6, std::ssize(sample.data)),
                    sample.data.end());
    }
    return text;
}

// What the test reads of a FakeCapturer that the capture thread owns. mu guards the rest.
struct CaptureState {
    std::mutex mu;
    int made = 0;
    int captures = 0;
    bool closed = false;
    std::optional<std::string> failWith;
    int staleUpTo = 0;           // the capturers made up to this one see a screen that has changed
    std::optional<int> showing;  // what every frame shows from now on; by default each another

    int capturesSoFar() {
        std::lock_guard lock(mu);
        return captures;
    }
    bool isClosed() {
        std::lock_guard lock(mu);
        return closed;
    }
};

// Threads: made on the test's thread, then used by the capture thread.
class FakeCapturer final : public ScreenCapturer {
public:
    FakeCapturer(std::shared_ptr<CaptureState> state, std::int64_t width, std::int64_t height)
        : state_(std::move(state)),
          madeAs_(state_->made),
          width_(width),
          height_(height),
          pixels_(static_cast<std::size_t>(width * height * 4)) {}
    std::int64_t width() const override { return width_; }
    std::int64_t height() const override { return height_; }
    std::string_view method() const override { return "fake"; }
    bool screenChanged() override {
        std::lock_guard lock(state_->mu);
        return madeAs_ <= state_->staleUpTo;
    }
    Result<Frame> captureFrame() override {
        std::lock_guard lock(state_->mu);
        const int n = state_->captures++;
        if (state_->failWith) {
            return fail(*state_->failWith);
        }
        fillFrame(pixels_, state_->showing.value_or(n));
        return Frame{pixels_, width_, height_};
    }
    void close() override {
        std::lock_guard lock(state_->mu);
        state_->closed = true;
    }

private:
    std::shared_ptr<CaptureState> state_;
    int madeAs_;  // its number: a capturer made after the change sees the new screen
    std::int64_t width_;
    std::int64_t height_;
    std::vector<std::uint8_t> pixels_;
};

// A pipeline on fakes, except for the encoder: the stand-in program, really started.
struct Harness {
    std::int64_t width = 64;
    std::int64_t height = 48;
    FakeClock clock{FakeClock::Sleeps::untilStepped};
    std::shared_ptr<CaptureState> capture = std::make_shared<CaptureState>();
    std::shared_ptr<RecordingTrack> track = std::make_shared<RecordingTrack>();
    std::optional<TrackFormat> trackFormat;

    EncoderSeams seams() {
        EncoderSeams seams;
        seams.newTrack = [this](const TrackFormat& format) -> Result<std::shared_ptr<SampleTrack>> {
            trackFormat = format;
            return track;
        };
        seams.findEncoder = []() -> Result<std::string> { return standIn(); };
        seams.newCapturer = [this]() -> Result<std::unique_ptr<ScreenCapturer>> {
            std::lock_guard lock(capture->mu);
            ++capture->made;
            return std::make_unique<FakeCapturer>(capture, width, height);
        };
        seams.clock = &clock;
        return seams;
    }

    // One period passes; returns once the frame it brought has been captured.
    void tick() {
        const int before = capture->capturesSoFar();
        ASSERT_TRUE(clock.step());
        ASSERT_TRUE(eventually([&] { return capture->capturesSoFar() > before; }));
    }
};

std::vector<std::string> recordedLines(const std::string& path) {
    std::vector<std::string> lines;
    std::istringstream in(readFile(path));
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// A source that gives what the test scripted, one entry a read, then the end.
// Hands out the scripted reads, then the end.
class ScriptedSource final : public ByteSource {
public:
    struct Read {
        std::vector<std::uint8_t> bytes;
        bool ended = false;
    };
    explicit ScriptedSource(std::deque<Read> reads) : reads_(std::move(reads)) {}
    ReadResult read(std::span<std::uint8_t> into) override {
        asked.push_back(into.size());
        if (reads_.empty()) {
            return {.ended = true};
        }
        Read next = std::move(reads_.front());
        reads_.pop_front();
        std::copy(next.bytes.begin(), next.bytes.end(), into.begin());
        return {.bytes = next.bytes.size(), .ended = next.ended};
    }
    std::vector<std::size_t> asked;

private:
    std::deque<Read> reads_;
};

// Frames as the encoder writes them: a key frame (parameter sets and an IDR slice) and a P
// frame, each one slice of `size` bytes in all.
// Sized up front and then filled in: GCC 12 at -O3 takes a vector grown past an initializer
// list for an overread.
std::vector<std::uint8_t> frameOf(std::initializer_list<std::uint8_t> start, std::size_t size,
                                  std::uint8_t fill) {
    std::vector<std::uint8_t> frame(size, fill);
    std::copy(start.begin(), start.end(), frame.begin());
    return frame;
}
std::vector<std::uint8_t> keyFrame(std::size_t size = 40) {
    return frameOf({0, 0,    0,    1,    0x67, 0x42, 0xc0, 0x1f, 0, 0,    0,
                    1, 0x68, 0xce, 0x3c, 0x80, 0,    0,    0,    1, 0x65, 0x88},
                   size, 0x5a);
}
std::vector<std::uint8_t> pFrame(std::size_t size = 30) {
    return frameOf({0, 0, 0, 1, 0x41, 0x9a}, size, 0x33);
}

}  // namespace

TEST(EncoderCommand, ArgumentsInOrderWithTheFrameSize) {
    const std::vector<std::string> expected = {
        "-y",        "-f",    "rawvideo",    "-pix_fmt", "bgra",     "-s",      "2560x1440",
        "-r",        "15",    "-i",          "pipe:0",   "-c:v",     "libx264", "-preset",
        "ultrafast", "-tune", "zerolatency", "-bf",      "0",        "-g",      "30",
        "-crf",      "26",    "-maxrate",    "3M",       "-bufsize", "1M",      "-pix_fmt",
        "yuv420p",   "-f",    "h264",        "pipe:1",
    };
    EXPECT_EQ(encoderArguments(2560, 1440), expected);
    EXPECT_EQ(encoderArguments(1280, 720)[6], "1280x720");
}

// A lower quality step changes the rate, its buffer and the quality factor, nothing else; the
// full one (and a step past the last) is the arguments as they are.
TEST(EncoderCommand, AQualityStepChangesOnlyTheRateAndTheQuality) {
    const std::vector<std::string> full = encoderArguments(1280, 720);
    EXPECT_EQ(encoderArguments(1280, 720, 0), full);
    EXPECT_EQ(encoderArguments(1280, 720, qualitySteps.size()), full);
    std::vector<std::string> lowest = full;
    lowest[22] = "38";
    lowest[24] = "350000";
    lowest[26] = "120000";
    EXPECT_EQ(encoderArguments(1280, 720, 3), lowest);
}

TEST(EncoderCommand, WindowsCommandLineQuotesOnlyWhatNeedsIt) {
    std::vector<std::string> argv{R"(C:\Program Files\Corvane "Remote"\ffmpeg.exe)"};
    const std::vector<std::string> args = encoderArguments(1920, 1080);
    argv.insert(argv.end(), args.begin(), args.end());
    EXPECT_EQ(windowsCommandLine(argv),
              R"("C:\Program Files\Corvane \"Remote\"\ffmpeg.exe" -y -f rawvideo -pix_fmt bgra )"
              R"(-s 1920x1080 -r 15 -i pipe:0 -c:v libx264 -preset ultrafast -tune zerolatency )"
              R"(-bf 0 -g 30 -crf 26 -maxrate 3M -bufsize 1M -pix_fmt yuv420p -f h264 pipe:1)");
}

namespace {

enum class Kind { file, program, dir };

SearchFacts madeUpFacts(SearchRules rules, std::optional<std::string> exe, std::string path,
                        std::map<std::string, Kind> entries) {
    auto shared = std::make_shared<std::map<std::string, Kind>>(std::move(entries));
    return {
        .rules = rules,
        .executable = std::move(exe),
        .path = std::move(path),
        .pathExt = rules == SearchRules::windows ? ".COM;.EXE;.BAT" : "",
        .exists = [shared](const std::string& p) { return shared->count(p) != 0; },
        .isProgram =
            [shared, rules](const std::string& p) {
                const auto it = shared->find(p);
                return it != shared->end() &&
                       (it->second == Kind::program ||
                        (rules == SearchRules::windows && it->second == Kind::file));
            },
    };
}

struct SearchCase {
    const char* name;
    std::optional<std::string> exe;
    std::string path;
    std::map<std::string, Kind> entries;
    std::optional<std::string> found;  // nothing: the lookup fails
};

}  // namespace

TEST(FindFFmpeg, WindowsRules) {
    const std::string exe = R"(C:\Users\me\AppData\Roaming\CorvaneRemote\Corvane-Remote.exe)";
    const std::string beside = R"(C:\Users\me\AppData\Roaming\CorvaneRemote\ffmpeg.exe)";
    const std::string tools = R"(C:\tools\ffmpeg.exe)";
    const SearchCase cases[] = {
        {"beside the agent wins over PATH",
         exe,
         R"(C:\tools)",
         {{beside, Kind::file}, {tools, Kind::file}},
         beside},
        {"anything beside counts, a directory too",
         exe,
         R"(C:\tools)",
         {{beside, Kind::dir}, {tools, Kind::file}},
         beside},
        {"PATH with PATHEXT", exe, R"(C:\Windows;C:\tools)", {{tools, Kind::file}}, tools},
        {"an unknown own path leaves PATH",
         std::nullopt,
         R"(C:\tools)",
         {{tools, Kind::file}},
         tools},
        {"quoted entry",
         exe,
         R"("C:\Program Files\ff\bin";C:\tools)",
         {{R"(C:\Program Files\ff\bin\ffmpeg.exe)", Kind::file}, {tools, Kind::file}},
         R"(C:\Program Files\ff\bin\ffmpeg.exe)"},
        {"a directory on PATH is no program",
         exe,
         R"(C:\a;C:\tools)",
         {{R"(C:\a\ffmpeg.exe)", Kind::dir}, {tools, Kind::file}},
         tools},
        {"the current directory comes first and is refused",
         exe,
         R"(C:\tools)",
         {{"ffmpeg.exe", Kind::file}, {tools, Kind::file}},
         std::nullopt},
        {"a relative entry that comes first is refused",
         exe,
         R"(bin;C:\tools)",
         {{R"(bin\ffmpeg.exe)", Kind::file}, {tools, Kind::file}},
         std::nullopt},
        {"a relative entry after the match does not matter",
         exe,
         R"(C:\tools;bin)",
         {{R"(bin\ffmpeg.exe)", Kind::file}, {tools, Kind::file}},
         tools},
        {"empty entries are skipped", exe, R"(;;C:\tools)", {{tools, Kind::file}}, tools},
        {"nowhere", exe, R"(C:\tools)", {}, std::nullopt},
    };
    for (const SearchCase& c : cases) {
        const Result<std::string> found =
            findFFmpeg(madeUpFacts(SearchRules::windows, c.exe, c.path, c.entries));
        if (c.found) {
            EXPECT_EQ(found.value_or(found ? "" : found.error().message()), *c.found) << c.name;
        } else {
            ASSERT_FALSE(found) << c.name << ": " << *found;
            EXPECT_EQ(found.error().message(),
                      "ffmpeg.exe not found next to the agent or on PATH - see the README for "
                      "where to get it")
                << c.name;
        }
    }
}

TEST(FindFFmpeg, PosixRules) {
    const std::string exe = "/opt/corvane/Corvane-Remote";
    const SearchCase cases[] = {
        {"beside the agent wins over PATH",
         exe,
         "/usr/bin",
         {{"/opt/corvane/ffmpeg", Kind::file}, {"/usr/bin/ffmpeg", Kind::program}},
         "/opt/corvane/ffmpeg"},
        {"absolute entries with the executable bit",
         exe,
         "/usr/local/bin/:/usr/bin",
         {{"/usr/local/bin/ffmpeg", Kind::file}, {"/usr/bin/ffmpeg", Kind::program}},
         "/usr/bin/ffmpeg"},
        {"the current directory and relative entries are never searched",
         exe,
         ":.:bin:/usr/bin",
         {{"ffmpeg", Kind::program},
          {"./ffmpeg", Kind::program},
          {"bin/ffmpeg", Kind::program},
          {"/usr/bin/ffmpeg", Kind::program}},
         "/usr/bin/ffmpeg"},
        {"an agent at the root", "/Corvane-Remote", "", {{"/ffmpeg", Kind::file}}, "/ffmpeg"},
        {"nowhere", exe, "bin:/usr/bin", {{"bin/ffmpeg", Kind::program}}, std::nullopt},
    };
    for (const SearchCase& c : cases) {
        const Result<std::string> found =
            findFFmpeg(madeUpFacts(SearchRules::posix, c.exe, c.path, c.entries));
        if (c.found) {
            EXPECT_EQ(found.value_or(found ? "" : found.error().message()), *c.found) << c.name;
        } else {
            ASSERT_FALSE(found) << c.name << ": " << *found;
            EXPECT_EQ(found.error().message(),
                      "ffmpeg not found next to the agent or on PATH - see the README for where "
                      "to get it")
                << c.name;
        }
    }
}

// A build that recorded its encoder's digest runs the one beside the agent only when it is
// that one; anything else there is passed over as if it were not there, and said so.
TEST(FindFFmpeg, WithARecordedDigestOnlyTheShippedEncoderBesideCounts) {
    const std::string exe = R"(C:\Users\me\AppData\Roaming\CorvaneRemote\Corvane-Remote.exe)";
    const std::string beside = R"(C:\Users\me\AppData\Roaming\CorvaneRemote\ffmpeg.exe)";
    const std::string tools = R"(C:\tools\ffmpeg.exe)";
    const std::string shipped(64, 'a');
    struct Case {
        const char* name;
        std::string recorded;
        Result<std::string> digest;  // of the file beside
        std::string found;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"the shipped one", shipped, shipped, beside, {}},
        {"another one",
         shipped,
         std::string(64, 'b'),
         tools,
         {"ffmpeg.exe beside the agent does not match this build's - not used"}},
        {"one that cannot be read",
         shipped,
         fail("read: access is denied"),
         tools,
         {"ffmpeg.exe beside the agent could not be checked - not used: read: access is "
          "denied"}},
        {"no digest recorded: not even read", "", fail("read at all"), beside, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SearchFacts facts = madeUpFacts(SearchRules::windows, exe, R"(C:\tools)",
                                        {{beside, Kind::file}, {tools, Kind::file}});
        facts.encoderDigest = c.recorded;
        facts.digestOf = [&](const std::string& path) -> Result<std::string> {
            EXPECT_EQ(path, beside);
            EXPECT_FALSE(c.recorded.empty()) << "read without a digest to compare with";
            return c.digest;
        };
        LogCapture log;
        const Result<std::string> found = findFFmpeg(facts);
        EXPECT_EQ(found.value_or(found ? "" : found.error().message()), c.found);
        EXPECT_EQ(log.messages(), c.lines);
    }
}

// Each frame is one sample, sent on the read that brings its last byte; the first waits for
// the second, since until then nothing tells how many slices a frame has. A frame larger than
// the reader's buffer takes two reads.
TEST(ReadSamples, EachFrameIsOneSampleAsSoonAsItsLastByteIsRead) {
    const std::vector<std::uint8_t> huge = keyFrame(1'500'000);
    ScriptedSource source({{.bytes = keyFrame()},
                           {.bytes = pFrame()},
                           {},
                           {.bytes = std::vector(huge.begin(), huge.begin() + 1'048'576)},
                           {.bytes = std::vector(huge.begin() + 1'048'576, huge.end())},
                           {.bytes = pFrame(31)}});
    RecordingTrack track;
    readSamples(source, track);

    const std::vector<MediaSample> samples = track.samples();
    ASSERT_EQ(samples.size(), 4u);
    const std::vector<std::vector<std::uint8_t>> frames = {keyFrame(), pFrame(), huge, pFrame(31)};
    for (std::size_t i = 0; i < samples.size(); ++i) {
        EXPECT_EQ(samples[i].data, frames[i]) << "sample " << i;
        EXPECT_EQ(samples[i].keyFrame, i % 2 == 0) << "sample " << i;
        EXPECT_EQ(samples[i].duration, 66'666'666ns);
    }
    // Every read asks for the whole buffer, and the end of the source ends the reader.
    EXPECT_EQ(source.asked, std::vector<std::size_t>(7, 1'048'576));
}

TEST(ReadSamples, BytesThatComeWithTheEndAreStillSent) {
    ScriptedSource source({{.bytes = keyFrame(), .ended = true}, {.bytes = pFrame()}});
    RecordingTrack track;
    readSamples(source, track);
    ASSERT_EQ(track.samples().size(), 1u);
    EXPECT_EQ(track.samples()[0].data, keyFrame());
    EXPECT_EQ(source.asked.size(), 1u) << "the reader read on after the end";
}

// A track that refuses samples (its connection has closed) must not stop the reader: the
// encoder would then fill its output pipe and stall, and only a kill would end it.
TEST(ReadSamples, ASourceIsReadToItsEndThoughTheTrackRefusesEverySample) {
    ScriptedSource source({{.bytes = keyFrame()}, {.bytes = pFrame()}, {.bytes = pFrame()}});
    RecordingTrack track;
    track.refuseSamples("the peer connection is closed");
    readSamples(source, track);
    EXPECT_EQ(track.refused(), 3u);
    EXPECT_EQ(source.asked.size(), 4u);
}

// The capture thread may be stuck writing to an encoder that has stopped reading while the
// session closes the pipeline with its lock held: the close must not wait for that write.
TEST(EncoderInput, ACloseDuringAWriteTakesEffectWhenTheWriteEnds) {
    Journal journal;
    FakeChild child(journal);
    EncoderInput input(child);
    const std::uint8_t frame[4] = {};
    ASSERT_TRUE(input.write(frame));
    child.holdWrites();
    std::future<bool> writing = std::async(std::launch::async, [&] { return input.write(frame); });
    ASSERT_TRUE(child.waitForWrite());
    input.close();
    EXPECT_EQ(journal.take(), std::vector<std::string>{"write 4"});

    child.releaseWrites();
    EXPECT_TRUE(writing.get());
    EXPECT_EQ(journal.take(), (std::vector<std::string>{"write 4", "close input"}));
    EXPECT_FALSE(input.write(frame));
    input.close();
    EXPECT_EQ(journal.take(), std::vector<std::string>{}) << "written or closed after the close";
}

TEST(VideoEncoder, FramesReachTheEncoderAndItsOutputTheTrack) {
    TempDir tmp;
    ScopedEnv mode("CORVANE_STAND_IN", "encode");
    ScopedEnv record("CORVANE_STAND_IN_RECORD", tmp / "record");
    Harness h;
    Result<std::unique_ptr<VideoEncoder>> encoder = startVideoEncoder(h.seams());
    ASSERT_TRUE(encoder) << encoder.error().message();
    EXPECT_EQ(
        h.trackFormat,
        (TrackFormat{.mimeType = "video/H264", .trackId = "video", .streamId = "corvane-remote"}));
    EXPECT_EQ((*encoder)->track, h.track);

    // The ticker's first wait is a whole period: no frame comes at the start.
    ASSERT_TRUE(eventually([&] { return !h.clock.durations().empty(); }));
    EXPECT_EQ(h.clock.durations()[0], 66'666'666ns);
    EXPECT_EQ(h.capture->capturesSoFar(), 0);

    std::string expected;
    std::vector<std::uint8_t> pixels(64 * 48 * 4);
    for (int i = 0; i < 3; ++i) {
        h.tick();
        fillFrame(pixels, i);
        expected += frameLine(i, pixels);
        // A frame leaves once the reader knows it is whole, which for the first is when the
        // second begins.
        if (i > 0) {
            ASSERT_TRUE(eventually([&] { return linesOf(*h.track) == expected; }))
                << linesOf(*h.track);
        }
    }
    (*encoder)->close();
    // close() returns once the encoder has written everything and ended.
    EXPECT_EQ(linesOf(*h.track), expected + "end 3 0\n");
    for (const MediaSample& sample : h.track->samples()) {
        EXPECT_EQ(sample.duration, 66'666'666ns);
    }
    encoder->reset();
    EXPECT_TRUE(h.capture->isClosed());

    // The program got exactly the 32 arguments, and pipes for input, output and its errors.
    std::vector<std::string> want;
    for (const std::string& arg : encoderArguments(64, 48)) {
        want.push_back("arg:" + arg);
    }
    want.insert(want.end(), {"stdin:pipe", "stdout:pipe", "stderr:pipe"});
    std::vector<std::string> got = recordedLines(tmp / "record");
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0].rfind("pid:", 0), 0u);
    EXPECT_EQ(std::vector<std::string>(got.begin() + 1, got.end()), want);
}

// The first frame of a session waits for the second to begin, unless an earlier session of the
// process showed how the encoder cuts its frames.
TEST(VideoEncoder, AnEarlierSessionsSlicesLetTheFirstFrameLeaveAtOnce) {
    ScopedEnv mode("CORVANE_STAND_IN", "encode");
    const auto layouts = std::make_shared<SliceLayoutMemory>();
    for (const bool earlier : {false, true}) {
        SCOPED_TRACE(earlier ? "second session" : "first session");
        Harness h;
        EncoderSeams seams = h.seams();
        seams.layouts = layouts;
        Result<std::unique_ptr<VideoEncoder>> encoder = startVideoEncoder(std::move(seams));
        ASSERT_TRUE(encoder) << encoder.error().message();
        h.tick();
        std::vector<std::uint8_t> pixels(64 * 48 * 4);
        fillFrame(pixels, 0);
        const std::string first = frameLine(0, pixels);
        if (earlier) {
            ASSERT_TRUE(eventually([&] { return linesOf(*h.track) == first; }));
        } else {
            std::this_thread::sleep_for(100ms);
            EXPECT_EQ(linesOf(*h.track), "");
            h.tick();
            ASSERT_TRUE(eventually([&] { return linesOf(*h.track).starts_with(first); }));
        }
        (*encoder)->close();
    }
}

// The encoder's 4:2:0 picture needs an even width and height: an odd screen loses its last
// column or row, never more, and the log says so once per size, not once per session.
TEST(FrameSize, AnOddScreenLosesItsLastColumnOrRowAndSaysSoOnce) {
    struct Case {
        std::int64_t width, height;
        FrameSize frame;
        const char* told;  // empty: nothing
    };
    const Case cases[] = {
        {1920, 1080, {1920, 1080}, ""},
        {1921,
         1081,
         {1920, 1080},
         "the screen is 1921x1081; the picture leaves out its last column and row to have the "
         "even size the encoder needs (1920x1080)"},
        {1921, 1081, {1920, 1080}, ""},
        {1366,
         767,
         {1366, 766},
         "the screen is 1366x767; the picture leaves out its last row to have the even size the "
         "encoder needs (1366x766)"},
        {3841,
         2160,
         {3840, 2160},
         "the screen is 3841x2160; the picture leaves out its last column to have the even size "
         "the encoder needs (3840x2160)"},
        {1,
         1,
         {0, 0},
         "the screen is 1x1; the picture leaves out its last column and row to have the even "
         "size the encoder needs (0x0)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(textf("%dx%d", c.width, c.height));
        LogCapture log;
        EXPECT_EQ(frameSizeFor(c.width, c.height), c.frame);
        EXPECT_EQ(log.messages(),
                  *c.told ? std::vector<std::string>{c.told} : std::vector<std::string>{});
    }
}

// A capture that fails for as long as a PC stays locked writes a line when it starts failing,
// one a minute while it goes on and one when it works again: not one every frame.
TEST(CaptureFailures, TheFirstThenOneAMinuteThenTheRecovery) {
    LogCapture log;
    CaptureFailures failures;
    const Error error = Error("BitBlt failed");
    std::vector<std::uint64_t> newCapturerAt;
    for (std::uint64_t i = 1; i <= 2 * CaptureFailures::periodsPerSummary + 1; ++i) {
        if (failures.failed(error)) {
            newCapturerAt.push_back(i);
        }
    }
    failures.succeeded();
    failures.succeeded();
    EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                  "screen capture failed: BitBlt failed",
                                  "screen capture failed 900 times in the last 60 s: BitBlt failed",
                                  "screen capture failed 900 times in the last 60 s: BitBlt failed",
                                  "screen capture works again, after 1801 failed frames",
                              }));
    ASSERT_EQ(newCapturerAt.size(), 1801u / CaptureFailures::periodsPerNewCapturer);
    EXPECT_EQ(newCapturerAt.front(), CaptureFailures::periodsPerNewCapturer);

    // A new run of failures starts the count again.
    EXPECT_FALSE(failures.failed(error));
    EXPECT_EQ(log.messages().back(), "screen capture failed: BitBlt failed");
}

// In the pipeline: failed frames are skipped, the capturer is made anew after a second of them,
// and frames flow again once capture works.
TEST(VideoEncoder, FailedCapturesAreSkippedAndTheCapturerIsMadeAnew) {
    ScopedEnv mode("CORVANE_STAND_IN", "encode");
    LogCapture log;
    Harness h;
    h.capture->failWith = "BitBlt failed";
    Result<std::unique_ptr<VideoEncoder>> encoder = startVideoEncoder(h.seams());
    ASSERT_TRUE(encoder) << encoder.error().message();
    for (std::uint64_t i = 0; i < CaptureFailures::periodsPerNewCapturer; ++i) {
        h.tick();
    }
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(h.capture->mu);
        return h.capture->made == 2;
    }));
    {
        std::lock_guard lock(h.capture->mu);
        h.capture->failWith.reset();
    }
    // The first frame leaves once the second begins.
    h.tick();
    h.tick();
    ASSERT_TRUE(eventually([&] { return linesOf(*h.track).starts_with("frame 0 "); }));
    (*encoder)->close();
    EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                  "screen capture failed: BitBlt failed",
                                  "screen capture works again, after 15 failed frames",
                              }));
}

// A still screen is not encoded again, but for one frame every refresh period; a change and a
// viewer's key-frame request are written at once.
TEST(VideoEncoder, AStillScreenWritesOnlyARefreshNowAndThen) {
    ScopedEnv mode("CORVANE_STAND_IN", "encode");
    Harness h;
    h.capture->showing = 5;
    Result<std::unique_ptr<VideoEncoder>> encoder = startVideoEncoder(h.seams());
    ASSERT_TRUE(encoder) << encoder.error().message();
    std::vector<std::uint8_t> pixels(64 * 48 * 4);
    const auto showing = [&](int n) {
        fillFrame(pixels, n);
        return pixels;
    };
    h.tick();  // the first frame
    for (std::uint64_t i = 1; i < refreshAfterPeriods; ++i) {
        h.tick();  // still: nothing
    }
    h.tick();  // the refresh
    {
        std::lock_guard lock(h.capture->mu);
        h.capture->showing = 6;
    }
    h.tick();  // changed
    h.tick();  // still again: nothing
    std::string expected =
        frameLine(0, showing(5)) + frameLine(1, showing(5)) + frameLine(2, showing(6));
    ASSERT_TRUE(eventually([&] { return linesOf(*h.track).starts_with(expected); }))
        << linesOf(*h.track);
    // A viewer that asks for a key frame gets one at once, still screen or not: the spare's
    // first frame.
    const int captured = h.capture->capturesSoFar();
    h.track->askForKeyFrame();
    ASSERT_TRUE(eventually([&] { return h.capture->capturesSoFar() == captured + 1; }));
    expected += frameLine(0, showing(6));
    ASSERT_TRUE(eventually([&] { return linesOf(*h.track) == expected; })) << linesOf(*h.track);
    (*encoder)->close();
    EXPECT_EQ(linesOf(*h.track), expected + "end 1 0\n");
}

// A link that carries less than the stream takes fewer frames: the track says how far apart,
// and the pipeline writes (and captures) no more often; a viewer's key-frame request still goes
// out at once.
TEST(VideoEncoder, FramesAreSpacedAsTheLinkAsks) {
    ScopedEnv mode("CORVANE_STAND_IN", "encode");
    Harness h;
    h.track->spaceFrames(3 * framePeriod);
    Result<std::unique_ptr<VideoEncoder>> encoder = startVideoEncoder(h.seams());
    ASSERT_TRUE(encoder) << encoder.error().message();
    std::vector<std::uint8_t> pixels(64 * 48 * 4);
    std::string expected;
    int written = 0;
    // The first frame goes at once (a viewer waits for it), then every third period.
    for (int period = 0; period < 7; ++period) {
        const std::size_t asked = h.track->spacingAsked();
        ASSERT_TRUE(h.clock.step());
        // Each period taken before the next falls due: one that finds its predecessor still
        // waiting is dropped, as a slow pipeline's would be.
        ASSERT_TRUE(eventually([&] { return h.track->spacingAsked() > asked; }));
        if (period % 3 == 0) {
            ASSERT_TRUE(eventually([&] { return h.capture->capturesSoFar() == written + 1; }));
            fillFrame(pixels, written);
            expected += frameLine(written, pixels);
            ++written;
        }
    }
    EXPECT_EQ(h.capture->capturesSoFar(), written) << "periods skipped are not even captured";
    ASSERT_TRUE(eventually([&] { return linesOf(*h.track) == expected; })) << linesOf(*h.track);
    h.track->askForKeyFrame();
    ASSERT_TRUE(eventually([&] { return h.capture->capturesSoFar() == written + 1; }));
    fillFrame(pixels, written);
    expected += frameLine(0, pixels);  // the spare's first frame, at once
    ASSERT_TRUE(eventually([&] { return linesOf(*h.track) == expected; })) << linesOf(*h.track);
    (*encoder)->close();
    EXPECT_EQ(linesOf(*h.track), expected + "end 1 0\n");
}

// A screen that changes size mid-session (a monitor plugged in, a new resolution): a capturer
// is made for it, and an encoder run for the new size takes over at once, beginning with a key
// frame; nothing more of the old run reaches the track. One that changes but keeps its size
// only gets a new capturer.
TEST(VideoEncoder, TheEncoderFollowsAScreenThatChangesSize) {
    struct Case {
        const char* name;
        std::int64_t width;
        std::int64_t height;
        int starts;  // of the encoder program, all told
    };
    const Case cases[] = {
        {"a larger screen", 80, 60, 2},
        {"the same size elsewhere", 64, 48, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv mode("CORVANE_STAND_IN", "encode");
        LogCapture log;
        Harness h;
        std::atomic<int> starts = 0;
        EncoderSeams seams = h.seams();
        seams.newChild = [&]() -> Result<std::unique_ptr<PipedChild>> {
            ++starts;
            return newPipedChild();
        };
        Result<std::unique_ptr<VideoEncoder>> encoder = startVideoEncoder(std::move(seams));
        ASSERT_TRUE(encoder) << encoder.error().message();
        std::vector<std::uint8_t> pixels(64 * 48 * 4);
        std::string expected;
        for (int i = 0; i < 3; ++i) {
            h.tick();
            fillFrame(pixels, i);
            expected += frameLine(i, pixels);
        }
        ASSERT_TRUE(eventually([&] { return linesOf(*h.track).starts_with(expected); }));
        {
            std::lock_guard lock(h.capture->mu);
            h.width = c.width;
            h.height = c.height;
            h.capture->staleUpTo = h.capture->made;
        }
        h.tick();
        h.tick();
        pixels.assign(static_cast<std::size_t>(c.width * c.height * 4), 0);
        // A new run counts its frames from 0 again.
        const bool newRun = c.starts == 2;
        for (int i = 0; i < 2; ++i) {
            fillFrame(pixels, 3 + i);
            expected += frameLine(newRun ? i : 3 + i, pixels);
        }
        ASSERT_TRUE(eventually([&] { return linesOf(*h.track).starts_with(expected); }))
            << linesOf(*h.track);
        (*encoder)->close();
        EXPECT_EQ(starts, c.starts);
        {
            std::lock_guard lock(h.capture->mu);
            EXPECT_EQ(h.capture->made, 2);
        }
        EXPECT_EQ(linesOf(*h.track), expected + "end " + std::to_string(newRun ? 2 : 5) + " 0\n");
        EXPECT_EQ(log.messages(),
                  newRun ? std::vector<std::string>{"the screen has changed; the picture is now "
                                                    "80x60"}
                         : std::vector<std::string>{});
    }
}

// A link that carries too little even at a reduced frame rate: a spare started with a lower
// step's arguments takes over once it has loaded, beginning with a key frame, and the full
// quality's own arguments come back the same way.
TEST(VideoEncoder, AQualityStepIsTakenByASpareWithItsArgumentsAndLeftTheSameWay) {
    TempDir tmp;
    ScopedEnv mode("CORVANE_STAND_IN", "encode");
    ScopedEnv firstRecord("CORVANE_STAND_IN_RECORD", tmp / "record");
    LogCapture log;
    Harness h;
    std::atomic<int> starts = 0;
    EncoderSeams seams = h.seams();
    seams.newChild = [&]() -> Result<std::unique_ptr<PipedChild>> {
        ++starts;
        return newPipedChild();
    };
    Result<std::unique_ptr<VideoEncoder>> encoder = startVideoEncoder(std::move(seams));
    ASSERT_TRUE(encoder) << encoder.error().message();
    // The arguments a run was given, as it recorded them.
    auto argumentsIn = [&](const std::string& record) {
        std::vector<std::string> args;
        for (const std::string& line : recordedLines(record)) {
            if (line.starts_with("arg:")) {
                args.push_back(line.substr(4));
            }
        }
        return args;
    };
    std::vector<std::uint8_t> pixels(64 * 48 * 4);
    std::string expected;
    int captured = 0;
    auto frameOut = [&](int index) {
        h.tick();
        fillFrame(pixels, captured++);
        expected += frameLine(index, pixels);
    };
    for (int i = 0; i < 3; ++i) {
        frameOut(i);
    }
    struct Switch {
        std::size_t step;
        int framesBefore;  // of the run it replaces, counted from 0
        const char* logged;
    };
    const Switch switches[] = {
        {2, 3, "the picture's quality goes to step 2 of 3: at most 700 kbit/s, quality factor 34"},
        {0, 2, "the picture's quality goes to step 0 of 3: at most 3000 kbit/s, quality factor 26"},
    };
    int runs = 1;
    for (const Switch& s : switches) {
        SCOPED_TRACE(s.step);
        // The spare started for the step records here (a record is never replaced on Windows).
        const std::string record = tmp / ("record-" + std::to_string(s.step));
        ScopedEnv spareRecord("CORVANE_STAND_IN_RECORD", record);
        h.track->setQualityStep(s.step);
        // The run in use goes on while the spare loads.
        for (int i = 0; i < static_cast<int>(stepSpareWarmPeriods); ++i) {
            frameOut(s.framesBefore + i);
        }
        ASSERT_TRUE(eventually([&] { return starts == runs + 1; })) << starts;
        ++runs;
        ASSERT_TRUE(eventually([&] {
            return argumentsIn(record) == encoderArguments(64, 48, s.step);
        })) << readFile(record);
        // The run in use has sent its frames before the spare takes over: the old run ends at
        // the takeover, and one still in its encoder then would be cut off with it.
        ASSERT_TRUE(eventually([&] { return linesOf(*h.track) == expected; })) << linesOf(*h.track);
        frameOut(0);
        frameOut(1);
        ASSERT_TRUE(eventually([&] { return linesOf(*h.track) == expected; })) << linesOf(*h.track);
    }
    EXPECT_EQ(log.messages(), (std::vector<std::string>{switches[0].logged, switches[1].logged}));
    EXPECT_EQ(argumentsIn(tmp / "record-0"), encoderArguments(64, 48))
        << "the 32 arguments, as they were";
    (*encoder)->close();
    EXPECT_EQ(starts, 3) << "one spare a step, none other yet";
    EXPECT_EQ(linesOf(*h.track), expected + "end 2 0\n");
}

TEST(VideoEncoder, CloseWithAnEncoderThatMisbehaves) {
    struct Case {
        const char* mode;
        bool killed;  // close() had to kill it
    };
    const Case cases[] = {
        {"exit", false},   // ends by itself before reading anything
        {"stall", true},   // never reads: the capture thread is stuck in a write
        {"linger", true},  // reads to the end but never exits
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        ScopedEnv mode("CORVANE_STAND_IN", c.mode);
        ScopedEnv status("CORVANE_STAND_IN_STATUS", "3");
        ScopedEnv errors("CORVANE_STAND_IN_STDERR", "380");
        LogCapture log;
        Harness h;
        // Larger than the pipe, so that a write to an encoder that does not read blocks.
        h.width = 1024;
        h.height = 768;
        EncoderSeams seams = h.seams();
        seams.closeTimeout = c.killed ? 300ms : 60s;
        Result<std::unique_ptr<VideoEncoder>> encoder = startVideoEncoder(std::move(seams));
        ASSERT_TRUE(encoder) << encoder.error().message();
        std::mutex mu;
        std::vector<std::string> told;  // mu's
        (*encoder)->onStopped([&](std::string reason) {
            std::lock_guard lock(mu);
            told.push_back(std::move(reason));
        });
        h.tick();
        if (!c.killed) {
            // The write fails once the encoder has gone: the capture thread says so and ends.
            ASSERT_TRUE(eventually([&] { return h.capture->isClosed(); }));
        }
        (*encoder)->close();
        encoder->reset();
        EXPECT_TRUE(h.capture->isClosed());
        EXPECT_EQ(h.track->bytes(), "");
        const std::vector<std::string> lines = log.messages();
        if (c.killed) {
            EXPECT_EQ(lines, std::vector<std::string>{
                                 "encoder did not end within 300ms of the end of its input; "
                                 "killing it"});
            EXPECT_TRUE(told.empty()) << "closed on purpose";
            continue;
        }
        // Its last line on standard error says why: 20 lines of 19 bytes end with line 19.
        EXPECT_EQ(lines, std::vector<std::string>{
                             "the encoder stopped: exit status 3: error line 0000019"});
        EXPECT_EQ(told, std::vector<std::string>{
                            "the video encoder stopped (exit status 3: error line 0000019)"});
    }
}

// A viewer that asks for a key frame mid-stream gets, at once, the first frame of a second
// encoder, started ahead and idle until then (or started then, when the request comes first);
// nothing more of the one it replaced reaches the track. A request that falls on the encoder's
// own key frame, or that finds no second encoder, changes nothing but the time of the frame.
TEST(VideoEncoder, AKeyFrameRequestIsMetByTheSpareEncoder) {
    struct Case {
        const char* name;
        int framesBefore;  // frames the first encoder has taken when the request comes
        bool spareFails;
        bool replaced;
        int starts;  // of the encoder program, all told
    };
    const int afterSpare = static_cast<int>(spareAfterFrames) + 2;
    const Case cases[] = {
        {"mid-stream", afterSpare, false, true, 2},
        {"before the spare has started", 3, false, true, 2},
        {"on the encoder's own key frame", static_cast<int>(keyFrameInterval), false, false, 2},
        {"no spare", afterSpare, true, false, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv mode("CORVANE_STAND_IN", "encode");
        LogCapture log;
        Harness h;
        std::atomic<int> starts = 0;
        EncoderSeams seams = h.seams();
        seams.newChild = [&]() -> Result<std::unique_ptr<PipedChild>> {
            if (++starts > 1 && c.spareFails) {
                return fail("pipe: too many open files");
            }
            return newPipedChild();
        };
        Result<std::unique_ptr<VideoEncoder>> encoder = startVideoEncoder(std::move(seams));
        ASSERT_TRUE(encoder) << encoder.error().message();

        std::vector<std::uint8_t> pixels(64 * 48 * 4);
        std::string expected;
        int captured = 0;
        auto frameOut = [&](int index) {
            h.tick();
            fillFrame(pixels, captured++);
            expected += frameLine(index, pixels);
        };
        for (int i = 0; i < c.framesBefore; ++i) {
            frameOut(i);
        }
        ASSERT_TRUE(eventually([&] { return linesOf(*h.track) == expected; })) << linesOf(*h.track);

        // The request is taken at once, not at the next period, and the frame leaves as soon as
        // it is whole: a second encoder knows the slices of the first one's frames.
        h.track->askForKeyFrame();
        ASSERT_TRUE(eventually([&] { return h.capture->capturesSoFar() == captured + 1; }));
        fillFrame(pixels, captured++);
        const int next = c.replaced ? 0 : c.framesBefore;
        expected += frameLine(next, pixels);
        ASSERT_TRUE(eventually([&] { return linesOf(*h.track) == expected; })) << linesOf(*h.track);
        frameOut(next + 1);
        ASSERT_TRUE(eventually([&] { return linesOf(*h.track) == expected; })) << linesOf(*h.track);
        ASSERT_TRUE(eventually([&] { return starts == c.starts; })) << starts;
        (*encoder)->close();
        EXPECT_EQ(linesOf(*h.track), expected + "end " + std::to_string(next + 2) + " 0\n");
        EXPECT_EQ(log.messages(),
                  std::vector<std::string>(
                      c.spareFails ? 2 : 0,
                      "could not start a spare encoder, so a viewer's picture that breaks is "
                      "mended only by the next periodic key frame: pipe: too many open files"));
    }
}

TEST(VideoEncoder, StartFailures) {
    TempDir tmp;
    std::filesystem::create_directories(tmp / "ffmpeg.exe");
    Journal children;
    struct Case {
        const char* name;
        std::function<void(EncoderSeams&)> change;
        std::string message;  // a prefix when it ends in ": "
        std::optional<std::string> cause;
        bool capturerMade;
    };
    const Case cases[] = {
        {"no encoder",
         [](EncoderSeams& s) {
             s.findEncoder = []() -> Result<std::string> {
                 return fail(
                     "ffmpeg.exe not found next to the agent or on PATH - see the README "
                     "for where to get it");
             };
         },
         "ffmpeg.exe not found next to the agent or on PATH - see the README for where to get it",
         std::nullopt, false},
        {"no capturer",
         [](EncoderSeams& s) {
             s.newCapturer = []() -> Result<std::unique_ptr<ScreenCapturer>> {
                 return fail("GetDC failed");
             };
         },
         "could not start screen capture: GetDC failed", "GetDC failed", false},
        {"no track",
         [](EncoderSeams& s) {
             s.newTrack = [](const TrackFormat&) -> Result<std::shared_ptr<SampleTrack>> {
                 return fail("track refused");
             };
         },
         "track refused", std::nullopt, true},
        {"no pipes",
         [](EncoderSeams& s) {
             s.newChild = []() -> Result<std::unique_ptr<PipedChild>> {
                 return fail("pipe: too many open files");
             };
         },
         "pipe: too many open files", std::nullopt, true},
        {"the encoder does not start",
         [&](EncoderSeams& s) {
             s.newChild = [&]() -> Result<std::unique_ptr<PipedChild>> {
                 auto child = std::make_unique<FakeChild>(children);
                 child->failStart("exec format error");
                 return child;
             };
         },
         "could not start ffmpeg: exec format error", "exec format error", true},
        {"a directory named like the encoder",
         [&](EncoderSeams& s) {
             s.findEncoder = [&]() -> Result<std::string> { return tmp / "ffmpeg.exe"; };
         },
         "could not start ffmpeg: ", std::nullopt, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        EncoderSeams seams = h.seams();
        c.change(seams);
        Result<std::unique_ptr<VideoEncoder>> encoder = startVideoEncoder(std::move(seams));
        ASSERT_FALSE(encoder);
        const std::string& message = encoder.error().message();
        if (c.message.ends_with(": ")) {
            EXPECT_TRUE(message.starts_with(c.message)) << message;
            ASSERT_NE(encoder.error().cause(), nullptr);
            EXPECT_EQ(message, c.message + encoder.error().cause()->message());
        } else {
            EXPECT_EQ(message, c.message);
        }
        if (c.cause) {
            ASSERT_NE(encoder.error().cause(), nullptr);
            EXPECT_EQ(encoder.error().cause()->message(), *c.cause);
        }
        std::lock_guard lock(h.capture->mu);
        EXPECT_EQ(h.capture->made, c.capturerMade ? 1 : 0);
        EXPECT_EQ(h.capture->closed, c.capturerMade) << "a capturer made must be closed";
    }
    // The child that did not start was asked for the encoder at the capturer's frame size.
    std::string command = "start " + standIn();
    for (const std::string& arg : encoderArguments(64, 48)) {
        command += " " + arg;
    }
    EXPECT_EQ(children.take(), std::vector<std::string>{command});
}
