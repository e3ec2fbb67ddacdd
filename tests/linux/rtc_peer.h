// A plain webrtcbin that answers the agent's offer in the same process, standing in for the
// viewer's browser: it decodes the video it receives and talks on the agent's data channel.
// Also the H.264 material the tests and benchmarks feed to the agent's track.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "callback_thread.h"
#include "gst.h"
#include "rtc.h"

// One access unit as the answerer's depayloader hands it on.
struct ReceivedUnit {
    std::chrono::steady_clock::time_point at;
    bool hasSps = false;
    std::optional<std::uint32_t> frameNumber;  // from the marker the feeder put in (markFrame)
};

// Threads: the operations on the test's thread; GStreamer's threads only record what arrives
// (under mu_) and post candidates to candidates_, which calls `onCandidate`.
class AnswerPeer {
public:
    explicit AnswerPeer(std::function<void(CandidateInit)> onCandidate);
    ~AnswerPeer();
    AnswerPeer(const AnswerPeer&) = delete;
    AnswerPeer& operator=(const AnswerPeer&) = delete;

    // Applies the agent's offer; returns the answer, already set as the local description.
    Result<SessionDescription> answer(const SessionDescription& offer);
    void addCandidate(const CandidateInit& candidate);

    bool connected();
    // The certificate the agent showed in the DTLS handshake, as PEM; empty before.
    std::string remoteCertificate();

    std::vector<ReceivedUnit> units();
    std::size_t decodedFrames();
    // As a decoder that lost the picture: the RTP session sends the agent a picture loss
    // indication. False before the video has arrived.
    bool askForKeyFrame();

    // Waits until the agent's data channel has been announced to this side.
    bool waitForChannel(std::chrono::milliseconds limit);
    void sendText(const std::string& text);
    void sendBinary(const std::string& bytes);

    // Stops the pipeline without closing anything first, as a browser that vanishes.
    void vanish();

private:
    static void padAdded(GstElement*, GstPad* pad, gpointer self);
    static void candidateGathered(GstElement*, guint mline, gchar* candidate, gpointer self);
    static void channelAnnounced(GstElement*, GstWebRTCDataChannel* channel, gpointer self);

    std::function<void(CandidateInit)> onCandidate_;
    gst::Owned<GstElement> pipeline_;
    GstElement* webrtc_ = nullptr;  // owned by pipeline_
    std::mutex mu_;
    std::condition_variable channelCv_;
    gst::Owned<GstWebRTCDataChannel> channel_;
    std::vector<ReceivedUnit> units_;
    std::size_t decoded_ = 0;
    gst::Owned<GstPad> depaySink_;
    CallbackThread candidates_;  // last: stopped first, before what its callbacks use goes away
};

// An H.264 Annex B stream of `frames` frames of ffmpeg's test pattern, encoded as the agent's
// encoder does (libx264, ultrafast, zero latency, no B-frames, key frame every 30), split into
// access units. Empty when ffmpeg failed. A `level` ("4.2") is what the stream's parameter set
// then says, whatever the encoder would have chosen.
std::vector<std::vector<std::uint8_t>> testPatternFrames(int frames, int width, int height,
                                                         std::string_view level = {});

// The access unit with a marker NAL unit (user data SEI) carrying `number`, put before its first
// slice, so the receiving side can tell which frame arrived.
std::vector<std::uint8_t> markFrame(const std::vector<std::uint8_t>& unit, std::uint32_t number);

// NAL unit types of an Annex B stream, in order.
std::vector<int> nalTypes(const std::vector<std::uint8_t>& stream);

// Whether a decoder can start at the access unit: it carries a sequence parameter set.
bool isKeyFrame(const std::vector<std::uint8_t>& unit);
