// A WebRTC facility that only remembers: every call on it and on what it made is recorded in
// order, any step can be made to fail, and tests fire the callbacks themselves, on whichever
// thread they choose.
//
// Calls read like "pc1 addTrack video", "pc1 createDataChannel input", "pc1 close"; the
// facility's own are "newTrack video" and "newPeerConnection pc1". Step names for fail():
// newTrack, newPeerConnection, addTrack, createDataChannel, createOffer, setLocalDescription,
// localDescription, setRemoteDescription, addRemoteCandidate, close.
//
// Threads: any. The facility's mu guards the records and the failures of everything it made;
// each object's handlers are guarded by that same lock, and fire...() calls a handler after
// releasing it, so a handler may call back into the fake.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "format.h"
#include "rtc.h"

class FakeRtcFacility;

namespace fake_rtc_detail {

// What everything made by one facility shares.
struct Records {
    std::mutex mu;
    std::vector<std::string> calls;
    std::map<std::string, std::string> failures;  // step -> error text

    // Records `call`; the step's error, when it is set to fail.
    std::optional<Error> enter(const std::string& step, std::string call) {
        std::lock_guard lock(mu);
        calls.push_back(std::move(call));
        const auto found = failures.find(step);
        if (found == failures.end()) {
            return std::nullopt;
        }
        return Error(found->second);
    }
};

}  // namespace fake_rtc_detail

class FakeSampleTrack final : public SampleTrack {
public:
    explicit FakeSampleTrack(TrackFormat madeFrom) : format(std::move(madeFrom)) {}
    Result<void> writeSample(MediaSample sample) override {
        std::lock_guard lock(mu_);
        samples_.push_back(std::move(sample));
        return {};
    }
    std::vector<MediaSample> samples() {
        std::lock_guard lock(mu_);
        return samples_;
    }
    const TrackFormat format;

private:
    std::mutex mu_;
    std::vector<MediaSample> samples_;
};

class FakeDataChannel final : public DataChannel {
public:
    FakeDataChannel(std::shared_ptr<fake_rtc_detail::Records> records, std::string label)
        : records_(std::move(records)), label_(std::move(label)) {}

    std::string label() const override { return label_; }
    void onOpen(std::function<void()> handler) override {
        std::lock_guard lock(records_->mu);
        onOpen_ = std::move(handler);
    }
    void onMessage(std::function<void(std::string)> handler) override {
        std::lock_guard lock(records_->mu);
        onMessage_ = std::move(handler);
    }

    // Each returns whether a handler was there to call.
    bool fireOpen() { return fire(onOpen_); }
    bool fireMessage(std::string message) { return fire(onMessage_, std::move(message)); }

private:
    template <class Handler, class... Args>
    bool fire(const Handler& member, Args&&... args) {
        Handler handler;
        {
            std::lock_guard lock(records_->mu);
            handler = member;
        }
        if (!handler) {
            return false;
        }
        handler(std::forward<Args>(args)...);
        return true;
    }

    const std::shared_ptr<fake_rtc_detail::Records> records_;
    const std::string label_;
    std::function<void()> onOpen_;
    std::function<void(std::string)> onMessage_;
};

class FakePeerConnection final : public PeerConnection {
public:
    FakePeerConnection(std::shared_ptr<fake_rtc_detail::Records> records, std::string madeAs,
                       RtcConfiguration madeWith)
        : configuration(std::move(madeWith)),
          name(std::move(madeAs)),
          records_(std::move(records)) {}

    Result<void> addTrack(std::shared_ptr<SampleTrack> track) override {
        auto* fake = dynamic_cast<FakeSampleTrack*>(track.get());
        if (auto error = enter("addTrack", fake ? fake->format.trackId : "(foreign track)")) {
            return std::unexpected(*error);
        }
        std::lock_guard lock(records_->mu);
        tracks_.push_back(std::move(track));
        return {};
    }
    Result<std::shared_ptr<DataChannel>> createDataChannel(const std::string& label) override {
        if (auto error = enter("createDataChannel", label)) {
            return std::unexpected(*error);
        }
        auto channel = std::make_shared<FakeDataChannel>(records_, label);
        std::lock_guard lock(records_->mu);
        channels_.push_back(channel);
        return channel;
    }
    Result<SessionDescription> createOffer() override {
        if (auto error = enter("createOffer", "")) {
            return std::unexpected(*error);
        }
        return SessionDescription{.type = SdpType::offer, .sdp = offerSdp()};
    }
    Result<void> setLocalDescription(const SessionDescription& description) override {
        if (auto error = enter("setLocalDescription", typeName(description))) {
            return std::unexpected(*error);
        }
        std::lock_guard lock(records_->mu);
        local_ = description;
        return {};
    }
    Result<SessionDescription> localDescription() override {
        if (auto error = enter("localDescription", "")) {
            return std::unexpected(*error);
        }
        std::lock_guard lock(records_->mu);
        if (!local_) {
            return fail("there is no local description yet");
        }
        return *local_;
    }
    Result<void> setRemoteDescription(const SessionDescription& description) override {
        if (auto error = enter("setRemoteDescription", typeName(description))) {
            return std::unexpected(*error);
        }
        std::lock_guard lock(records_->mu);
        remote_ = description;
        return {};
    }
    Result<void> addRemoteCandidate(const CandidateInit& candidate) override {
        if (auto error = enter("addRemoteCandidate", candidate.candidate)) {
            return std::unexpected(*error);
        }
        std::lock_guard lock(records_->mu);
        remoteCandidates_.push_back(candidate);
        return {};
    }
    Result<void> close() override {
        if (auto error = enter("close", "")) {
            return std::unexpected(*error);
        }
        return {};
    }

