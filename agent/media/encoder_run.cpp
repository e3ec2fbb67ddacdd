#include "encoder_run.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>

#include "format.h"
#include "h264.h"
#include "log.h"

namespace {

constexpr std::size_t readerBufferSize = 1'048'576;

class ChildOutput final : public ByteSource {
public:
    explicit ChildOutput(PipedChild& child) : child_(child) {}
    ReadResult read(std::span<std::uint8_t> into) override { return child_.readOutput(into); }

private:
    PipedChild& child_;
};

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

std::vector<std::string> encoderArguments(std::int64_t width, std::int64_t height,
                                          std::size_t qualityStep) {
    std::vector<std::string> args = encoderArguments(width, height);
    if (qualityStep == 0 || qualityStep >= qualitySteps.size()) {
        return args;
    }
    const QualityStep& step = qualitySteps[qualityStep];
    auto set = [&args](std::string_view option, std::string value) {
        const auto at = std::find(args.begin(), args.end(), option);
        if (at != args.end() && at + 1 != args.end()) {
            *(at + 1) = std::move(value);
        }
    };
    set("-crf", std::to_string(step.crf));
    set("-maxrate", std::to_string(step.maxBps));
    set("-bufsize", std::to_string(step.bufferBits));
    return args;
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
    run->reader_ = std::jthread([r = run.get()] { r->readOutput(); });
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

void EncoderRun::readOutput() {
    struct Done {
        OneShotSignal& signal;
        ~Done() { signal.raise(); }
    } done{done_};
    ChildOutput output(*child_);
    readSamples(output, *output_, layouts_.get());
}
