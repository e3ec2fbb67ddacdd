// What GStreamer and the watchdog call on a peer connection, and what it reports to the caller's
// handlers. Everything webrtcbin and the streaming threads report is handed to the facility's
// callback threads (rtc.h); nothing of ours ever blocks a GStreamer thread.
#include <gst/webrtc/webrtc.h>

#include <chrono>
#include <cstdlib>
#include <string_view>

#include "candidate.h"
#include "format.h"
#include "gst_convert.h"
#include "log.h"
#include "peer_core.h"

using namespace std::chrono_literals;

namespace webrtcbin {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr auto watchPeriod = 250ms;
// Browsers send a receiver report about once a second.
constexpr int statsEvery = 4;      // watch periods
constexpr int linkLogEvery = 120;  // watch periods: 30 s

std::int64_t steadyNow() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               SteadyClock::now().time_since_epoch())
        .count();
}

}  // namespace

bool PeerCore::channelEventsAllowed() {
    std::lock_guard lock(mu_);
    if (closed_ || released_) {
        return false;
    }
    verifyPeerLocked();
    return verdictLocked().channelEvents;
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
    if (local.typeName == "relay") {
        std::lock_guard lock(self->mu_);
        self->relayGathered_ = true;
    }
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
        // libnice says nothing when a relay turns the credential away; this is where it shows.
        if (!self->turnServers_.empty() && !self->relayGathered_) {
            std::string servers;
            for (const std::string& url : self->turnServers_) {
                servers += (servers.empty() ? "" : ", ") + url;
            }
            logf(
                "no relayed candidate came from the TURN servers (%s): the relay refused the "
                "credential or could not be reached",
                servers);
        }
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
    } else if (name == "rtprtxsend") {
        RetransmitGate::install(element, self->retransmits_);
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

GstBusSyncReply PeerCore::busMessage(GstBus*, GstMessage* message, gpointer data) {
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR ||
        GST_MESSAGE_TYPE(message) == GST_MESSAGE_WARNING) {
        const bool isError = GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR;
        GError* raw = nullptr;
        gchar* debug = nullptr;
        if (isError) {
            gst_message_parse_error(message, &raw, &debug);
        } else {
            gst_message_parse_warning(message, &raw, &debug);
        }
        gst::OwnedError error(raw);
        gst::OwnedString details(debug);
        const std::string_view source =
            GST_MESSAGE_SRC_NAME(message) ? GST_MESSAGE_SRC_NAME(message) : "?";
        // An error in the video chain stops it for good ("Internal data stream error" says
        // nothing; the details say why, such as a stream the payloader refuses): the viewer
        // would look at a frozen picture until it gave up, so the connection fails now.
        if (isError && (source == videoSourceName || source == videoPayloaderName)) {
            logf("the video cannot be sent any more: %s from %s: %s (%s)",
                 std::string_view("error"), source, std::string_view(error ? error->message : "?"),
                 std::string_view(details ? details.get() : ""));
            if (auto core = static_cast<Weak*>(data)->lock()) {
                std::lock_guard lock(core->mu_);
                core->videoBroken_ = true;
                core->reportLocked();
            }
        } else {
            logf("webrtc: %s from %s: %s", std::string_view(isError ? "error" : "warning"), source,
                 std::string_view(error ? error->message : "?"));
        }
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
    int periods = 0;
    bool wasLimited = false;
    bool reportedLink = false;
    while (!stop.stop_requested()) {
        wake_.wait_for(lock, stop, watchPeriod, [] { return false; });
        if (stop.stop_requested() || closed_) {
            return;
        }
        if (peerState_ != PeerConnectionState::connected) {
            continue;
        }
        if (++periods % statsEvery == 0 && video_) {
            // webrtcbin may call our handlers, which take mu_, while it holds its own lock.
            const std::shared_ptr<VideoInput> video = video_;
            lock.unlock();
            const VideoInput::LinkState link = video->linkState();
            // The first report, each change between a stream held back and one that is not,
            // and every half minute; every second for a trace of the controller (a plot of it).
            const bool firstReport = !reportedLink && link.roundTrip;
            readFeedback(video, firstReport || periods % linkLogEvery == 0 ||
                                    link.limited != wasLimited ||
                                    std::getenv("CORVANE_LINK_TRACE") != nullptr);
            reportedLink = reportedLink || firstReport;
            wasLimited = link.limited;
            lock.lock();
            if (stop.stop_requested() || closed_) {
                return;
            }
        }
        if (trust_ == PeerTrust::unknown) {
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

void PeerCore::readFeedback(const std::shared_ptr<VideoInput>& video, bool logNow) {
    GstPromise* promise = gst_promise_new_with_change_func(
        &PeerCore::statsAnswered, new std::weak_ptr<VideoInput>(video),
        [](gpointer p) { delete static_cast<std::weak_ptr<VideoInput>*>(p); });
    g_signal_emit_by_name(webrtc_, "get-stats", nullptr, promise);
    gst_promise_unref(promise);
    if (!logNow) {
        return;
    }
    // The RTP session's own summary of the transport-wide feedback, when the viewer sends it.
    std::string twcc;
    if (gst::Owned<GstElement> rtpbin{gst_bin_get_by_name(GST_BIN(webrtc_), "rtpbin")}) {
        GstElement* raw = nullptr;
        g_signal_emit_by_name(rtpbin.get(), "get-session", 0u, &raw);
        gst::Owned<GstElement> session(raw);
        GstStructure* rawStats = nullptr;
        if (session &&
            g_object_class_find_property(G_OBJECT_GET_CLASS(session.get()), "twcc-stats")) {
            g_object_get(session.get(), "twcc-stats", &rawStats, nullptr);
        }
        gst::OwnedStructure stats(rawStats);
        guint received = 0;
        gdouble lossPercent = 0;
        if (stats && gst_structure_get_uint(stats.get(), "bitrate-recv", &received) &&
            gst_structure_get_double(stats.get(), "packet-loss-pct", &lossPercent)) {
            twcc = textf("; transport-wide: received %d kbit/s, lost %d %%", received / 1000,
                         static_cast<int>(lossPercent));
        }
    }
    const VideoInput::LinkState link = video->linkState();
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    logf(
        "link to the viewer: target %d kbit/s, sending %d kbit/s%s%s, received %d kbit/s, "
        "lost %d %%, round trip %s, jitter %s, %d packets reported, %d retransmitted (%d over "
        "the budget)%s",
        link.targetBps / 1000, link.sentBps / 1000,
        std::string_view(link.limited ? " (frames held back)" : ""),
        link.qualityStep > 0 ? textf(" at quality step %d", link.qualityStep) : std::string(),
        link.receivedBps / 1000, static_cast<int>(link.loss * 100),
        link.roundTrip ? textf("%d ms", duration_cast<milliseconds>(*link.roundTrip).count())
                       : std::string("unknown"),
        link.jitter ? textf("%d ms", duration_cast<milliseconds>(*link.jitter).count())
                    : std::string("unknown"),
        link.feedbackPackets, link.retransmits.sent, link.retransmits.dropped, twcc);
}

// webrtcbin's thread. The report of the video's remote inbound stream carries what the viewer's
// receiver reports said.
void PeerCore::statsAnswered(GstPromise* promise, gpointer data) {
    std::shared_ptr<VideoInput> video = static_cast<std::weak_ptr<VideoInput>*>(data)->lock();
    if (!video || gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) {
        return;
    }
    const GstStructure* reply = gst_promise_get_reply(promise);
    if (!reply) {
        return;
    }
    gst_structure_foreach(
        reply,
        [](GQuark, const GValue* value, gpointer target) -> gboolean {
            if (!GST_VALUE_HOLDS_STRUCTURE(value)) {
                return TRUE;
            }
            const GstStructure* stats = gst_value_get_structure(value);
            GstWebRTCStatsType type{};
            if (!gst_structure_get(stats, "type", GST_TYPE_WEBRTC_STATS_TYPE, &type, nullptr) ||
                type != GST_WEBRTC_STATS_REMOTE_INBOUND_RTP) {
                return TRUE;
            }
            double lost = 0;
            double roundTrip = 0;
            double jitter = 0;
            if (!gst_structure_get_double(stats, "fraction-lost", &lost)) {
                return TRUE;  // no report yet
            }
            auto seconds = [](double s) {
                return std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::duration<double>(s));
            };
            // webrtcbin 1.22 leaves the jitter in the report's own figures, in the video's
            // clock units.
            bool haveJitter = gst_structure_get_double(stats, "jitter", &jitter);
            const GstStructure* source = nullptr;
            guint rbJitter = 0;
            if (!haveJitter && gst_structure_get(stats, "gst-rtpsource-stats", GST_TYPE_STRUCTURE,
                                                 &source, nullptr)) {
                gst::OwnedStructure owned(const_cast<GstStructure*>(source));
                haveJitter = gst_structure_get_uint(owned.get(), "rb-jitter", &rbJitter);
                jitter = rbJitter / 90000.0;
            }
            static_cast<VideoInput*>(target)->receiverReport(
                lost,
                gst_structure_get_double(stats, "round-trip-time", &roundTrip) && roundTrip > 0
                    ? std::optional(seconds(roundTrip))
                    : std::nullopt,
                haveJitter ? std::optional(seconds(jitter)) : std::nullopt);
            return TRUE;
        },
        video.get());
}

// The certificate the peer showed in the DTLS handshake must be the one its description
// announced; webrtcbin accepts any. Until it matches no media and no channel event passes.
void PeerCore::verifyPeerLocked() {
    if (trust_ != PeerTrust::unknown || !dtlsDecoder_ || !remoteFingerprint_) {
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
        trust_ = PeerTrust::matched;
        return;
    }
    trust_ = PeerTrust::mismatched;
    logf("the peer's DTLS certificate does not match the fingerprint of its description");
}

ConnectionVerdict PeerCore::verdictLocked() const {
    return connectionVerdict({.closed = closed_,
                              .trust = trust_,
                              .silent = silent_,
                              .peer = peerState_,
                              .ice = iceState_,
                              .videoBroken = videoBroken_});
}

// Hands every change of what the connection reports to the handlers, in order, and lets video
// through exactly while it reports connected.
void PeerCore::reportLocked() {
    const ConnectionVerdict verdict = verdictLocked();
    const PeerConnectionState peer = verdict.peer;
    const IceConnectionState ice = verdict.ice;
    if (video_) {
        video_->setFlowing(verdict.videoFlows);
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

}  // namespace webrtcbin
