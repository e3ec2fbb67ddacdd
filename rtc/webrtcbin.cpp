// The WebRTC facility on GStreamer's webrtcbin (1.22). One pipeline per peer connection:
//
//   appsrc (H.264 byte stream, live, time-stamped on arrival) -> h264parse -> alignment=au
//     -> rtph264pay (MTU 1200, no repeated parameter sets, one packet list per NAL unit)
//     -> webrtcbin (max-bundle) pad sink_0
//
// The appsrc caps carry no alignment: samples are cut at read boundaries, not at frames (saying
// "au" there made the parser cut frames bigger than one read and spoilt the picture without a
// word). The parser rebuilds NAL units and frames across samples, so a NAL unit that straddles
// two reads still goes out whole, where a packetiser working sample by sample would send its two
// halves as two broken units. That costs one frame of delay: a frame ends only where the next
// one's first start code arrives.
//
// webrtcbin runs operations on a thread of its own and answers through promises, so the
// operations here wait for those answers on the caller's thread. Everything webrtcbin and the
// streaming threads report is handed to the facility's callback threads (rtc.h); nothing of
// ours ever blocks a GStreamer thread.
#include <gio/gio.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "callback_thread.h"
#include "candidate.h"
#include "certificate.h"
#include "format.h"
#include "gst.h"
#include "h264.h"
#include "ice_servers.h"
#include "log.h"
#include "rtc.h"
#include "sdp.h"

using namespace std::chrono_literals;

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr auto operationLimit = 10s;
constexpr auto resolveLimit = 3s;
constexpr auto watchPeriod = 250ms;
constexpr guint payloadType = 102;
// Samples waiting in the appsrc beyond this are dropped (and the stream restarts at the next key
// frame), so a stalled transport cannot make memory grow without bound.
constexpr guint64 maxQueuedBytes = 4 * 1024 * 1024;
// What the transceiver offers: packetization mode 1, the constrained baseline profile that
// browsers decode (Chromium offers no High), and the media identification "0".
constexpr const char* codecPreferences =
    "application/x-rtp, media=video, encoding-name=H264, payload=(int)102, clock-rate=90000, "
    "packetization-mode=(string)1, profile-level-id=(string)42e01f, "
    "level-asymmetry-allowed=(string)1, a-mid=(string)0";

std::atomic<int> pipelineCount{0};

std::int64_t steadyNow() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               SteadyClock::now().time_since_epoch())
        .count();
}

IceConnectionState iceStateOf(GstWebRTCICEConnectionState state) {
    switch (state) {
        case GST_WEBRTC_ICE_CONNECTION_STATE_NEW:
            return IceConnectionState::new_;
        case GST_WEBRTC_ICE_CONNECTION_STATE_CHECKING:
            return IceConnectionState::checking;
        case GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED:
            return IceConnectionState::connected;
        case GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED:
            return IceConnectionState::completed;
        case GST_WEBRTC_ICE_CONNECTION_STATE_FAILED:
            return IceConnectionState::failed;
        case GST_WEBRTC_ICE_CONNECTION_STATE_DISCONNECTED:
            return IceConnectionState::disconnected;
        case GST_WEBRTC_ICE_CONNECTION_STATE_CLOSED:
            return IceConnectionState::closed;
    }
    return IceConnectionState::new_;
}

PeerConnectionState peerStateOf(GstWebRTCPeerConnectionState state) {
    switch (state) {
        case GST_WEBRTC_PEER_CONNECTION_STATE_NEW:
            return PeerConnectionState::new_;
        case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING:
            return PeerConnectionState::connecting;
        case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED:
            return PeerConnectionState::connected;
        case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED:
            return PeerConnectionState::disconnected;
        case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED:
            return PeerConnectionState::failed;
        case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED:
            return PeerConnectionState::closed;
    }
    return PeerConnectionState::new_;
}

std::optional<GstWebRTCSDPType> sdpTypeOf(std::optional<SdpType> type) {
    if (!type) {
        return std::nullopt;
    }
    switch (*type) {
        case SdpType::offer:
            return GST_WEBRTC_SDP_TYPE_OFFER;
        case SdpType::pranswer:
            return GST_WEBRTC_SDP_TYPE_PRANSWER;
        case SdpType::answer:
            return GST_WEBRTC_SDP_TYPE_ANSWER;
        case SdpType::rollback:
            return GST_WEBRTC_SDP_TYPE_ROLLBACK;
    }
    return std::nullopt;
}

