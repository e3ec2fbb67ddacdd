#include "encoder.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "format.h"
#include "h264.h"
#include "log.h"
#include "winrules.h"

namespace {

constexpr std::size_t readerBufferSize = 1'048'576;

// `dir` and `name` with one slash between them.
std::string posixJoin(std::string_view dir, std::string_view name) {
    while (dir.size() > 1 && dir.back() == '/') {
        dir.remove_suffix(1);
    }
    std::string joined(dir);
    if (joined.empty() || joined.back() != '/') {
        joined += '/';
    }
    return joined + std::string(name);
}

std::optional<std::string> besideExecutable(const SearchFacts& facts, std::string_view name) {
    if (!facts.executable) {
        return std::nullopt;
    }
    const std::string& exe = *facts.executable;
    if (facts.rules == SearchRules::windows) {
        return windowsJoinPath(exe, "..\\" + std::string(name));
    }
    const std::size_t slash = exe.rfind('/');
    if (slash == std::string::npos) {
        return std::nullopt;  // not a full path after all
    }
    return posixJoin(exe.substr(0, std::max<std::size_t>(slash, 1)), name);
}

// Windows' own search: the current directory first, then PATH with PATHEXT. Whatever it would
// run first decides; when that comes from the current directory or a relative entry, a file
// that someone dropped there could stand in for the encoder, so the lookup fails instead.
std::optional<std::string> windowsSearch(const SearchFacts& facts) {
    std::optional<std::string> found =
        windowsFirstMatch("ffmpeg", facts.path, facts.pathExt, facts.isProgram);
    if (found && windowsIsAbsolute(*found)) {
        return found;
    }
    return std::nullopt;
}

// Only absolute PATH entries, never the current directory (an empty entry) or a relative one.
std::optional<std::string> posixSearch(const SearchFacts& facts) {
    std::string_view list = facts.path;
    for (;;) {
        const std::size_t colon = list.find(':');
        const std::string_view entry = list.substr(0, colon);
        if (!entry.empty() && entry.front() == '/') {
            if (std::string candidate = posixJoin(entry, "ffmpeg"); facts.isProgram(candidate)) {
                return candidate;
            }
        }
        if (colon == std::string_view::npos) {
            return std::nullopt;
        }
        list.remove_prefix(colon + 1);
    }
}

class ChildOutput final : public ByteSource {
public:
    explicit ChildOutput(PipedChild& child) : child_(child) {}
    ReadResult read(std::span<std::uint8_t> into) override { return child_.readOutput(into); }

private:
    PipedChild& child_;
};

}  // namespace

Result<std::string> findFFmpeg(const SearchFacts& facts) {
    const bool windows = facts.rules == SearchRules::windows;
    const std::string_view fileName = windows ? "ffmpeg.exe" : "ffmpeg";
    // Only existence counts here: whatever is there is what the installer put beside the agent.
    if (std::optional<std::string> beside = besideExecutable(facts, fileName);
        beside && facts.exists(*beside)) {
        return *beside;
    }
    if (std::optional<std::string> found = windows ? windowsSearch(facts) : posixSearch(facts)) {
        return *found;
    }
    return fail(
        textf("%s not found next to the agent or on PATH - see the README for where to get it",
              fileName));
}

Result<std::string> findFFmpeg() {
    return findFFmpeg(searchFacts());
}

std::vector<std::string> encoderArguments(std::int64_t width, std::int64_t height) {
    // clang-format off
    return {
        "-y",
        // The input: raw frames from standard input, timed by their count.
        "-f", "rawvideo",
        "-pix_fmt", "bgra",
        "-s", textf("%dx%d", width, height),
        "-r", "15",
        "-i", "pipe:0",
        // The output: H.264 for the lowest latency at a bounded rate, as an Annex B stream.
        "-c:v", "libx264",
        "-preset", "ultrafast",
        "-tune", "zerolatency",
        "-bf", "0",
        "-g", std::to_string(keyFrameInterval),
        "-crf", "26",
        "-maxrate", "3M",
        "-bufsize", "1M",
        "-pix_fmt", "yuv420p",
        "-f", "h264",
        "pipe:1",
    };
    // clang-format on
}

void readSamples(ByteSource& source, SampleTrack& track) {
    std::vector<std::uint8_t> buffer(readerBufferSize);
    AccessUnitCutter cutter;
    auto send = [&](AccessUnit unit) {
        (void)track.writeSample(
            {.data = std::move(unit.bytes), .duration = framePeriod, .keyFrame = unit.keyFrame});
    };
    for (;;) {
        const ReadResult read = source.read(buffer);
        for (AccessUnit& unit :
             cutter.take(std::span(buffer).first(std::min(read.bytes, buffer.size())))) {
            send(std::move(unit));
        }
        if (read.ended) {
            break;
        }
    }
    if (std::optional<AccessUnit> last = cutter.finish()) {
        send(std::move(*last));
    }
    if (cutter.cutsTooEarly() > 0) {
        logf(
            "the encoder's output was cut inside a frame %d time(s); frames now wait for the next "
            "one to begin",
            cutter.cutsTooEarly());
    }
}