    void onLocalCandidate(std::function<void(std::optional<LocalCandidate>)> handler) override {
        std::lock_guard lock(records_->mu);
        onCandidate_ = std::move(handler);
    }
    void onIceConnectionStateChange(std::function<void(IceConnectionState)> handler) override {
        std::lock_guard lock(records_->mu);
        onIce_ = std::move(handler);
    }
    void onConnectionStateChange(std::function<void(PeerConnectionState)> handler) override {
        std::lock_guard lock(records_->mu);
        onState_ = std::move(handler);
    }

    // Each returns whether a handler was there to call.
    bool fireLocalCandidate(std::optional<LocalCandidate> candidate) {
        return fire(onCandidate_, std::move(candidate));
    }
    bool fireIceState(IceConnectionState state) { return fire(onIce_, state); }
    bool fireState(PeerConnectionState state) { return fire(onState_, state); }

    // The SDP text of this connection's offers: "fake offer of pc1".
    std::string offerSdp() const { return textf("fake offer of %s", name); }

    std::vector<std::shared_ptr<SampleTrack>> tracks() {
        std::lock_guard lock(records_->mu);
        return tracks_;
    }
    std::vector<std::shared_ptr<FakeDataChannel>> channels() {
        std::lock_guard lock(records_->mu);
        return channels_;
    }
    std::optional<SessionDescription> remoteDescription() {
        std::lock_guard lock(records_->mu);
        return remote_;
    }
    std::vector<CandidateInit> remoteCandidates() {
        std::lock_guard lock(records_->mu);
        return remoteCandidates_;
    }

    const RtcConfiguration configuration;
    const std::string name;  // "pc1", "pc2" ... in order of creation

private:
    std::optional<Error> enter(const std::string& step, const std::string& detail) {
        return records_->enter(step, detail.empty() ? textf("%s %s", name, step)
                                                    : textf("%s %s %s", name, step, detail));
    }
    static std::string typeName(const SessionDescription& description) {
        if (!description.type) {
            return "(no type)";
        }
        return sdpTypeName(*description.type);
    }
    template <class Handler, class... Args>
    bool fire(const Handler& member, Args&&... args) {
        Handler handler;
        {
            std::lock_guard lock(records_->mu);
            handler = member;
        }
        if (!handler) {
            return false;
        }
        handler(std::forward<Args>(args)...);
        return true;
    }

    const std::shared_ptr<fake_rtc_detail::Records> records_;
    std::vector<std::shared_ptr<SampleTrack>> tracks_;
    std::vector<std::shared_ptr<FakeDataChannel>> channels_;
    std::optional<SessionDescription> local_;
    std::optional<SessionDescription> remote_;
    std::vector<CandidateInit> remoteCandidates_;
    std::function<void(std::optional<LocalCandidate>)> onCandidate_;
    std::function<void(IceConnectionState)> onIce_;
    std::function<void(PeerConnectionState)> onState_;
};

class FakeRtcFacility final : public RtcFacility {
public:
    Result<std::shared_ptr<SampleTrack>> newTrack(const TrackFormat& format) override {
        if (auto error = records_->enter("newTrack", textf("newTrack %s", format.trackId))) {
            return std::unexpected(*error);
        }
        return std::make_shared<FakeSampleTrack>(format);
    }

    Result<std::shared_ptr<PeerConnection>> newPeerConnection(
        const RtcConfiguration& configuration) override {
        std::string name;
        {
            std::lock_guard lock(records_->mu);
            name = textf("pc%d", peers_.size() + 1);
        }
        if (auto error =
                records_->enter("newPeerConnection", textf("newPeerConnection %s", name))) {
            return std::unexpected(*error);
        }
        auto peer = std::make_shared<FakePeerConnection>(records_, name, configuration);
        std::lock_guard lock(records_->mu);
        peers_.push_back(peer);
        return peer;
    }

    // The step fails with `message` from now on, until succeed(step).
    void fail(const std::string& step, std::string message) {
        std::lock_guard lock(records_->mu);
        records_->failures[step] = std::move(message);
    }
    void succeed(const std::string& step) {
        std::lock_guard lock(records_->mu);
        records_->failures.erase(step);
    }

    std::vector<std::string> calls() {
        std::lock_guard lock(records_->mu);
        return records_->calls;
    }
    // The peer connections made so far (failed attempts make none), oldest first.
    std::vector<std::shared_ptr<FakePeerConnection>> peers() {
        std::lock_guard lock(records_->mu);
        return peers_;
    }
    std::shared_ptr<FakePeerConnection> lastPeer() {
        std::lock_guard lock(records_->mu);
        return peers_.empty() ? nullptr : peers_.back();
    }

private:
    const std::shared_ptr<fake_rtc_detail::Records> records_ =
        std::make_shared<fake_rtc_detail::Records>();
    std::vector<std::shared_ptr<FakePeerConnection>> peers_;  // guarded by records_->mu
};