Result<gst::OwnedDescription> gstDescription(const SessionDescription& description) {
    const std::optional<GstWebRTCSDPType> type = sdpTypeOf(description.type);
    if (!type) {
        return fail("the session description has no type");
    }
    GstSDPMessage* raw = nullptr;
    if (gst_sdp_message_new_from_text(description.sdp.c_str(), &raw) != GST_SDP_OK) {
        return fail("the session description is not valid SDP");
    }
    return gst::OwnedDescription(gst_webrtc_session_description_new(*type, raw));
}

std::string sdpText(const GstSDPMessage* sdp) {
    gst::OwnedString text(gst_sdp_message_as_text(sdp));
    return text ? std::string(text.get()) : std::string();
}

// Sets `context` as the calling thread's default for as long as it lives.
class ThreadDefaultContext {
public:
    ThreadDefaultContext() : context_(g_main_context_new()) {
        g_main_context_push_thread_default(context_);
    }
    ~ThreadDefaultContext() {
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
    }
    ThreadDefaultContext(const ThreadDefaultContext&) = delete;
    ThreadDefaultContext& operator=(const ThreadDefaultContext&) = delete;
    GMainContext* get() const { return context_; }

private:
    GMainContext* context_;
};

// The operating system's resolver through GIO, on the calling thread, given up after `limit`.
// An IPv4 address is preferred: the STUN and TURN servers of the configuration are reached
// over IPv4 as a rule.
Result<std::string> resolveHost(const std::string& host, std::chrono::milliseconds limit) {
    if (g_hostname_is_ip_address(host.c_str())) {
        return host;
    }
    ThreadDefaultContext context;
    gst::Owned<GResolver> resolver(g_resolver_get_default());
    gst::Owned<GCancellable> cancel(g_cancellable_new());
    struct Lookup {
        bool done = false;
        GList* addresses = nullptr;
        GError* error = nullptr;
    } lookup;
    g_resolver_lookup_by_name_async(
        resolver.get(), host.c_str(), cancel.get(),
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* l = static_cast<Lookup*>(data);
            l->addresses = g_resolver_lookup_by_name_finish(G_RESOLVER(source), result, &l->error);
            l->done = true;
        },
        &lookup);
    GSource* timer = g_timeout_source_new(static_cast<guint>(limit.count()));
    g_source_set_callback(
        timer,
        [](gpointer c) {
            g_cancellable_cancel(static_cast<GCancellable*>(c));
            return G_SOURCE_REMOVE;
        },
        cancel.get(), nullptr);
    g_source_attach(timer, context.get());
    while (!lookup.done) {
        g_main_context_iteration(context.get(), TRUE);
    }
    g_source_destroy(timer);
    g_source_unref(timer);
    gst::OwnedError error(lookup.error);
    if (error) {
        return fail(error->code == G_IO_ERROR_CANCELLED ? textf("no answer within %s", limit)
                                                        : std::string(error->message));
    }
    std::string chosen;
    for (GList* item = lookup.addresses; item; item = item->next) {
        auto* address = G_INET_ADDRESS(item->data);
        const bool v4 = g_inet_address_get_family(address) == G_SOCKET_FAMILY_IPV4;
        if (chosen.empty() || v4) {
            gst::OwnedString text(g_inet_address_to_string(address));
            chosen = text.get();
            if (v4) {
                break;
            }
        }
    }
    g_resolver_free_addresses(lookup.addresses);
    if (chosen.empty()) {
        return fail("no address");
    }
    return chosen;
}

// What the facility shares with its tracks and peer connections.
struct Hub {
    RtcOptions options;
    CallbackThread events;
    CallbackThread states;
    CallbackThread resolver;  // one name lookup at a time, so the callers never wait for one

    void stop() {
        resolver.stop();
        states.stop();
        events.stop();
    }
};

// The appsrc end of one peer connection's video chain.
//
// Threads: push() on the sample reader thread; setFlowing() on whichever thread reports a state
// change. mu_ guards flowing_ and gate_.
class VideoInput {
public:
    explicit VideoInput(gst::Owned<GstElement> appsrc) : appsrc_(std::move(appsrc)) {}