bool EncoderInput::write(std::span<const std::uint8_t> bytes) {
    {
        std::lock_guard lock(mu_);
        if (closed_) {
            return false;
        }
        writing_ = true;
    }
    const bool written = child_.writeInput(bytes);
    std::lock_guard lock(mu_);
    writing_ = false;
    if (closeAfterWrite_ && !closed_) {
        child_.closeInput();
        closed_ = true;
    }
    return written;
}

void EncoderInput::close() {
    std::lock_guard lock(mu_);
    if (closed_) {
        return;
    }
    if (writing_) {
        closeAfterWrite_ = true;
        return;
    }
    child_.closeInput();
    closed_ = true;
}

VideoEncoder::VideoEncoder(std::shared_ptr<SampleTrack> sampleTrack,
                           std::unique_ptr<PipedChild> cmd, Clock& clock,
                           std::chrono::nanoseconds closeTimeout)
    : track(std::move(sampleTrack)),
      cmd_(std::move(cmd)),
      input_(*cmd_),
      ticker_(clock, framePeriod),
      closeTimeout_(closeTimeout) {}

VideoEncoder::~VideoEncoder() {
    close();
    if (captureThread_.joinable()) {
        captureThread_.join();
    }
}

void VideoEncoder::captureLoop(std::unique_ptr<ScreenCapturer> capturer) {
    // However the loop ends: stop the ticker, end the encoder's input, close the capturer.
    struct ExitActions {
        VideoEncoder& encoder;
        ScreenCapturer& capturer;
        ~ExitActions() {
            encoder.ticker_.stop();
            encoder.input_.close();
            capturer.close();
        }
    } exitActions{*this, *capturer};

    ticker_.start();
    bool started = false;
    while (ticker_.next()) {
        const bool keyFrameWanted = track->takeKeyFrameRequest();
        // Nothing is captured or encoded before a viewer can see it: the encoder's first frame
        // is a key frame, out some 70 ms after it goes in, where running the encoder on to its
        // next key frame from an earlier start would take longer.
        if (!started && !keyFrameWanted) {
            continue;
        }
        started = true;
        Result<Frame> frame = capturer->captureFrame();
        if (!frame) {
            logf("screen capture failed: %v", frame.error());
            continue;
        }
        // A viewer that wants a key frame gets one now rather than at the encoder's next: the
        // frames up to it are this one over again, which the encoder turns out in a few
        // milliseconds each and the viewer never sees (it starts at the key frame).
        std::uint64_t copies = 1;
        if (keyFrameWanted) {
            copies += (keyFrameInterval - framesWritten_ % keyFrameInterval) % keyFrameInterval;
        }
        // Straight from the capturer's buffer; the pipe's back-pressure is what drops ticks
        // when the encoder falls behind.
        for (; copies > 0; --copies) {
            if (!input_.write(frame->pixels)) {
                return;
            }
            ++framesWritten_;
        }
    }
}

void VideoEncoder::readSamples() {
    struct Done {
        OneShotSignal& signal;
        ~Done() { signal.raise(); }
    } done{done_};
    ChildOutput output(*cmd_);
    ::readSamples(output, *track);
}

void VideoEncoder::close() {
    if (std::exchange(closed_, true)) {
        return;
    }
    ticker_.stop();
    input_.close();
    if (!done_.waitFor(closeTimeout_)) {
        // An encoder that does not finish would hold the session's lock for ever; killing it
        // ends its output too.
        logf("encoder did not end within %s of the end of its input; killing it", closeTimeout_);
        cmd_->kill();
        done_.wait();
    }
    cmd_->kill();
    cmd_->wait(std::chrono::seconds(10));
    if (readerThread_.joinable()) {
        readerThread_.join();
    }
}

Result<std::unique_ptr<VideoEncoder>> startVideoEncoder(EncoderSeams seams) {
    if (!seams.newTrack) {
        return fail("no video track to write to");
    }
    Result<std::string> program = seams.findEncoder();
    if (!program) {
        return std::unexpected(program.error());
    }
    Result<std::unique_ptr<ScreenCapturer>> capturer = seams.newCapturer();
    if (!capturer) {
        return std::unexpected(errorf("could not start screen capture: %w", capturer.error()));
    }
    Result<std::shared_ptr<SampleTrack>> track = seams.newTrack(
        {.mimeType = "video/H264", .trackId = "video", .streamId = "corvane-remote"});
    if (!track) {
        (*capturer)->close();
        return std::unexpected(track.error());
    }
    const Command command{*program, encoderArguments((*capturer)->width(), (*capturer)->height())};
    Result<std::unique_ptr<PipedChild>> child = seams.newChild();
    if (!child) {
        (*capturer)->close();
        return std::unexpected(child.error());
    }
    if (Result<void> started = (*child)->start(command); !started) {
        (*capturer)->close();
        return std::unexpected(errorf("could not start ffmpeg: %w", started.error()));
    }
    std::unique_ptr<VideoEncoder> encoder(
        new VideoEncoder(std::move(*track), std::move(*child), *seams.clock, seams.closeTimeout));
    encoder->captureThread_ =
        std::jthread([self = encoder.get(), c = std::move(*capturer)]() mutable {
            self->captureLoop(std::move(c));
        });
    encoder->readerThread_ = std::jthread([self = encoder.get()] { self->readSamples(); });
    return encoder;
}
