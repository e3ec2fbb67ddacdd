// The building of a peer connection and its operations. webrtcbin runs operations on a thread of
// its own and answers through promises, so the operations here wait for those answers on the
// caller's thread.
#include "peer_core.h"

#include <gst/webrtc/webrtc.h>

#include <algorithm>
#include <future>
#include <system_error>

#include "candidate.h"
#include "format.h"
#include "gst_convert.h"
#include "ice_servers.h"
#include "ice_watch.h"
#include "log.h"

using namespace std::chrono_literals;

namespace webrtcbin {

namespace {

constexpr auto operationLimit = 10s;
// A connection's .local candidates that may wait for an address at once.
constexpr int maxMdnsLookups = 8;

}  // namespace

Result<void> PeerCore::build(const RtcConfiguration& configuration) {
    static std::atomic<int> counter{0};
    pipeline_ = gst::Owned<GstElement>(
        GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new(textf("webrtc-%d", ++counter).c_str()))));
    gst::countLive(pipeline_.get());
    webrtc_ = gst_element_factory_make("webrtcbin", nullptr);
    if (!webrtc_) {
        return fail("could not make a webrtcbin element");
    }
    gst_bin_add(GST_BIN(pipeline_.get()), webrtc_);
    gst_util_set_object_arg(G_OBJECT(webrtc_), "bundle-policy", "max-bundle");
    // Nothing listens for the session: no ICE-TCP host candidates, whose passive ones are a
    // listening socket on every interface (on Windows a firewall prompt a standard user cannot
    // accept; browsers never offer them), and no UPnP, whose port-mapping client runs an HTTP
    // server on every interface and asks the router to open ports. TURN over TCP is a relay,
    // not a host candidate, and stays.
    GstWebRTCICE* rawIce = nullptr;
    g_object_get(webrtc_, "ice-agent", &rawIce, nullptr);
    if (gst::Owned<GstWebRTCICE> ice(rawIce); ice) {
        g_object_set(ice.get(), "ice-tcp", FALSE, nullptr);
        GObject* rawAgent = nullptr;
        g_object_get(ice.get(), "agent", &rawAgent, nullptr);
        if (gst::Owned<GObject> agent(rawAgent); agent) {
            g_object_set(agent.get(), "upnp", FALSE, nullptr);
        }
    }
    if (Result<void> servers = configureIceServers(configuration); !servers) {
        return servers;
    }
    // A viewer that sends little media (a receive-only one may report only every few seconds)
    // still answers and sends ICE checks, which the media path never sees.
    GstObject* ice = nullptr;
    g_object_get(webrtc_, "ice-agent", &ice, nullptr);
    gst::Owned<GstObject> iceOwned(ice);
    if (iceOwned && g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent")) {
        GObject* agent = nullptr;
        g_object_get(ice, "agent", &agent, nullptr);
        gst::Owned<GObject> agentOwned(agent);
        iceChecks_ = watchIceChecks(agent, lastInbound_);
    }

    const Weak weak = weak_from_this();
    gst::Owned<GstBus> bus(gst_element_get_bus(pipeline_.get()));
    gst_bus_set_sync_handler(bus.get(), &PeerCore::busMessage, new Weak(weak),
                             [](gpointer p) { delete static_cast<Weak*>(p); });

    signals_.push_back(gst::connectWeak(webrtc_, "on-ice-candidate",
                                        G_CALLBACK(&PeerCore::iceCandidateGathered), weak));
    signals_.push_back(gst::connectWeak(webrtc_, "notify::connection-state",
                                        G_CALLBACK(&PeerCore::statesChanged), weak));
    signals_.push_back(gst::connectWeak(webrtc_, "notify::ice-connection-state",
                                        G_CALLBACK(&PeerCore::statesChanged), weak));
    signals_.push_back(gst::connectWeak(webrtc_, "notify::ice-gathering-state",
                                        G_CALLBACK(&PeerCore::gatheringChanged), weak));
    signals_.push_back(
        gst::connectWeak(webrtc_, "deep-element-added", G_CALLBACK(&PeerCore::elementAdded), weak));

    if (gst_element_set_state(pipeline_.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        return fail("the webrtc pipeline would not start");
    }
    watchdog_ = std::jthread([this](std::stop_token stop) { watch(std::move(stop)); });
    return {};
}