    void push(MediaSample sample) {
        if (sample.data.empty()) {
            return;
        }
        std::optional<std::vector<std::uint8_t>> bytes;
        {
            std::lock_guard lock(mu_);
            if (!flowing_) {
                return;
            }
            if (gst_app_src_get_current_level_bytes(GST_APP_SRC(appsrc_.get())) > maxQueuedBytes) {
                gate_.close();  // what follows would refer to what is dropped now
                return;
            }
            bytes = gate_.pass(std::move(sample.data));
        }
        if (!bytes) {
            return;
        }
        auto* owned = new std::vector<std::uint8_t>(std::move(*bytes));
        GstBuffer* buffer = gst_buffer_new_wrapped_full(
            GST_MEMORY_FLAG_READONLY, owned->data(), owned->size(), 0, owned->size(), owned,
            [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); });
        GST_BUFFER_DURATION(buffer) = static_cast<GstClockTime>(sample.duration.count());
        gst_app_src_push_buffer(GST_APP_SRC(appsrc_.get()), buffer);
    }

    // Samples pass only while the connection is up; each time it comes up the stream starts
    // again at a key frame. Queued samples are never kept for later: they would burst out on
    // connecting and put the viewer far behind.
    void setFlowing(bool flowing) {
        std::lock_guard lock(mu_);
        if (flowing != flowing_) {
            flowing_ = flowing;
            gate_.close();
        }
    }

private:
    gst::Owned<GstElement> appsrc_;
    std::mutex mu_;
    bool flowing_ = false;
    KeyFrameGate gate_;
};

// Threads: writeSample() on the sample reader thread; bind()/unbind() on the threads that add
// the track to a peer connection or close it. mu_ guards input_.
class WebrtcbinTrack final : public SampleTrack {
public:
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

    Result<void> bind(std::shared_ptr<VideoInput> input) {
        std::lock_guard lock(mu_);
        if (input_) {
            return fail("the track is already sent on another peer connection");
        }
        input_ = std::move(input);
        return {};
    }

    void unbind(const VideoInput* input) {
        std::lock_guard lock(mu_);
        if (input_.get() == input) {
            input_.reset();
        }
    }

private:
    std::mutex mu_;
    std::shared_ptr<VideoInput> input_;
};

class PeerCore;

// Threads: the handlers are installed from any thread and called on the event thread;
// webrtcbin's signals arrive on its threads and are only posted on. mu_ guards the handlers.
class WebrtcbinChannel final : public DataChannel,
                               public std::enable_shared_from_this<WebrtcbinChannel> {
public:
    WebrtcbinChannel(std::shared_ptr<Hub> hub, std::weak_ptr<PeerCore> peer,
                     gst::Owned<GstWebRTCDataChannel> channel, std::string label)
        : hub_(std::move(hub)),
          peer_(std::move(peer)),
          channel_(std::move(channel)),
          label_(std::move(label)) {}

    // After construction, once a shared_ptr owns the channel.
    void connect() {
        signals_.push_back(gst::connectWeak(
            channel_.get(), "on-open", G_CALLBACK(&WebrtcbinChannel::opened), weak_from_this()));
        signals_.push_back(gst::connectWeak(channel_.get(), "on-message-string",
                                            G_CALLBACK(&WebrtcbinChannel::textArrived),
                                            weak_from_this()));
        signals_.push_back(gst::connectWeak(channel_.get(), "on-message-data",
                                            G_CALLBACK(&WebrtcbinChannel::dataArrived),
                                            weak_from_this()));
    }

    std::string label() const override { return label_; }

    void onOpen(std::function<void()> handler) override {
        std::lock_guard lock(mu_);
        onOpen_ = std::move(handler);
    }

    void onMessage(std::function<void(std::string)> handler) override {
        std::lock_guard lock(mu_);
        onMessage_ = std::move(handler);
    }

private:
    using Weak = std::weak_ptr<WebrtcbinChannel>;

    static void opened(GstWebRTCDataChannel*, gpointer data) {
        if (auto self = static_cast<Weak*>(data)->lock()) {
            self->post(std::nullopt);
        }
    }
    static void textArrived(GstWebRTCDataChannel*, const gchar* text, gpointer data) {
        if (auto self = static_cast<Weak*>(data)->lock()) {
            self->post(std::string(text ? text : ""));
        }
    }
    static void dataArrived(GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
        if (auto self = static_cast<Weak*>(data)->lock()) {
            gsize size = 0;
            const auto* raw =
                static_cast<const char*>(bytes ? g_bytes_get_data(bytes, &size) : nullptr);
            self->post(std::string(raw ? raw : "", size));
        }
    }

    // Nothing (open) or a message, to the event thread.
    void post(std::optional<std::string> message);

    const std::shared_ptr<Hub> hub_;
    const std::weak_ptr<PeerCore> peer_;
    const gst::Owned<GstWebRTCDataChannel> channel_;
    const std::string label_;
    std::vector<gst::SignalConnection> signals_;  // only connect() and the destructor
    std::mutex mu_;
    std::function<void()> onOpen_;
    std::function<void(std::string)> onMessage_;
};

