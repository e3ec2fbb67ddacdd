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

std::vector<std::uint32_t> SliceLayoutMemory::recall() const {
    std::lock_guard lock(mu_);
    return layout_;
}

void SliceLayoutMemory::learn(const std::vector<std::uint32_t>& layout) {
    std::lock_guard lock(mu_);
    layout_ = layout;
}

void readSamples(ByteSource& source, SampleTrack& track, SliceLayoutMemory* memory) {
    std::vector<std::uint8_t> buffer(readerBufferSize);
    AccessUnitCutter cutter;
    auto send = [&](AccessUnit unit) {
        (void)track.writeSample(
            {.data = std::move(unit.bytes), .duration = framePeriod, .keyFrame = unit.keyFrame});
    };
    for (;;) {
        const ReadResult read = source.read(buffer);
        // Asked only now: a spare run reads nothing until it takes over, long after it began.
        if (memory && cutter.layout().empty()) {
            cutter.expectLayout(memory->recall());
        }
        for (AccessUnit& unit :
             cutter.take(std::span(buffer).first(std::min(read.bytes, buffer.size())))) {
            send(std::move(unit));
        }
        if (memory && !cutter.layout().empty()) {
            memory->learn(cutter.layout());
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

bool CaptureFailures::failed(const Error& error) {
    ++inARow_;
    if (inARow_ == 1) {
        logf("screen capture failed: %v", error);
    } else if (++untold_ == periodsPerSummary) {
        logf("screen capture failed %d times in the last 60 s: %v", untold_, error);
        untold_ = 0;
    }
    return inARow_ % periodsPerNewCapturer == 0;
}

void CaptureFailures::succeeded() {
    if (inARow_ > 0) {
        logf("screen capture works again, after %d failed frames", inARow_);
    }
    inARow_ = 0;
    untold_ = 0;
}

namespace {

// The last line of `text` that holds more than white space, at most 300 bytes of it: ffmpeg ends
// its progress lines with a carriage return, and says why it gave up on the last line.
std::string lastLine(std::string_view text) {
    constexpr std::string_view space = " \t\r\n";
    while (!text.empty()) {
        const std::size_t end = text.find_last_not_of(space);
        if (end == std::string_view::npos) {
            break;
        }
        text = text.substr(0, end + 1);
        const std::size_t begin = text.find_last_of("\r\n");
        const std::string_view line =
            begin == std::string_view::npos ? text : text.substr(begin + 1);
        if (line.find_first_not_of(space) != std::string_view::npos) {
            return std::string(line.substr(0, 300));
        }
        text = text.substr(0, begin == std::string_view::npos ? 0 : begin);
    }
    return "it said nothing";
}

}  // namespace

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

// The track as one run's reader sees it: open only while the run is the current one, so that
// nothing of a spare reaches the viewer before it takes over, nor anything of a replaced run
// after the key frame that replaced it. Threads: writeSample() on the run's reader thread,
// open() and shut() on the capture thread or in close(); mu_ guards open_, and holds a shut
// until a write in progress has ended.
class EncoderRun::Output final : public SampleTrack {
public:
    explicit Output(std::shared_ptr<SampleTrack> track) : track_(std::move(track)) {}
    Result<void> writeSample(MediaSample sample) override {
        std::lock_guard lock(mu_);
        if (!open_) {
            return {};
        }
        return track_->writeSample(std::move(sample));
    }
    void open() {
        std::lock_guard lock(mu_);
        open_ = true;
    }
    void shut() {
        std::lock_guard lock(mu_);
        open_ = false;
    }

private:
    const std::shared_ptr<SampleTrack> track_;
    std::mutex mu_;
    bool open_ = false;
};

Result<std::unique_ptr<EncoderRun>> EncoderRun::start(
    const std::function<Result<std::unique_ptr<PipedChild>>()>& newChild, const Command& command,
    std::shared_ptr<SampleTrack> track, std::shared_ptr<SliceLayoutMemory> layouts) {
    Result<std::unique_ptr<PipedChild>> child = newChild();
    if (!child) {
        return std::unexpected(child.error());
    }
    if (Result<void> started = (*child)->start(command); !started) {
        return std::unexpected(errorf("could not start ffmpeg: %w", started.error()));
    }
    std::unique_ptr<EncoderRun> run(new EncoderRun(
        std::move(*child), std::make_unique<Output>(std::move(track)), std::move(layouts)));
    run->reader_ = std::jthread([r = run.get()] { r->readSamples(); });
    return run;
}

EncoderRun::EncoderRun(std::unique_ptr<PipedChild> child, std::unique_ptr<Output> output,
                       std::shared_ptr<SliceLayoutMemory> layouts)
    : child_(std::move(child)),
      input_(*child_),
      output_(std::move(output)),
      layouts_(std::move(layouts)) {}

EncoderRun::~EncoderRun() {
    kill();
}

void EncoderRun::openOutput() {
    output_->open();
}

void EncoderRun::shutOutput() {
    output_->shut();
}

bool EncoderRun::finish(std::chrono::nanoseconds timeout) {
    input_.close();
    const bool ended = done_.waitFor(timeout);
    kill();
    return ended;
}

void EncoderRun::kill() {
    shutOutput();
    child_->kill();
    input_.close();
    if (reader_.joinable()) {
        reader_.join();
    }
    child_->wait(std::chrono::seconds(10));
}

std::string EncoderRun::howItEnded(std::chrono::nanoseconds timeout) {
    if (!child_->wait(timeout)) {
        kill();
    }
    const std::optional<int> status = child_->exitStatus();
    return textf("exit status %s: %s", status ? std::to_string(*status) : std::string("unknown"),
                 lastLine(child_->errorTail()));
}

void EncoderRun::readSamples() {
    struct Done {
        OneShotSignal& signal;
        ~Done() { signal.raise(); }
    } done{done_};
    ChildOutput output(*child_);
    ::readSamples(output, *output_, layouts_.get());
}

VideoEncoder::VideoEncoder(std::shared_ptr<SampleTrack> sampleTrack,
                           std::unique_ptr<EncoderRun> run, EncoderSeams seams, Command command)
    : track(std::move(sampleTrack)),
      seams_(std::move(seams)),
      command_(std::move(command)),
      ticker_(*seams_.clock, framePeriod),
      current_(std::move(run)) {}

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
        std::unique_ptr<ScreenCapturer>& capturer;  // replaced when the screen changes
        ~ExitActions() {
            encoder.ticker_.stop();
            encoder.current_->input().close();
            capturer->close();
        }
    } exitActions{*this, capturer};

    ticker_.start();
    CaptureFailures failures;
    bool keyFrameDue = false;
    bool started = false;
    while (ticker_.next()) {
        keyFrameDue = track->takeKeyFrameRequest() || keyFrameDue;
        // Nothing is captured or encoded before a viewer can see it: the encoder's first frame
        // is a key frame, out some 70 ms after it goes in.
        if (!started && !keyFrameDue) {
            continue;
        }
        started = true;
        std::unique_ptr<EncoderRun> replaced;
        if (capturer->screenChanged()) {
            Result<std::unique_ptr<ScreenCapturer>> next = seams_.newCapturer();
            if (!next) {
                failures.failed(next.error());  // tried again at the next frame
                continue;
            }
            if (!adopt(capturer, std::move(*next), true, replaced)) {
                return;
            }
        }
        Result<Frame> frame = capturer->captureFrame();
        if (!frame) {
            if (failures.failed(frame.error())) {
                // The old one goes on when no new one can be made.
                if (Result<std::unique_ptr<ScreenCapturer>> next = seams_.newCapturer();
                    next && !adopt(capturer, std::move(*next), false, replaced)) {
                    return;
                }
            }
            if (!replaced) {
                continue;
            }
            // A new size with no picture yet: the next frame that works opens the new run.
            keyFrameDue = true;
            replaced->kill();
            continue;
        }
        failures.succeeded();
        if (keyFrameDue && !replaced) {
            replaced = makeKeyFrameNext();
        }
        // Straight from the capturer's buffer; the pipe's back-pressure is what drops ticks
        // when the encoder falls behind.
        EncoderRun& run = *current_;
        if (!run.input().write(frame->pixels)) {
            encoderStopped(run);
            return;
        }
        ++run.framesWritten;
        keyFrameDue = false;
        if (replaced) {
            replaced->kill();  // while the key frame is being encoded
        }
        if (run.framesWritten == spareAfterFrames) {
            startSpare();
        }
    }
}

bool VideoEncoder::adopt(std::unique_ptr<ScreenCapturer>& capturer,
                         std::unique_ptr<ScreenCapturer> next, bool changed,
                         std::unique_ptr<EncoderRun>& replaced) {
    capturer->close();
    capturer = std::move(next);
    const std::vector<std::string> args = encoderArguments(capturer->width(), capturer->height());
    if (args == command_.args) {
        return true;
    }
    if (changed) {
        logf("the screen has changed; the picture is now %dx%d", capturer->width(),
             capturer->height());
    }
    command_.args = args;
    // The spare waits with the old size's arguments: of no more use.
    std::unique_ptr<EncoderRun> oldSpare;
    {
        std::lock_guard lock(mu_);
        oldSpare = std::move(spare_);
    }
    oldSpare.reset();
    Result<std::unique_ptr<EncoderRun>> run =
        EncoderRun::start(seams_.newChild, command_, track, seams_.layouts);
    if (!run) {
        logf("could not start the encoder for the new screen size: %v", run.error());
        std::lock_guard lock(mu_);
        stopped_ = "the video encoder could not be restarted for the new screen size";
        if (onStopped_) {
            onStopped_(*stopped_);
        }
        return false;
    }
    std::lock_guard lock(mu_);
    if (closed_) {
        return false;  // the new run ends with this pipeline
    }
    replaced = std::exchange(current_, std::move(*run));
    replaced->shutOutput();
    current_->openOutput();
    return true;
}

void VideoEncoder::encoderStopped(EncoderRun& run) {
    {
        std::lock_guard lock(mu_);
        if (closed_) {
            return;  // its input was ended on purpose
        }
    }
    const std::string how = run.howItEnded(std::chrono::seconds(2));
    logf("the encoder stopped: %s", how);
    std::lock_guard lock(mu_);
    stopped_ = "the video encoder stopped (" + how + ")";
    if (onStopped_ && !closed_) {
        onStopped_(*stopped_);
    }
}

void VideoEncoder::onStopped(std::function<void(std::string)> call) {
    std::lock_guard lock(mu_);
    onStopped_ = std::move(call);
    if (stopped_ && onStopped_ && !closed_) {
        onStopped_(*stopped_);
    }
}

bool VideoEncoder::startSpare() {
    {
        std::lock_guard lock(mu_);
        if (closed_ || spare_) {
            return !closed_;
        }
    }
    Result<std::unique_ptr<EncoderRun>> run =
        EncoderRun::start(seams_.newChild, command_, track, seams_.layouts);
    if (!run) {
        logf(
            "could not start a spare encoder, so a viewer's picture that breaks is mended only by "
            "the next periodic key frame: %v",
            run.error());
        return false;
    }
    std::unique_ptr<EncoderRun> unused;
    std::lock_guard lock(mu_);
    if (closed_) {
        unused = std::move(*run);  // ended once the lock is released
        return false;
    }
    spare_ = std::move(*run);
    return true;
}

std::unique_ptr<EncoderRun> VideoEncoder::makeKeyFrameNext() {
    if (current_->framesWritten % keyFrameInterval == 0 || !startSpare()) {
        return nullptr;
    }
    std::unique_ptr<EncoderRun> replaced;
    {
        std::lock_guard lock(mu_);
        if (closed_ || !spare_) {
            return nullptr;
        }
        replaced = std::exchange(current_, std::move(spare_));
    }
    replaced->shutOutput();
    current_->openOutput();
    return replaced;
}

void VideoEncoder::close() {
    EncoderRun* current = nullptr;
    EncoderRun* spare = nullptr;
    {
        std::lock_guard lock(mu_);
        if (std::exchange(closed_, true)) {
            return;
        }
        current = current_.get();
        spare = spare_.get();
    }
    track->onKeyFrameWanted({});
    ticker_.stop();
    if (spare) {
        spare->kill();
    }
    // An encoder that does not finish would hold the session's lock for ever; killing it ends
    // its output too.
    if (!current->finish(seams_.closeTimeout)) {
        logf("encoder did not end within %s of the end of its input; killing it",
             seams_.closeTimeout);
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
    Command command{*program, encoderArguments((*capturer)->width(), (*capturer)->height())};
    if (!seams.layouts) {
        seams.layouts = std::make_shared<SliceLayoutMemory>();
    }
    Result<std::unique_ptr<EncoderRun>> run =
        EncoderRun::start(seams.newChild, command, *track, seams.layouts);
    if (!run) {
        (*capturer)->close();
        return std::unexpected(run.error());
    }
    (*run)->openOutput();
    std::unique_ptr<VideoEncoder> encoder(
        new VideoEncoder(std::move(*track), std::move(*run), std::move(seams), std::move(command)));
    // A request is taken at once rather than at the next frame's time: the first frame and
    // every key frame a viewer asks for come that much sooner.
    encoder->track->onKeyFrameWanted([self = encoder.get()] { self->ticker_.tickNow(); });
    encoder->captureThread_ =
        std::jthread([self = encoder.get(), c = std::move(*capturer)]() mutable {
            self->captureLoop(std::move(c));
        });
    return encoder;
}
