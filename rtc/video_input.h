// The video of a peer connection: the track the encoder's samples are written to, and the chain
// that carries them into webrtcbin:
//
//   appsrc (H.264 byte stream, one access unit a buffer, live, time-stamped on arrival)
//     -> rtph264pay (MTU 1200, no repeated parameter sets, one packet list per NAL unit)
//     -> webrtcbin (max-bundle) pad sink_0
//
// The samples are whole frames, so no parser sits in between: the payloader sends each frame
// the moment it arrives, with the marker bit on its last packet. The profile and level the
// payloader negotiates with come from the first key frame's sequence parameter set.
#pragma once

#include <gst/gst.h>
#include <gst/rtp/rtp.h>

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "error.h"
#include "gst.h"
#include "rate_control.h"
#include "track.h"

namespace webrtcbin {

// The names of the video chain's elements in a connection's pipeline.
inline constexpr const char* videoSourceName = "video-source";
inline constexpr const char* videoPayloaderName = "video-payloader";

// The retransmissions of a connection's video, as the RTP session's retransmission sender makes
// them for the viewer's requests, held to a budget of the link's target rate, and only of
// packets young enough to be of use.
//
// Threads: the probe on the sender's thread; setTarget() on the threads that read the viewer's
// feedback; counts() on the watchdog thread. mu_ guards everything.
class RetransmitGate {
public:
    // The oldest packet the sender keeps for a retransmission: one older would reach the
    // viewer after its jitter buffer has given up on it, as the key frame it then asks for
    // will have replaced it.
    static constexpr guint keptMillis = 500;

    // Sets `sender`'s history and puts the gate on its output.
    static void install(GstElement* sender, std::shared_ptr<RetransmitGate> gate);
    void setTarget(std::int64_t bps);
    struct Counts {
        std::uint64_t sent = 0;
        std::uint64_t dropped = 0;  // over the budget
    };
    Counts counts();
    // Whether a retransmission of `bytes` may go now.
    bool allow(std::uint32_t bytes, std::chrono::nanoseconds now);

private:
    static GstPadProbeReturn probe(GstPad*, GstPadProbeInfo* info, gpointer data);

    std::mutex mu_;
    std::int64_t targetBps_ = rate::Settings{}.startBps;
    rate::RetransmitBudget budget_;
    Counts counts_;
};

// The appsrc end of one peer connection's video chain.
//
// Threads: push() on the sample reader thread; takeKeyFrameRequest(), frameSpacing() and
// qualityStep() on the capture thread; setFlowing() on whichever thread reports a state change; the
// viewer's key frame requests and transport-wide feedback on GStreamer's streaming threads;
// receiverReport() on webrtcbin's thread; linkState() on the connection's watchdog thread; attach()
// on the thread that adds the track. mu_ guards everything declared after it.
class VideoInput : public std::enable_shared_from_this<VideoInput> {
public:
    VideoInput(gst::Owned<GstElement> appsrc, std::shared_ptr<RetransmitGate> retransmits)
        : appsrc_(std::move(appsrc)), retransmits_(std::move(retransmits)) {}

    // Builds the chain in `pipeline`, started, and links it to webrtcbin's sink_0, which makes
    // the connection's one video transceiver.
    // `streamId` is the media stream the description says the track belongs to; the target
    // rate goes to `retransmits` as the viewer's feedback changes it.
    static Result<std::shared_ptr<VideoInput>> attach(
        GstElement* pipeline, GstElement* webrtc, const std::string& streamId,
        std::shared_ptr<RetransmitGate> retransmits = std::make_shared<RetransmitGate>());

    void push(MediaSample sample);

    // Samples pass only while the connection is up; each time it comes up the stream starts
    // again at a key frame, which it asks for. Queued samples are never kept for later: they
    // would burst out on connecting and put the viewer far behind.
    void setFlowing(bool flowing);

    bool takeKeyFrameRequest();
    // Called with each request, under the input's lock, until replaced; empty: no calls.
    void onRequest(std::function<void()> call);