// One peer connection; the public object (WebrtcbinPeerConnection) owns it, and GStreamer's
// handlers reach it through weak references.
//
// Threads: the operations on the callers' threads (see rtc.h); the GStreamer handlers on
// webrtcbin's and the streaming threads; watch() on the watchdog thread; deliver...() on the
// callback threads. mu_ guards everything declared after it; lastInbound_ is atomic and shared
// with a pad probe. signals_ is touched only while the connection is built and by close(),
// which runs once. set_state(NULL) in close() stops every GStreamer thread that could call our
// handlers, so none runs once close() has returned.
class PeerCore : public std::enable_shared_from_this<PeerCore> {
public:
    PeerCore(std::shared_ptr<Hub> hub, DtlsCertificate certificate)
        : hub_(std::move(hub)), certificate_(std::move(certificate)) {}

    ~PeerCore() {
        (void)close();
        // The pipeline goes last, with the watchdog already gone.
    }

    Result<void> build(const RtcConfiguration& configuration);

    Result<void> addTrack(std::shared_ptr<SampleTrack> track);
    Result<std::shared_ptr<DataChannel>> createDataChannel(const std::string& label);
    Result<SessionDescription> createOffer();
    Result<void> setLocalDescription(const SessionDescription& description);
    Result<SessionDescription> localDescription();
    Result<void> setRemoteDescription(const SessionDescription& description);
    Result<void> addRemoteCandidate(const CandidateInit& candidate);
    Result<void> close();

    // The public object is going: no handler is called from now on.
    void release() {
        std::lock_guard lock(mu_);
        released_ = true;
    }
    void setOnCandidate(std::function<void(std::optional<LocalCandidate>)> handler) {
        std::lock_guard lock(mu_);
        onCandidate_ = std::move(handler);
    }
    void setOnIce(std::function<void(IceConnectionState)> handler) {
        std::lock_guard lock(mu_);
        onIce_ = std::move(handler);
    }
    void setOnState(std::function<void(PeerConnectionState)> handler) {
        std::lock_guard lock(mu_);
        onState_ = std::move(handler);
    }

    // Whether a data channel's event still goes to its handler: not after close, and only once
    // the peer has shown the certificate its description announced.
    bool channelEventsAllowed();

private:
    using Weak = std::weak_ptr<PeerCore>;

    Result<void> configureIceServers(const RtcConfiguration& configuration);
    Result<void> ensureOpen();
    void addCandidateNow(guint mline, const std::string& candidate);

    // GStreamer handlers.
    static void iceCandidateGathered(GstElement*, guint mline, gchar* candidate, gpointer data);
    static void statesChanged(GstElement*, GParamSpec*, gpointer data);
    static void gatheringChanged(GstElement*, GParamSpec*, gpointer data);
    static void elementAdded(GstBin*, GstBin*, GstElement* element, gpointer data);
    static GstBusSyncReply busMessage(GstBus*, GstMessage* message, gpointer);

    void watch(std::stop_token stop);
    void verifyPeerLocked();
    void reportLocked();
    PeerConnectionState effectivePeerStateLocked() const;
    IceConnectionState effectiveIceStateLocked() const;

    template <class F>
    void postEvent(F deliver) {
        hub_->events.post([weak = weak_from_this(), deliver = std::move(deliver)]() mutable {
            if (auto self = weak.lock()) {
                deliver(*self);
            }
        });
    }

    const std::shared_ptr<Hub> hub_;
    const DtlsCertificate certificate_;
    gst::Owned<GstElement> pipeline_;
    GstElement* webrtc_ = nullptr;  // owned by pipeline_
    std::vector<gst::SignalConnection> signals_;
    const std::shared_ptr<std::atomic<std::int64_t>> lastInbound_ =
        std::make_shared<std::atomic<std::int64_t>>(0);
    std::jthread watchdog_;

