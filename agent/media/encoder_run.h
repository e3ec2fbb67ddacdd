// One run of the external H.264 encoder: its arguments, its input, the sample reader that hands
// its frames to the track, and the gate that decides whether they reach it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "error.h"
#include "process.h"
#include "sync.h"
#include "track.h"

// 1/15 s, truncated to whole nanoseconds: the capture period and every sample's duration.
inline constexpr std::chrono::nanoseconds framePeriod{66'666'666};

// The encoder makes a key frame of every frame whose index, counted from 0, is a multiple of
// this; nothing else makes one.
inline constexpr std::uint64_t keyFrameInterval = 30;

// The 32 arguments that follow the program path, for frames of the given size.
std::vector<std::string> encoderArguments(std::int64_t width, std::int64_t height);
// The same at one of qualitySteps: the rate, its buffer and the quality factor of that step, the
// rest as they are. Step 0 (or one past the last) gives the arguments above.
std::vector<std::string> encoderArguments(std::int64_t width, std::int64_t height,
                                          std::size_t qualityStep);

// Where the sample reader reads from: the encoder's standard output in the pipeline.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    virtual ReadResult read(std::span<std::uint8_t> into) = 0;
};

// How the encoder cuts its frames into slices, as one run learned it from its output, for the
// runs after it: the same arguments cut the same way. One that does not fit (a run for another
// frame size) matches no frame, which then waits for the next as without it. Threads: the runs'
// sample reader threads; mu_ guards layout_.
class SliceLayoutMemory {
public:
    std::vector<std::uint32_t> recall() const;
    void learn(const std::vector<std::uint32_t>& layout);

private:
    mutable std::mutex mu_;
    std::vector<std::uint32_t> layout_;
};

// The sample reader: reads `source` in reads of up to 1,048,576 bytes and writes each frame
// (access unit) to `track` as one sample lasting one frame period, as soon as the read that
// completes it is in (see AccessUnitCutter), until the source ends. With a `memory`, what it
// learns of the slices goes there, and what is there lets its first frame leave early too.
void readSamples(ByteSource& source, SampleTrack& track, SliceLayoutMemory* memory = nullptr);

// The encoder's standard input as the capture thread and close() share it: a close that comes
// while a frame is being written takes effect when that write has ended, so close() never
// waits for an encoder that has stopped reading. Threads: write() on the capture thread,
// close() on any; mu_ guards writing_, closeAfterWrite_ and closed_.
class EncoderInput {
public:
    explicit EncoderInput(PipedChild& child) : child_(child) {}
    bool write(std::span<const std::uint8_t> bytes);
    void close();

private:
    PipedChild& child_;
    std::mutex mu_;
    bool writing_ = false;
    bool closeAfterWrite_ = false;
    bool closed_ = false;
};

// One run of the encoder program: the child, its input, and the sample reader thread that
// hands its frames to the track for as long as the run's output is open. Threads: made and
// ended by the pipeline (on the capture thread or in close()); the capture thread alone writes
// to it and counts its frames; its reader thread alone reads its output.
class EncoderRun {
public:
    static Result<std::unique_ptr<EncoderRun>> start(
        const std::function<Result<std::unique_ptr<PipedChild>>()>& newChild,
        const Command& command, std::shared_ptr<SampleTrack> track,
        std::shared_ptr<SliceLayoutMemory> layouts);
    ~EncoderRun();  // kill()
    EncoderRun(const EncoderRun&) = delete;
    EncoderRun& operator=(const EncoderRun&) = delete;

    EncoderInput& input() { return input_; }
    std::uint64_t framesWritten = 0;  // the capture thread's

    // Its frames reach the track from now on (never before: a spare stays silent).
    void openOutput();
    // From now on none of its frames reach the track; waits for one being written to it.
    void shutOutput();
    // Ends its input and waits at most `timeout` for its output to be read to its end and for
    // it to end; past that it is killed: false.
    bool finish(std::chrono::nanoseconds timeout);
    // Ends it at once, its output unread. Any number of times.
    void kill();
    // For a run that stopped by itself: waits at most `timeout` for it to end (kills it past
    // that) and says how it ended, with the last line it wrote to its standard error.
    std::string howItEnded(std::chrono::nanoseconds timeout);

private:
    class Output;
    EncoderRun(std::unique_ptr<PipedChild> child, std::unique_ptr<Output> output,
               std::shared_ptr<SliceLayoutMemory> layouts);
    // The reader thread: the child's output to the track.
    void readOutput();

    std::unique_ptr<PipedChild> child_;
    EncoderInput input_;
    std::unique_ptr<Output> output_;
    const std::shared_ptr<SliceLayoutMemory> layouts_;
    OneShotSignal done_;
    std::jthread reader_;  // last: it uses the members above
};
