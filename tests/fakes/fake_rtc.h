// The WebRTC facility for tests: peer connections that answer at once and record every call in
// a journal, named "pc<N> <call>" after the connection's number (from 1, in creation order),
// with "newPeerConnection servers=<count>" and "newTrack <MIME type>" for the factory. Any step
// can be scripted to fail by its journal name; the handlers a session sets are kept for the
// test to call, as the facility's threads would.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "journal.h"
#include "rtc.h"
#include "sync.h"

// Keeps every sample it is written, or refuses them all once scripted to.
// Threads: one writer (the sample reader thread) and the test; mu_ guards everything.
class RecordingTrack final : public SampleTrack {
public:
    Result<void> writeSample(MediaSample sample) override {
        std::lock_guard lock(mu_);
        if (refuseWith_) {
            ++refused_;
            return fail(*refuseWith_);
        }
        samples_.push_back(std::move(sample));
        return {};
    }

    // As a connection that is up from the start: a key frame is wanted once, and again each
    // time the test asks.
    bool takeKeyFrameRequest() override {
        std::lock_guard lock(mu_);
        return !std::exchange(keyFrameAsked_, true);
    }
    std::chrono::nanoseconds frameSpacing() override {
        std::lock_guard lock(mu_);
        ++spacingAsked_;
        return spacing_;
    }
    // How often the pipeline has asked: once each frame period it took, capturing or not.
    std::size_t spacingAsked() {
        std::lock_guard lock(mu_);
        return spacingAsked_;
    }
    // As a connection whose link carries only so many frames.
    void spaceFrames(std::chrono::nanoseconds spacing) {
        std::lock_guard lock(mu_);
        spacing_ = spacing;
    }
    std::size_t qualityStep() override {
        std::lock_guard lock(mu_);
        return qualityStep_;
    }
    // As a connection whose link carries too little for the full quality.
    void setQualityStep(std::size_t step) {
        std::lock_guard lock(mu_);
        qualityStep_ = step;
    }
    void askForKeyFrame() {
        std::lock_guard lock(mu_);
        keyFrameAsked_ = false;
        if (wake_) {
            wake_();
        }
    }
    void onKeyFrameWanted(std::function<void()> wake) override {
        std::lock_guard lock(mu_);
        wake_ = std::move(wake);
    }

    void refuseSamples(std::string error) {
        std::lock_guard lock(mu_);
        refuseWith_ = std::move(error);
    }

    std::vector<MediaSample> samples() const {
        std::lock_guard lock(mu_);
        return samples_;
    }
    // The bytes of every sample, joined.
    std::string bytes() const {
        std::lock_guard lock(mu_);
        std::string all;
        for (const MediaSample& sample : samples_) {
            all.append(sample.data.begin(), sample.data.end());
        }
        return all;
    }
    std::size_t refused() const {
        std::lock_guard lock(mu_);
        return refused_;
    }

private:
    mutable std::mutex mu_;
    std::vector<MediaSample> samples_;
    bool keyFrameAsked_ = false;
    std::chrono::nanoseconds spacing_{0};
    std::size_t qualityStep_ = 0;
    std::size_t spacingAsked_ = 0;
    std::function<void()> wake_;
    std::optional<std::string> refuseWith_;
    std::size_t refused_ = 0;
};

class FakeChannel final : public DataChannel {
public:
    std::string label() const override { return "input"; }
    void onOpen(std::function<void()> handler) override { open = std::move(handler); }
    void onMessage(std::function<void(std::string)> handler) override {
        message = std::move(handler);
    }

    std::function<void()> open;
    std::function<void(std::string)> message;
};

// Threads: the calls on any thread; the handlers are set before the test calls them.
class FakePeer final : public PeerConnection {
public:
    // `failing`: the journal name (without "pc<N> ") that the failing step starts with, or "".
    FakePeer(int id, Journal& journal, std::string failing)
        : id_(id), journal_(journal), failing_(std::move(failing)) {}

    Result<void> addTrack(std::shared_ptr<SampleTrack>) override { return step("addTrack"); }
    Result<std::shared_ptr<DataChannel>> createDataChannel(const std::string& label) override {
        if (Result<void> ok = step("createDataChannel " + label); !ok) {
            return std::unexpected(ok.error());
        }
        return channel;
    }
    Result<SessionDescription> createOffer() override {
        if (Result<void> ok = step("createOffer"); !ok) {
            return std::unexpected(ok.error());
        }
        return SessionDescription{SdpType::offer, "v=0 offer"};
    }
    Result<void> setLocalDescription(const SessionDescription&) override {
        return step("setLocalDescription");
    }
    // The offer names its connection, so a test can tell whose offer went out.
    Result<SessionDescription> localDescription() override {
        if (Result<void> ok = step("localDescription"); !ok) {
            return std::unexpected(ok.error());
        }
        return SessionDescription{SdpType::offer, "v=0 offer" + std::to_string(id_)};
    }
    Result<void> setRemoteDescription(const SessionDescription& description) override {
        return step("setRemoteDescription " + description.sdp);
    }
    Result<void> addRemoteCandidate(const CandidateInit& init) override {
        return step("addIceCandidate " + init.candidate);
    }
    Result<void> close() override {
        journal_.add(name() + " close");
        if (holdClose) {
            releaseClose.wait();  // as a close that hangs in the WebRTC stack
        }
        return {};
    }

    // A test may have close() hang until it raises releaseClose.
    std::atomic<bool> holdClose{false};
    OneShotSignal releaseClose;

    void onLocalCandidate(std::function<void(std::optional<LocalCandidate>)> handler) override {
        candidate = std::move(handler);
    }
    void onIceConnectionStateChange(std::function<void(IceConnectionState)> handler) override {
        iceState = std::move(handler);
    }
    void onConnectionStateChange(std::function<void(PeerConnectionState)> handler) override {
        state = std::move(handler);
    }

    std::shared_ptr<FakeChannel> channel = std::make_shared<FakeChannel>();
    std::function<void(std::optional<LocalCandidate>)> candidate;
    std::function<void(IceConnectionState)> iceState;
    std::function<void(PeerConnectionState)> state;

private:
    std::string name() const { return "pc" + std::to_string(id_); }
    Result<void> step(const std::string& what) {
        journal_.add(name() + " " + what);
        if (!failing_.empty() && what.starts_with(failing_)) {
            return fail(what + " broke");
        }
        return {};
    }

    int id_;
    Journal& journal_;
    std::string failing_;
};

// Threads: the test's and the session's consent threads, one call at a time.
class FakeRtc final : public RtcFacility {
public:
    explicit FakeRtc(Journal& journal) : journal_(journal) {}

    Result<std::shared_ptr<SampleTrack>> newTrack(const TrackFormat& format) override {
        journal_.add("newTrack " + format.mimeType);
        if (failing == "newTrack") {
            return fail("no track here");
        }
        tracks.push_back(std::make_shared<RecordingTrack>());
        return tracks.back();
    }
    Result<std::shared_ptr<PeerConnection>> newPeerConnection(
        const RtcConfiguration& configuration) override {
        journal_.add("newPeerConnection servers=" +
                     std::to_string(configuration.iceServers.size()));
        if (failing == "newPeerConnection") {
            return fail("no WebRTC here");
        }
        peers.push_back(
            std::make_shared<FakePeer>(static_cast<int>(peers.size()) + 1, journal_, failing));
        return peers.back();
    }

    std::string failing;  // the step that fails, by its journal name
    std::vector<std::shared_ptr<FakePeer>> peers;
    std::vector<std::shared_ptr<RecordingTrack>> tracks;

private:
    Journal& journal_;
};