    std::mutex mu_;
    std::condition_variable_any wake_;  // the watchdog's
    bool closed_ = false;
    bool released_ = false;
    std::function<void(std::optional<LocalCandidate>)> onCandidate_;
    std::function<void(IceConnectionState)> onIce_;
    std::function<void(PeerConnectionState)> onState_;
    std::vector<std::string> mids_;
    std::optional<SdpFingerprint> remoteFingerprint_;
    gst::Owned<GstElement> dtlsDecoder_;
    enum class Trust { unknown, matched, mismatched } trust_ = Trust::unknown;
    PeerConnectionState peerState_ = PeerConnectionState::new_;  // as webrtcbin has it
    IceConnectionState iceState_ = IceConnectionState::new_;     // as webrtcbin has it
    bool silent_ = false;
    bool gatheringDone_ = false;
    PeerConnectionState reportedPeer_ = PeerConnectionState::new_;
    IceConnectionState reportedIce_ = IceConnectionState::new_;
    std::shared_ptr<VideoInput> video_;
    std::weak_ptr<WebrtcbinTrack> track_;
    // Kept until close, as a browser keeps them: a caller that set its handlers and let go of
    // a channel still hears it open and its messages.
    std::vector<std::shared_ptr<WebrtcbinChannel>> channels_;
};

void WebrtcbinChannel::post(std::optional<std::string> message) {
    hub_->events.post([weak = weak_from_this(), message = std::move(message)]() mutable {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        auto peer = self->peer_.lock();
        if (!peer || !peer->channelEventsAllowed()) {
            return;
        }
        std::function<void()> onOpen;
        std::function<void(std::string)> onMessage;
        {
            std::lock_guard lock(self->mu_);
            onOpen = self->onOpen_;
            onMessage = self->onMessage_;
        }
        if (!message && onOpen) {
            onOpen();
        } else if (message && onMessage) {
            onMessage(std::move(*message));
        }
    });
}