Result<void> PeerCore::configureIceServers(const RtcConfiguration& configuration) {
    struct Entry {
        IceServerUrl url;
        const IceServer* server;
    };
    std::vector<Entry> entries;
    for (const IceServer& server : configuration.iceServers) {
        Result<IceServerUrl> url = parseIceServerUrl(server.url);
        if (!url) {
            return std::unexpected(url.error());
        }
        if (url->turn() && server.username.empty()) {
            return fail(textf("TURN server %q has no user name", server.url));
        }
        if (url->turn() && !server.credential) {
            return fail(textf("TURN server %q has no credential", server.url));
        }
        if (url->turn() && server.credential->empty()) {
            // libnice reads past the end of an empty key once the server asks for it, which
            // would end the agent; no real relay takes an empty password anyway.
            logf("TURN server %q left out: its credential is empty", server.url);
            continue;
        }
        entries.push_back({std::move(*url), &server});
    }
    // Each host once, and all at the same time: a name server that does not answer then costs
    // one lookup's limit, not one per host. webrtcbin drops host names without a word, so only
    // addresses go in.
    std::vector<std::string> hosts;
    for (const Entry& entry : entries) {
        if (std::find(hosts.begin(), hosts.end(), entry.url.host) == hosts.end()) {
            hosts.push_back(entry.url.host);
        }
    }
    std::vector<std::future<Result<std::string>>> lookups;
    for (const std::string& host : hosts) {
        try {
            lookups.push_back(std::async(std::launch::async, hub_->options.resolve, host));
        } catch (const std::system_error&) {  // no thread to spare: look it up here
            std::promise<Result<std::string>> here;
            here.set_value(hub_->options.resolve(host));
            lookups.push_back(here.get_future());
        }
    }
    std::vector<std::optional<std::string>> addresses;
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        Result<std::string> address = lookups[i].get();
        if (!address) {
            logf("could not resolve ICE server %q, leaving it out: %v", hosts[i], address.error());
        }
        addresses.push_back(address ? std::optional(*address) : std::nullopt);
    }
    auto addressOf = [&](const std::string& host) {
        return addresses[static_cast<std::size_t>(std::find(hosts.begin(), hosts.end(), host) -
                                                  hosts.begin())];
    };
    bool haveStun = false;
    for (const Entry& entry : entries) {
        // webrtcbin takes a single STUN server: the first one that resolves.
        if (!entry.url.turn() && haveStun) {
            continue;
        }
        const std::optional<std::string> address = addressOf(entry.url.host);
        if (!address) {
            continue;
        }
        if (!entry.url.turn()) {
            g_object_set(webrtc_, "stun-server", webrtcbinStunServer(entry.url, *address).c_str(),
                         nullptr);
            haveStun = true;
            continue;
        }
        const std::string turn = webrtcbinTurnServer(entry.url, *address, entry.server->username,
                                                     *entry.server->credential);
        gboolean added = FALSE;
        g_signal_emit_by_name(webrtc_, "add-turn-server", turn.c_str(), &added);
        if (!added) {
            return fail(textf("webrtcbin refused TURN server %q", entry.server->url));
        }
        std::lock_guard lock(mu_);
        turnServers_.push_back(entry.server->url);
    }
    return {};
}

Result<void> PeerCore::ensureOpen() {
    std::lock_guard lock(mu_);
    if (closed_) {
        return fail("the peer connection is closed");
    }
    return {};
}

Result<void> PeerCore::addTrack(std::shared_ptr<SampleTrack> track) {
    auto ours = std::dynamic_pointer_cast<WebrtcbinTrack>(track);
    if (!ours) {
        return fail("the track was not made by this facility");
    }
    {
        std::lock_guard lock(mu_);
        if (closed_) {
            return fail("the peer connection is closed");
        }
        if (video_) {
            return fail("the peer connection already has a video track");
        }
    }
    Result<std::shared_ptr<VideoInput>> attached =
        VideoInput::attach(pipeline_.get(), webrtc_, ours->format().streamId, retransmits_);
    if (!attached) {
        return std::unexpected(attached.error());
    }
    std::shared_ptr<VideoInput> input = std::move(*attached);
    if (Result<void> bound = ours->bind(input); !bound) {
        return bound;
    }
    std::lock_guard lock(mu_);
    video_ = std::move(input);
    track_ = ours;
    reportLocked();
    return {};
}