    // The least time from the last frame to the next that keeps the stream within what the
    // link carries.
    std::chrono::nanoseconds frameSpacing();
    // The quality step the encoder is to use, once the frame rate has given way as far as it
    // should.
    std::size_t qualityStep();
    // What a receiver report from the viewer says: the fraction lost since the last (0..1), the
    // round trip and the jitter (when known).
    void receiverReport(double fractionLost, std::optional<std::chrono::nanoseconds> roundTrip,
                        std::optional<std::chrono::nanoseconds> jitter);
    // What the link looks like now, for the log.
    struct LinkState {
        std::int64_t targetBps = 0;
        std::int64_t sentBps = 0;
        std::int64_t receivedBps = 0;
        double loss = 0;
        std::optional<std::chrono::nanoseconds> roundTrip;
        std::optional<std::chrono::nanoseconds> jitter;
        bool limited = false;  // frames are being held back
        std::size_t qualityStep = 0;
        std::uint64_t feedbackPackets = 0;
        RetransmitGate::Counts retransmits;
    };
    LinkState linkState();

private:
    // mu_ held.
    void requestKeyFrame();
    // A picture loss or full intra request from the viewer. Acted on at most once per
    // `viewerRequestSpacing`: a viewer on a lossy link asks for every lost packet it gives up
    // on, and each key frame costs several times a normal frame's bytes.
    void viewerWantsKeyFrame();
    static GstRTPHeaderExtension* extensionWanted(GstElement*, guint id, const gchar* uri,
                                                  gpointer);
    static GstPadProbeReturn keyUnitProbe(GstPad*, GstPadProbeInfo* info, gpointer data);
    // The payloader's packets, sent one by one at the pacer's times rather than as one list.
    static GstPadProbeReturn paceProbe(GstPad* pad, GstPadProbeInfo* info, gpointer data);
    // The transport-wide feedback, on its way up from the RTP session.
    static GstPadProbeReturn feedbackProbe(GstPad*, GstPadProbeInfo* info, gpointer data);
    void transportFeedback(const GstStructure* packets);
    // mu_ held. Whether frames have been held back for the link lately.
    bool congestedLocked(std::chrono::nanoseconds now) const;
    // Puts the profile and level of the key frame's parameter set in the appsrc's caps, when
    // they differ from those already there.
    void describeStream(const std::vector<std::uint8_t>& keyFrame);

    gst::Owned<GstElement> appsrc_;
    const std::shared_ptr<RetransmitGate> retransmits_;
    std::mutex mu_;
    bool flowing_ = false;
    bool open_ = false;  // a key frame has gone out since the connection came up
    // profile_idc, the constraint flags and level_idc the caps say; zero before the first.
    std::array<std::uint8_t, 3> described_{};
    bool keyFrameWanted_ = false;
    std::optional<std::chrono::steady_clock::time_point> lastViewerRequest_;
    std::function<void()> onRequest_;
    // On the clock of the RTP session's send times (GStreamer's system clock).
    rate::Controller controller_;
    rate::FrameBudget budget_;
    rate::QualityLadder ladder_{[] {
        std::vector<std::int64_t> rates;
        for (const QualityStep& step : qualitySteps) {
            rates.push_back(step.maxBps);
        }
        return rates;
    }()};
    std::optional<std::chrono::nanoseconds> lastHeldBack_;
    std::optional<std::chrono::nanoseconds> jitter_;
    std::uint64_t feedbackPackets_ = 0;
    rate::Pacer pacer_;
};

// Threads: writeSample() on the sample reader thread; takeKeyFrameRequest() on the capture
// thread; bind()/unbind() on the threads that add the track to a peer connection or close it;
// onKeyFrameWanted() on the encoder's; the wake call on whichever thread makes a request. mu_
// guards input_, wakeMu_ guards wake_ (taken inside the input's lock, never around it).
class WebrtcbinTrack final : public SampleTrack {
public:
    explicit WebrtcbinTrack(TrackFormat format) : format_(std::move(format)) {}

    const TrackFormat& format() const { return format_; }

    Result<void> writeSample(MediaSample sample) override {
        std::shared_ptr<VideoInput> input;
        {
            std::lock_guard lock(mu_);
            input = input_;
        }
        if (input) {
            input->push(std::move(sample));
        }
        return {};
    }

    bool takeKeyFrameRequest() override {
        std::lock_guard lock(mu_);
        return input_ && input_->takeKeyFrameRequest();
    }

    std::chrono::nanoseconds frameSpacing() override {
        std::shared_ptr<VideoInput> input;
        {
            std::lock_guard lock(mu_);
            input = input_;
        }
        return input ? input->frameSpacing() : std::chrono::nanoseconds(0);
    }

    std::size_t qualityStep() override {
        std::shared_ptr<VideoInput> input;
        {
            std::lock_guard lock(mu_);
            input = input_;
        }
        return input ? input->qualityStep() : 0;
    }

    Result<void> bind(std::shared_ptr<VideoInput> input) {
        std::lock_guard lock(mu_);
        if (input_) {
            return fail("the track is already sent on another peer connection");
        }
        input_ = std::move(input);
        input_->onRequest([this] {
            std::lock_guard wakeLock(wakeMu_);
            if (wake_) {
                wake_();
            }
        });
        return {};
    }

    void onKeyFrameWanted(std::function<void()> wake) override {
        std::lock_guard lock(wakeMu_);
        wake_ = std::move(wake);
    }

    void unbind(const VideoInput* input) {
        std::lock_guard lock(mu_);
        if (input_.get() == input) {
            input_->onRequest({});
            input_.reset();
        }
    }

private:
    const TrackFormat format_;
    std::mutex mu_;
    std::shared_ptr<VideoInput> input_;
    std::mutex wakeMu_;
    std::function<void()> wake_;
};

}  // namespace webrtcbin