Result<void> PeerCore::build(const RtcConfiguration& configuration) {
    static std::atomic<int> counter{0};
    pipeline_ = gst::Owned<GstElement>(
        GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new(textf("webrtc-%d", ++counter).c_str()))));
    ++pipelineCount;
    g_object_weak_ref(
        G_OBJECT(pipeline_.get()), [](gpointer, GObject*) { --pipelineCount; }, nullptr);
    webrtc_ = gst_element_factory_make("webrtcbin", nullptr);
    if (!webrtc_) {
        return fail("could not make a webrtcbin element");
    }
    gst_bin_add(GST_BIN(pipeline_.get()), webrtc_);
    gst_util_set_object_arg(G_OBJECT(webrtc_), "bundle-policy", "max-bundle");
    if (Result<void> servers = configureIceServers(configuration); !servers) {
        return servers;
    }

    gst::Owned<GstBus> bus(gst_element_get_bus(pipeline_.get()));
    gst_bus_set_sync_handler(bus.get(), &PeerCore::busMessage, nullptr, nullptr);

    const Weak weak = weak_from_this();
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
        return addresses[static_cast<std::size_t>(
            std::find(hosts.begin(), hosts.end(), host) - hosts.begin())];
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
    GstElement* source = gst_element_factory_make("appsrc", nullptr);
    GstElement* parser = gst_element_factory_make("h264parse", nullptr);
    GstElement* aligned = gst_element_factory_make("capsfilter", nullptr);
    GstElement* payloader = gst_element_factory_make("rtph264pay", nullptr);
    if (!source || !parser || !aligned || !payloader) {
        for (GstElement* e : {source, parser, aligned, payloader}) {
            if (e) {
                gst_object_unref(gst_object_ref_sink(e));
            }
        }
        return fail("could not make the video elements");
    }
    gst::OwnedCaps byteStream(gst_caps_from_string("video/x-h264, stream-format=byte-stream"));
    g_object_set(source, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", TRUE, "caps",
                 byteStream.get(), nullptr);
    gst::OwnedCaps accessUnits(
        gst_caps_from_string("video/x-h264, stream-format=byte-stream, alignment=au"));
    g_object_set(aligned, "caps", accessUnits.get(), nullptr);
    g_object_set(payloader, "mtu", 1200u, "config-interval", 0, "pt", payloadType, nullptr);
    gst_util_set_object_arg(G_OBJECT(payloader), "aggregate-mode", "zero-latency");
    auto input = std::make_shared<VideoInput>(gst::ref(source));

    gst_bin_add_many(GST_BIN(pipeline_.get()), source, parser, aligned, payloader, nullptr);
    if (!gst_element_link_many(source, parser, aligned, payloader, nullptr)) {
        return fail("could not link the video elements");
    }
    // Asking for sink_0 makes the one transceiver; adding a transceiver first would make two.
    gst::Owned<GstPad> sink(gst_element_request_pad_simple(webrtc_, "sink_0"));
    gst::Owned<GstPad> payloaded(gst_element_get_static_pad(payloader, "src"));
    if (!sink || gst_pad_link(payloaded.get(), sink.get()) != GST_PAD_LINK_OK) {
        return fail("could not link the video to webrtcbin");
    }
    GstWebRTCRTPTransceiver* rawTransceiver = nullptr;
    g_object_get(sink.get(), "transceiver", &rawTransceiver, nullptr);
    gst::Owned<GstWebRTCRTPTransceiver> transceiver(rawTransceiver);
    if (!transceiver) {
        return fail("webrtcbin made no transceiver for the video");
    }
    gst::OwnedCaps preferences(gst_caps_from_string(codecPreferences));
    g_object_set(transceiver.get(), "codec-preferences", preferences.get(), "do-nack", TRUE,
                 nullptr);
    for (GstElement* e : {payloader, aligned, parser, source}) {
        if (!gst_element_sync_state_with_parent(e)) {
            return fail("the video elements would not start");
        }
    }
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
    return SessionDescription{
        .type = SdpType::offer,
        .sdp = withFingerprint(sdpText(offer->sdp), certificate_.fingerprint)};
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
    SessionDescription out{.sdp = sdpText(description->sdp)};
    switch (description->type) {
        case GST_WEBRTC_SDP_TYPE_OFFER:
            out.type = SdpType::offer;
            break;
        case GST_WEBRTC_SDP_TYPE_PRANSWER:
            out.type = SdpType::pranswer;
            break;
        case GST_WEBRTC_SDP_TYPE_ANSWER:
            out.type = SdpType::answer;
            break;
        case GST_WEBRTC_SDP_TYPE_ROLLBACK:
            out.type = SdpType::rollback;
            break;
    }
    return out;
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
    // resolver thread, and the candidate follows once it has an address.
    hub_->resolver.post([weak = weak_from_this(), hub = std::weak_ptr<Hub>(hub_),
                         candidate = std::move(*candidate), mline = *mline]() mutable {
        auto h = hub.lock();
        if (!h) {
            return;
        }
        Result<std::string> address = h->options.resolve(candidate.address);
        if (!address) {
            logf("dropped remote ICE candidate for %q: %v", candidate.address, address.error());
            return;
        }
        candidate.address = *address;
        if (auto self = weak.lock()) {
            self->addCandidateNow(mline, candidateAttribute(candidate));
        }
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
    signals_.clear();
    {
        gst::Owned<GstBus> bus(gst_element_get_bus(pipeline_.get()));
        gst_bus_set_sync_handler(bus.get(), nullptr, nullptr, nullptr);
    }
    std::lock_guard lock(mu_);
    reportLocked();
    return {};
}

bool PeerCore::channelEventsAllowed() {
    std::lock_guard lock(mu_);
    if (closed_ || released_) {
        return false;
    }
    verifyPeerLocked();
    return trust_ == Trust::matched;
}

void PeerCore::iceCandidateGathered(GstElement*, guint mline, gchar* candidate, gpointer data) {
    auto self = static_cast<Weak*>(data)->lock();
    if (!self || !candidate) {
        return;
    }
    std::optional<std::string> mid;
    {
        std::lock_guard lock(self->mu_);
        if (self->closed_) {
            return;
        }
        if (mline < self->mids_.size()) {
            mid = self->mids_[mline];
        }
    }
    LocalCandidate local = localCandidate(candidate, static_cast<std::uint16_t>(mline), mid);
    self->postEvent([local = std::move(local)](PeerCore& core) {
        std::function<void(std::optional<LocalCandidate>)> handler;
        {
            std::lock_guard lock(core.mu_);
            if (core.closed_ || core.released_) {
                return;
            }
            handler = core.onCandidate_;
        }
        if (handler) {
            handler(local);
        }
    });
}

void PeerCore::gatheringChanged(GstElement* webrtc, GParamSpec*, gpointer data) {
    auto self = static_cast<Weak*>(data)->lock();
    if (!self) {
        return;
    }
    GstWebRTCICEGatheringState state = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
    g_object_get(webrtc, "ice-gathering-state", &state, nullptr);
    {
        std::lock_guard lock(self->mu_);
        if (state != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE || self->gatheringDone_ ||
            self->closed_) {
            return;
        }
        self->gatheringDone_ = true;
    }
    self->postEvent([](PeerCore& core) {
        std::function<void(std::optional<LocalCandidate>)> handler;
        {
            std::lock_guard lock(core.mu_);
            if (core.closed_ || core.released_) {
                return;
            }
            handler = core.onCandidate_;
        }
        if (handler) {
            handler(std::nullopt);
        }
    });
}

void PeerCore::statesChanged(GstElement* webrtc, GParamSpec*, gpointer data) {
    auto self = static_cast<Weak*>(data)->lock();
    if (!self) {
        return;
    }
    GstWebRTCPeerConnectionState peer = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
    GstWebRTCICEConnectionState ice = GST_WEBRTC_ICE_CONNECTION_STATE_NEW;
    g_object_get(webrtc, "connection-state", &peer, "ice-connection-state", &ice, nullptr);
    std::lock_guard lock(self->mu_);
    if (self->closed_) {
        return;
    }
    const PeerConnectionState next = peerStateOf(peer);
    if (next == PeerConnectionState::connected && self->peerState_ != next) {
        self->lastInbound_->store(steadyNow());
        self->silent_ = false;
        self->verifyPeerLocked();
    }
    self->peerState_ = next;
    self->iceState_ = iceStateOf(ice);
    self->reportLocked();
}

void PeerCore::elementAdded(GstBin*, GstBin*, GstElement* element, gpointer data) {
    auto self = static_cast<Weak*>(data)->lock();
    GstElementFactory* factory = gst_element_get_factory(element);
    if (!self || !factory) {
        return;
    }
    const std::string_view name = GST_OBJECT_NAME(factory);
    if (name == "dtlssrtpdec") {
        // The connection's own certificate, set before webrtcbin writes its fingerprint into the
        // offer; otherwise every connection of the process would share one made at first use.
        g_object_set(element, "pem", self->certificate_.pem.c_str(), nullptr);
        std::lock_guard lock(self->mu_);
        if (!self->dtlsDecoder_) {
            self->dtlsDecoder_ = gst::ref(element);
        }
    } else if (name == "nicesrc") {
        // Every packet from the peer that reaches the media path (ICE's own checks do not).
        gst::Owned<GstPad> pad(gst_element_get_static_pad(element, "src"));
        if (pad) {
            gst_pad_add_probe(
                pad.get(),
                static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER |
                                             GST_PAD_PROBE_TYPE_BUFFER_LIST),
                [](GstPad*, GstPadProbeInfo*, gpointer last) {
                    (*static_cast<std::shared_ptr<std::atomic<std::int64_t>>*>(last))
                        ->store(steadyNow());
                    return GST_PAD_PROBE_OK;
                },
                new std::shared_ptr<std::atomic<std::int64_t>>(self->lastInbound_),
                [](gpointer last) {
                    delete static_cast<std::shared_ptr<std::atomic<std::int64_t>>*>(last);
                });
        }
    }
}