Result<std::shared_ptr<DataChannel>> PeerCore::createDataChannel(const std::string& label) {
    if (Result<void> open = ensureOpen(); !open) {
        return std::unexpected(open.error());
    }
    // No options: ordered, reliable, announced in-band, no sub-protocol.
    GstWebRTCDataChannel* raw = nullptr;
    g_signal_emit_by_name(webrtc_, "create-data-channel", label.c_str(), nullptr, &raw);
    if (!raw) {
        return fail("webrtcbin would not create the data channel");
    }
    auto channel = std::make_shared<WebrtcbinChannel>(hub_, weak_from_this(),
                                                      gst::Owned<GstWebRTCDataChannel>(raw), label);
    channel->connect();
    std::lock_guard lock(mu_);
    channels_.push_back(channel);
    return channel;
}

Result<SessionDescription> PeerCore::createOffer() {
    if (Result<void> open = ensureOpen(); !open) {
        return std::unexpected(open.error());
    }
    Result<gst::OwnedPromise> promise = gst::awaitPromise(
        [&](GstPromise* p) { g_signal_emit_by_name(webrtc_, "create-offer", nullptr, p); },
        operationLimit);
    if (!promise) {
        return std::unexpected(promise.error());
    }
    GstWebRTCSessionDescription* raw = nullptr;
    const GstStructure* reply = gst_promise_get_reply(promise->get());
    if (reply) {
        gst_structure_get(reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &raw, nullptr);
    }
    gst::OwnedDescription offer(raw);
    if (!offer) {
        return fail("webrtcbin gave no offer");
    }
    // webrtcbin hashes the key together with the certificate when it is given a PEM text, so
    // the fingerprint it writes is wrong; the certificate's own goes in its place.
    std::string sdp = withFingerprint(sdpText(offer->sdp), certificate_.fingerprint);
    // webrtcbin names the transceiver where the track's id belongs.
    if (std::shared_ptr<WebrtcbinTrack> track = lockedTrack()) {
        sdp = withMediaStream(sdp, track->format().streamId, track->format().trackId);
    }
    return SessionDescription{.type = SdpType::offer, .sdp = std::move(sdp)};
}

Result<void> PeerCore::setLocalDescription(const SessionDescription& description) {
    if (Result<void> open = ensureOpen(); !open) {
        return open;
    }
    SessionDescription mended = description;
    mended.sdp = withFingerprint(description.sdp, certificate_.fingerprint);
    Result<gst::OwnedDescription> gstDesc = gstDescription(mended);
    if (!gstDesc) {
        return std::unexpected(gstDesc.error());
    }
    {
        std::lock_guard lock(mu_);
        mids_ = mediaIds(mended.sdp);
    }
    Result<gst::OwnedPromise> promise = gst::awaitPromise(
        [&](GstPromise* p) {
            g_signal_emit_by_name(webrtc_, "set-local-description", gstDesc->get(), p);
        },
        operationLimit);
    if (!promise) {
        return std::unexpected(promise.error());
    }
    return {};
}

Result<SessionDescription> PeerCore::localDescription() {
    if (Result<void> open = ensureOpen(); !open) {
        return std::unexpected(open.error());
    }
    GstWebRTCSessionDescription* raw = nullptr;
    g_object_get(webrtc_, "local-description", &raw, nullptr);
    gst::OwnedDescription description(raw);
    if (!description) {
        return fail("there is no local description yet");
    }
    return sessionDescription(*description);
}

Result<void> PeerCore::setRemoteDescription(const SessionDescription& description) {
    if (Result<void> open = ensureOpen(); !open) {
        return open;
    }
    const std::optional<SdpFingerprint> fingerprint = firstFingerprint(description.sdp);
    if (!fingerprint && description.type != SdpType::rollback) {
        return fail("the session description has no DTLS fingerprint");
    }
    Result<gst::OwnedDescription> gstDesc = gstDescription(description);
    if (!gstDesc) {
        return std::unexpected(gstDesc.error());
    }
    Result<gst::OwnedPromise> promise = gst::awaitPromise(
        [&](GstPromise* p) {
            g_signal_emit_by_name(webrtc_, "set-remote-description", gstDesc->get(), p);
        },
        operationLimit);
    if (!promise) {
        return std::unexpected(promise.error());
    }
    std::lock_guard lock(mu_);
    if (fingerprint) {
        remoteFingerprint_ = fingerprint;
    }
    return {};
}

