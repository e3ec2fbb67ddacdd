#include "encoder.h"

#include <cstring>
#include <utility>
#include <vector>

#include "format.h"
#include "log.h"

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
    // The last frame written, to tell a still screen: frame periods that change nothing write
    // nothing, so a still screen costs the encoder almost nothing.
    std::vector<std::uint8_t> lastWritten;
    std::uint64_t stillPeriods = 0;
    std::uint64_t periodsSinceWrite = 0;
    // Whether a spare at another quality step waits, and how many periods ago it was started;
    // it takes over once it has had the time to load, at the next frame written.
    bool stepSpare = false;
    std::uint64_t stepSpareAge = 0;
    while (ticker_.next()) {
        keyFrameDue = track->takeKeyFrameRequest() || keyFrameDue;
        // Nothing is captured or encoded before a viewer can see it: the encoder's first frame
        // is a key frame, out some 70 ms after it goes in.
        if (!started && !keyFrameDue) {
            continue;
        }
        started = true;
        // A link that carries less than the stream takes fewer frames, each as good as before;
        // one that carries too little even so takes frames of less quality.
        ++periodsSinceWrite;
        const std::chrono::nanoseconds spacing = track->frameSpacing();
        if (const std::size_t wanted = std::min(track->qualityStep(), qualitySteps.size() - 1);
            wanted != step_) {
            stepSpare = changeStep(wanted, capturer->width(), capturer->height());
            stepSpareAge = 0;
        } else {
            ++stepSpareAge;
        }
        const bool stepDue = stepSpare && stepSpareAge >= stepSpareWarmPeriods;
        if (!keyFrameDue && framePeriod * periodsSinceWrite < spacing) {
            continue;
        }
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
        if (replaced) {
            stepSpare = false;  // the new size's run is at the step already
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
        const bool still =
            !keyFrameDue && !stepDue && !replaced && frame->pixels.size() == lastWritten.size() &&
            std::memcmp(frame->pixels.data(), lastWritten.data(), lastWritten.size()) == 0;
        if (still && ++stillPeriods < refreshAfterPeriods) {
            continue;
        }
        stillPeriods = 0;
        if (stepDue && !replaced) {
            replaced = spareTakesOver();
            stepSpare = false;
        } else if (keyFrameDue && !replaced) {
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
        periodsSinceWrite = 0;
        if (!still) {
            lastWritten.assign(frame->pixels.begin(), frame->pixels.end());
        }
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
    const std::vector<std::string> args =
        encoderArguments(capturer->width(), capturer->height(), step_);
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

bool VideoEncoder::changeStep(std::size_t step, std::int64_t width, std::int64_t height) {
    const QualityStep& to = qualitySteps[step];
    logf("the picture's quality goes to step %d of %d: at most %d kbit/s, quality factor %d", step,
         qualitySteps.size() - 1, to.maxBps / 1000, to.crf);
    step_ = step;
    command_.args = encoderArguments(width, height, step);
    // The spare waits with the arguments of the step before.
    std::unique_ptr<EncoderRun> oldSpare;
    {
        std::lock_guard lock(mu_);
        oldSpare = std::move(spare_);
    }
    oldSpare.reset();
    return startSpare();
}

std::unique_ptr<EncoderRun> VideoEncoder::makeKeyFrameNext() {
    if (current_->framesWritten % keyFrameInterval == 0 || !startSpare()) {
        return nullptr;
    }
    return spareTakesOver();
}

std::unique_ptr<EncoderRun> VideoEncoder::spareTakesOver() {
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

namespace {

// A pipeline as the session sees it.
class ScreenVideo final : public VideoSource {
public:
    explicit ScreenVideo(std::unique_ptr<VideoEncoder> encoder) : encoder_(std::move(encoder)) {}
    std::shared_ptr<SampleTrack> track() const override { return encoder_->track; }
    void onStopped(std::function<void(std::string)> call) override {
        encoder_->onStopped(std::move(call));
    }
    void close() override { encoder_->close(); }

private:
    std::unique_ptr<VideoEncoder> encoder_;
};

}  // namespace

Result<std::unique_ptr<VideoSource>> startScreenVideo(RtcFacility& rtc,
                                                      std::shared_ptr<SliceLayoutMemory> layouts) {
    EncoderSeams seams;
    seams.newTrack = [&rtc](const TrackFormat& format) { return rtc.newTrack(format); };
    seams.layouts = std::move(layouts);
    Result<std::unique_ptr<VideoEncoder>> encoder = startVideoEncoder(std::move(seams));
    if (!encoder) {
        return std::unexpected(encoder.error());
    }
    return std::make_unique<ScreenVideo>(std::move(*encoder));
}