GstBusSyncReply PeerCore::busMessage(GstBus*, GstMessage* message, gpointer) {
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR ||
        GST_MESSAGE_TYPE(message) == GST_MESSAGE_WARNING) {
        GError* raw = nullptr;
        gchar* debug = nullptr;
        if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
            gst_message_parse_error(message, &raw, &debug);
        } else {
            gst_message_parse_warning(message, &raw, &debug);
        }
        gst::OwnedError error(raw);
        gst::OwnedString details(debug);
        logf("webrtc: %s from %s: %s",
             GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR ? "error" : "warning",
             GST_MESSAGE_SRC_NAME(message) ? GST_MESSAGE_SRC_NAME(message) : "?",
             error ? error->message : "?");
    }
    // Nobody reads the bus: kept messages would pile up, and those that name the pipeline would
    // keep it alive. A handler that drops a message must release it.
    gst_message_unref(message);
    return GST_BUS_DROP;
}

// Counts the connection as disconnected once the peer has sent nothing for the silence limit.
// ICE alone notices a vanished browser only when its keep-alive checks fail, most of a minute
// later; browsers themselves give up after a few silent seconds.
void PeerCore::watch(std::stop_token stop) {
    std::unique_lock lock(mu_);
    while (!stop.stop_requested()) {
        wake_.wait_for(lock, stop, watchPeriod, [] { return false; });
        if (stop.stop_requested() || closed_) {
            return;
        }
        if (peerState_ != PeerConnectionState::connected) {
            continue;
        }
        if (trust_ == Trust::unknown) {
            verifyPeerLocked();  // the peer's certificate may have come after the state change
            reportLocked();
        }
        const std::chrono::nanoseconds quiet(steadyNow() - lastInbound_->load());
        const bool silent = quiet > hub_->options.silenceLimit;
        if (silent != silent_) {
            silent_ = silent;
            if (silent) {
                logf("nothing received from the peer for %s",
                     std::chrono::duration_cast<std::chrono::milliseconds>(quiet));
            }
            reportLocked();
        }
    }
}