Result<void> PeerCore::addRemoteCandidate(const CandidateInit& init) {
    if (Result<void> open = ensureOpen(); !open) {
        return open;
    }
    if (init.candidate.empty() || init.candidate == "candidate:") {
        return {};  // the end of the peer's candidates: the ICE agent needs no word of it
    }
    Result<IceCandidate> candidate = parseCandidate(init.candidate);
    if (!candidate) {
        return std::unexpected(candidate.error());
    }
    std::optional<guint> mline;
    if (init.sdpMLineIndex) {
        mline = *init.sdpMLineIndex;
    } else if (init.sdpMid) {
        std::lock_guard lock(mu_);
        const auto found = std::find(mids_.begin(), mids_.end(), *init.sdpMid);
        if (found != mids_.end()) {
            mline = static_cast<guint>(found - mids_.begin());
        }
    }
    if (!mline) {
        return fail(textf("the candidate names no known media section"));
    }
    if (!isMdnsName(candidate->address)) {
        addCandidateNow(*mline, init.candidate);
        return {};
    }
    // The ICE agent cannot use the name, and the lookup may take seconds: it runs on the
    // resolver thread, and the candidate follows once it has an address. The thread serves
    // every connection, so one connection's names are bounded, and a closed one's are dropped:
    // a viewer that sends hundreds must not hold up the next viewer's.
    {
        std::lock_guard lock(mu_);
        if (mdnsLookups_ >= maxMdnsLookups) {
            if (!mdnsDropTold_) {
                mdnsDropTold_ = true;
                logf(
                    "more than %d .local ICE candidates waiting for an address: dropped %q and any "
                    "more while they wait",
                    maxMdnsLookups, candidate->address);
            }
            return {};
        }
        ++mdnsLookups_;
    }
    hub_->resolver.post([weak = weak_from_this(), hub = std::weak_ptr<Hub>(hub_),
                         candidate = std::move(*candidate), mline = *mline]() mutable {
        auto h = hub.lock();
        auto self = weak.lock();
        if (!h || !self) {
            return;
        }
        struct Done {
            PeerCore& core;
            ~Done() {
                std::lock_guard lock(core.mu_);
                --core.mdnsLookups_;
            }
        } done{*self};
        {
            std::lock_guard lock(self->mu_);
            if (self->closed_) {
                return;  // its session is over
            }
        }
        Result<std::string> address = h->options.resolve(candidate.address);
        if (!address) {
            logf("dropped remote ICE candidate for %q: %v", candidate.address, address.error());
            return;
        }
        candidate.address = *address;
        self->addCandidateNow(mline, candidateAttribute(candidate));
    });
    return {};
}

void PeerCore::addCandidateNow(guint mline, const std::string& candidate) {
    if (!ensureOpen()) {
        return;
    }
    g_signal_emit_by_name(webrtc_, "add-ice-candidate", mline, candidate.c_str());
}

Result<void> PeerCore::close() {
    std::shared_ptr<VideoInput> video;
    std::shared_ptr<WebrtcbinTrack> track;
    std::vector<std::shared_ptr<WebrtcbinChannel>> channels;  // let go of after the pipeline stops
    {
        std::lock_guard lock(mu_);
        channels.swap(channels_);
        if (closed_ || !pipeline_) {
            closed_ = true;
            return {};
        }
        closed_ = true;
        video = video_;
        track = track_.lock();
    }
    watchdog_.request_stop();
    wake_.notify_all();
    if (watchdog_.joinable()) {
        watchdog_.join();
    }
    if (video) {
        if (track) {
            track->unbind(video.get());
        }
        video->setFlowing(false);
    }
    gst_element_set_state(pipeline_.get(), GST_STATE_NULL);
    iceChecks_.reset();
    signals_.clear();
    {
        gst::Owned<GstBus> bus(gst_element_get_bus(pipeline_.get()));
        gst_bus_set_sync_handler(bus.get(), nullptr, nullptr, nullptr);
    }
    std::lock_guard lock(mu_);
    reportLocked();
    return {};
}

}  // namespace webrtcbin
