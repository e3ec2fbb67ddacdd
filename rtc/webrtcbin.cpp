// The WebRTC facility on GStreamer's webrtcbin (1.22): one pipeline per peer connection
// (peer_core.h), fed by the video chain of video_input.h, with its data channels in
// data_channel.h; what a connection reports is decided in verdict.h. The operations wait for
// webrtcbin's answers on the caller's thread, and nothing of ours ever blocks a GStreamer thread
// (peer_core.cpp, peer_core_events.cpp).
#include <gst/gst.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "certificate.h"
#include "format.h"
#include "gst.h"
#include "hub.h"
#include "peer_core.h"
#include "resolve.h"
#include "rtc.h"
#include "video_input.h"

using namespace std::chrono_literals;

namespace webrtcbin {

namespace {

constexpr auto resolveLimit = 3s;

// What the caller holds; letting go of it closes the connection.
//
// Threads: the callers' (rtc.h), passed straight on to the core, which does its own locking;
// core_ is set once.
class WebrtcbinPeerConnection final : public PeerConnection {
public:
    explicit WebrtcbinPeerConnection(std::shared_ptr<PeerCore> core) : core_(std::move(core)) {}
    ~WebrtcbinPeerConnection() override {
        core_->release();
        (void)core_->close();
    }

    Result<void> addTrack(std::shared_ptr<SampleTrack> track) override {
        return core_->addTrack(std::move(track));
    }
    Result<std::shared_ptr<DataChannel>> createDataChannel(const std::string& label) override {
        return core_->createDataChannel(label);
    }
    Result<SessionDescription> createOffer() override { return core_->createOffer(); }
    Result<void> setLocalDescription(const SessionDescription& description) override {
        return core_->setLocalDescription(description);
    }
    Result<SessionDescription> localDescription() override { return core_->localDescription(); }
    Result<void> setRemoteDescription(const SessionDescription& description) override {
        return core_->setRemoteDescription(description);
    }
    Result<void> addRemoteCandidate(const CandidateInit& candidate) override {
        return core_->addRemoteCandidate(candidate);
    }
    Result<void> close() override { return core_->close(); }

    void onLocalCandidate(std::function<void(std::optional<LocalCandidate>)> handler) override {
        core_->setOnCandidate(std::move(handler));
    }
    void onIceConnectionStateChange(std::function<void(IceConnectionState)> handler) override {
        core_->setOnIce(std::move(handler));
    }
    void onConnectionStateChange(std::function<void(PeerConnectionState)> handler) override {
        core_->setOnState(std::move(handler));
    }

private:
    std::shared_ptr<PeerCore> core_;
};

// Threads: newTrack() and newPeerConnection() from any thread; unavailable_ and the hub's options
// are set by the constructor and only read afterwards; warmUp_ is joined by the destructor.
class WebrtcbinFacility final : public RtcFacility {
public:
    explicit WebrtcbinFacility(RtcOptions options) : hub_(std::make_shared<Hub>()) {
        if (!options.resolve) {
            options.resolve = [](const std::string& host) {
                return resolveHost(host, resolveLimit);
            };
        }
        hub_->options = std::move(options);
        GError* raw = nullptr;
        if (!gst_init_check(nullptr, nullptr, &raw)) {
            gst::OwnedError error(raw);
            unavailable_ = errorf("WebRTC is not available: GStreamer did not start: %s",
                                  std::string(error ? error->message : "?"));
            return;
        }
        gst::registerBuiltInPlugins();
        for (const char* element : {"webrtcbin", "nicesrc", "nicesink", "dtlssrtpdec", "srtpenc",
                                    "sctpenc", "appsrc", "h264parse", "rtph264pay"}) {
            gst::Owned<GstElementFactory> factory(gst_element_factory_find(element));
            if (!factory) {
                unavailable_ =
                    errorf("WebRTC is not available: the GStreamer element %q is missing",
                           std::string_view(element));
                return;
            }
        }
        // The DTLS elements make a shared RSA key the first time one of them is created, which
        // takes up to a second or so; paid here, in the background, rather than by the first
        // session, even though each connection then uses a certificate of its own.
        warmUp_ = std::jthread([] {
            if (GstElement* decoder = gst_element_factory_make("dtlsdec", nullptr)) {
                gst_object_unref(gst_object_ref_sink(decoder));
            }
        });
    }

    ~WebrtcbinFacility() override {
        if (warmUp_.joinable()) {
            warmUp_.join();
        }
        hub_->stop();
    }

    Result<std::shared_ptr<SampleTrack>> newTrack(const TrackFormat& format) override {
        std::string mime;
        for (char c : format.mimeType) {
            mime += c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
        }
        if (mime != "video/h264") {
            return fail(textf("unsupported track codec %q", format.mimeType));
        }
        return std::make_shared<WebrtcbinTrack>(format);
    }

    Result<std::shared_ptr<PeerConnection>> newPeerConnection(
        const RtcConfiguration& configuration) override {
        if (unavailable_) {
            return std::unexpected(*unavailable_);
        }
        Result<DtlsCertificate> certificate = newDtlsCertificate();
        if (!certificate) {
            return std::unexpected(certificate.error());
        }
        auto core = std::make_shared<PeerCore>(hub_, std::move(*certificate));
        if (Result<void> built = core->build(configuration); !built) {
            return std::unexpected(built.error());
        }
        return std::make_shared<WebrtcbinPeerConnection>(std::move(core));
    }

private:
    std::shared_ptr<Hub> hub_;
    std::optional<Error> unavailable_;
    std::jthread warmUp_;
};

}  // namespace

}  // namespace webrtcbin

std::unique_ptr<RtcFacility> newRtcFacility(RtcOptions options) {
    return std::make_unique<webrtcbin::WebrtcbinFacility>(std::move(options));
}