// The certificate the peer showed in the DTLS handshake must be the one its description
// announced; webrtcbin accepts any. Until it matches no media and no channel event passes.
void PeerCore::verifyPeerLocked() {
    if (trust_ != Trust::unknown || !dtlsDecoder_ || !remoteFingerprint_) {
        return;
    }
    gchar* raw = nullptr;
    g_object_get(dtlsDecoder_.get(), "peer-pem", &raw, nullptr);
    gst::OwnedString pem(raw);
    if (!pem) {
        return;
    }
    Result<SdpFingerprint> shown = certificateFingerprint(pem.get(), remoteFingerprint_->algorithm);
    if (shown && *shown == *remoteFingerprint_) {
        trust_ = Trust::matched;
        return;
    }
    trust_ = Trust::mismatched;
    logf("the peer's DTLS certificate does not match the fingerprint of its description");
}

PeerConnectionState PeerCore::effectivePeerStateLocked() const {
    if (closed_) {
        return PeerConnectionState::closed;
    }
    if (trust_ == Trust::mismatched) {
        return PeerConnectionState::failed;
    }
    if (peerState_ == PeerConnectionState::connected && trust_ != Trust::matched) {
        return PeerConnectionState::connecting;
    }
    if (peerState_ == PeerConnectionState::connected && silent_) {
        return PeerConnectionState::disconnected;
    }
    return peerState_;
}

IceConnectionState PeerCore::effectiveIceStateLocked() const {
    if (closed_) {
        return IceConnectionState::closed;
    }
    if (silent_ && (iceState_ == IceConnectionState::connected ||
                    iceState_ == IceConnectionState::completed)) {
        return IceConnectionState::disconnected;
    }
    return iceState_;
}

// Hands every change of what the connection reports to the handlers, in order, and lets video
// through exactly while it reports connected.
void PeerCore::reportLocked() {
    const PeerConnectionState peer = effectivePeerStateLocked();
    const IceConnectionState ice = effectiveIceStateLocked();
    if (video_) {
        video_->setFlowing(peer == PeerConnectionState::connected);
    }
    if (ice != reportedIce_) {
        reportedIce_ = ice;
        postEvent([ice](PeerCore& core) {
            std::function<void(IceConnectionState)> handler;
            {
                std::lock_guard lock(core.mu_);
                if (core.released_ || (core.closed_ && ice != IceConnectionState::closed)) {
                    return;
                }
                handler = core.onIce_;
            }
            if (handler) {
                handler(ice);
            }
        });
    }
    if (peer != reportedPeer_) {
        reportedPeer_ = peer;
        hub_->states.post([weak = weak_from_this(), peer] {
            auto core = weak.lock();
            if (!core) {
                return;
            }
            std::function<void(PeerConnectionState)> handler;
            {
                std::lock_guard lock(core->mu_);
                if (core->released_ || (core->closed_ && peer != PeerConnectionState::closed)) {
                    return;
                }
                handler = core->onState_;
            }
            if (handler) {
                handler(peer);
            }
        });
    }
}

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
        return std::make_shared<WebrtcbinTrack>();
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

int gst::livePipelines() {
    return pipelineCount.load();
}

std::unique_ptr<RtcFacility> newRtcFacility(RtcOptions options) {
    return std::make_unique<WebrtcbinFacility>(std::move(options));
}
