#include "video_input.h"

#include <gst/app/gstappsrc.h>
#include <gst/pbutils/codec-utils.h>
#include <gst/rtp/rtp.h>
#include <gst/webrtc/webrtc.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "h264.h"
#include "log.h"

namespace webrtcbin {

namespace {

constexpr guint payloadType = 102;
// Samples waiting in the appsrc beyond this are dropped (and the stream restarts at the next key
// frame), so a stalled transport cannot make memory grow without bound.
constexpr guint64 maxQueuedBytes = 4 * 1024 * 1024;
constexpr std::chrono::milliseconds viewerRequestSpacing{500};
// While the link is full each key frame adds to what it cannot carry, and the frames it
// holds up are what the viewer asks again for.
constexpr std::chrono::milliseconds congestedRequestSpacing{1000};
constexpr std::chrono::seconds congestionMemory{2};
constexpr std::chrono::nanoseconds framePeriod{66'666'666};  // the encoder's

std::chrono::nanoseconds clockNow() {
    // The RTP session stamps what it sends with the system clock; the feedback's send times
    // are on it.
    static GstClock* clock = gst_system_clock_obtain();
    return std::chrono::nanoseconds(gst_clock_get_time(clock));
}
constexpr const char* accessUnitCaps = "video/x-h264, stream-format=byte-stream, alignment=au";
// The encoder picks the level from the picture size: 3.1 up to 1280x720, 4 for 1920x1080, 5 for
// 2560x1440, 5.1 for 3840x2160. The payloader takes nothing above the level the transceiver
// offers, so the offer names 5.2, which covers every screen up to 4096x2304 at the encoder's
// rate, also after a monitor is added mid-session. Browsers decode far above the 3.1 they
// announce themselves, and with level asymmetry allowed the level of what we send is ours.
constexpr std::uint8_t offeredLevel = 52;  // level_idc of level 5.2
// What the transceiver offers: packetization mode 1, the constrained baseline profile that
// browsers decode (Chromium offers no High), the media identification "0", and two header
// extensions: transport-wide sequence numbers, for which the viewer reports when each packet
// arrived (what the rate controller reads the link from), and the media identification, by
// which receivers that do not read the description's SSRCs find the stream.
constexpr const char* codecPreferences =
    "application/x-rtp, media=video, encoding-name=H264, payload=(int)102, clock-rate=90000, "
    "packetization-mode=(string)1, profile-level-id=(string)42e034, "
    "level-asymmetry-allowed=(string)1, a-mid=(string)0, rtcp-fb-transport-cc=(boolean)true, "
    "extmap-3=(string)\"http://www.ietf.org/id/"
    "draft-holmer-rmcat-transport-wide-cc-extensions-01\", "
    "extmap-4=(string)\"urn:ietf:params:rtp-hdrext:sdes:mid\"";
constexpr std::string_view midExtension = "urn:ietf:params:rtp-hdrext:sdes:mid";
constexpr const char* mediaId = "0";

}  // namespace

// A GstForceKeyUnit event on its way up from the RTP session: the viewer sent a picture loss
// indication or a full intra request.
GstPadProbeReturn VideoInput::keyUnitProbe(GstPad*, GstPadProbeInfo* info, gpointer data) {
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    if (event && GST_EVENT_TYPE(event) == GST_EVENT_CUSTOM_UPSTREAM) {
        const GstStructure* s = gst_event_get_structure(event);
        if (s && gst_structure_has_name(s, "GstForceKeyUnit")) {
            if (auto input = static_cast<std::weak_ptr<VideoInput>*>(data)->lock()) {
                input->viewerWantsKeyFrame();
            }
        }
    }
    return GST_PAD_PROBE_OK;
}

// The payloader asks for each header extension its peer's caps name. The media identification's
// must know the value it writes, which the payloader's own choice would not.
GstRTPHeaderExtension* VideoInput::extensionWanted(GstElement*, guint id, const gchar* uri,
                                                   gpointer) {
    GstRTPHeaderExtension* extension = gst_rtp_header_extension_create_from_uri(uri);
    if (!extension) {
        return nullptr;  // the payloader leaves it out
    }
    gst_rtp_header_extension_set_id(extension, id);
    if (std::string_view(uri) == midExtension) {
        g_object_set(extension, "mid", mediaId, nullptr);
    }
    return extension;
}

Result<std::shared_ptr<VideoInput>> VideoInput::attach(
    GstElement* pipeline, GstElement* webrtc, const std::string& streamId,
    std::shared_ptr<RetransmitGate> retransmits) {
    // Named, so that the pipeline's errors tell the video's from the rest.
    GstElement* source = gst_element_factory_make("appsrc", videoSourceName);
    GstElement* payloader = gst_element_factory_make("rtph264pay", videoPayloaderName);
    if (!source || !payloader) {
        for (GstElement* e : {source, payloader}) {
            if (e) {
                gst_object_unref(gst_object_ref_sink(e));
            }
        }
        return fail("could not make the video elements");
    }
    gst::OwnedCaps accessUnits(gst_caps_from_string(accessUnitCaps));
    g_object_set(source, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", TRUE, "caps",
                 accessUnits.get(), nullptr);
    g_object_set(payloader, "mtu", 1200u, "config-interval", 0, "pt", payloadType, nullptr);
    gst_util_set_object_arg(G_OBJECT(payloader), "aggregate-mode", "zero-latency");
    // Chosen here rather than by the payloader, so that the offer can name it before the first
    // packet.
    const guint ssrc = g_random_int();
    g_object_set(payloader, "ssrc", ssrc, nullptr);
    g_signal_connect(payloader, "request-extension", G_CALLBACK(&VideoInput::extensionWanted),
                     nullptr);
    auto input = std::make_shared<VideoInput>(gst::ref(source), std::move(retransmits));

    gst_bin_add_many(GST_BIN(pipeline), source, payloader, nullptr);
    if (!gst_element_link(source, payloader)) {
        return fail("could not link the video elements");
    }
    gst::Owned<GstPad> payloaderSink(gst_element_get_static_pad(payloader, "sink"));
    gst_pad_add_probe(payloaderSink.get(), GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, keyUnitProbe,
                      new std::weak_ptr<VideoInput>(input),
                      [](gpointer p) { delete static_cast<std::weak_ptr<VideoInput>*>(p); });
    gst::Owned<GstPad> payloaderSource(gst_element_get_static_pad(payloader, "src"));
    gst_pad_add_probe(payloaderSource.get(), GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, feedbackProbe,
                      new std::weak_ptr<VideoInput>(input),
                      [](gpointer p) { delete static_cast<std::weak_ptr<VideoInput>*>(p); });
    gst_pad_add_probe(payloaderSource.get(), GST_PAD_PROBE_TYPE_BUFFER_LIST, paceProbe,
                      new std::weak_ptr<VideoInput>(input),
                      [](gpointer p) { delete static_cast<std::weak_ptr<VideoInput>*>(p); });
    // Asking for sink_0 makes the one transceiver; adding a transceiver first would make two.
    gst::Owned<GstPad> sink(gst_element_request_pad_simple(webrtc, "sink_0"));
    gst::Owned<GstPad> payloaded(gst_element_get_static_pad(payloader, "src"));
    if (!sink || gst_pad_link(payloaded.get(), sink.get()) != GST_PAD_LINK_OK) {
        return fail("could not link the video to webrtcbin");
    }
    g_object_set(sink.get(), "msid", streamId.c_str(), nullptr);
    GstWebRTCRTPTransceiver* rawTransceiver = nullptr;
    g_object_get(sink.get(), "transceiver", &rawTransceiver, nullptr);
    gst::Owned<GstWebRTCRTPTransceiver> transceiver(rawTransceiver);
    if (!transceiver) {
        return fail("webrtcbin made no transceiver for the video");
    }
    gst::OwnedCaps preferences(gst_caps_from_string(codecPreferences));
    gst_caps_set_simple(preferences.get(), "ssrc", G_TYPE_UINT, ssrc, nullptr);
    g_object_set(transceiver.get(), "codec-preferences", preferences.get(), "do-nack", TRUE,
                 nullptr);
    for (GstElement* e : {payloader, source}) {
        if (!gst_element_sync_state_with_parent(e)) {
            return fail("the video elements would not start");
        }
    }
    return input;
}

void VideoInput::push(MediaSample sample) {
    if (sample.data.empty()) {
        return;
    }
    {
        std::lock_guard lock(mu_);
        if (!flowing_) {
            return;
        }
        if (gst_app_src_get_current_level_bytes(GST_APP_SRC(appsrc_.get())) > maxQueuedBytes) {
            // What follows would refer to what is dropped now.
            open_ = false;
            requestKeyFrame();
            return;
        }
        open_ = open_ || sample.keyFrame;
        if (!open_) {
            return;
        }
        if (sample.keyFrame) {
            describeStream(sample.data);
        }
        budget_.onFrame(static_cast<std::uint32_t>(sample.data.size()), clockNow(),
                        controller_.targetBps(), sample.keyFrame);
    }
    auto* owned = new std::vector<std::uint8_t>(std::move(sample.data));
    GstBuffer* buffer = gst_buffer_new_wrapped_full(
        GST_MEMORY_FLAG_READONLY, owned->data(), owned->size(), 0, owned->size(), owned,
        [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); });
    GST_BUFFER_DURATION(buffer) = static_cast<GstClockTime>(sample.duration.count());
    gst_app_src_push_buffer(GST_APP_SRC(appsrc_.get()), buffer);
}

void VideoInput::describeStream(const std::vector<std::uint8_t>& keyFrame) {
    // The codec utilities read profile_idc, the constraint flags and level_idc; a new picture
    // size (a screen that changed) may come with a new level.
    const std::span<const std::uint8_t> sps = sequenceParameterSet(keyFrame);
    if (sps.size() < 3 || std::equal(sps.begin(), sps.begin() + 3, described_.begin())) {
        return;
    }
    gst::OwnedCaps caps(gst_caps_from_string(accessUnitCaps));
    if (!gst_codec_utils_h264_caps_set_level_and_profile(caps.get(), sps.data(),
                                                         static_cast<guint>(sps.size()))) {
        return;
    }
    std::copy(sps.begin(), sps.begin() + 3, described_.begin());
    if (sps[2] > offeredLevel) {
        // The payloader will refuse it, and the pipeline's error ends the connection; this says
        // why.
        const gchar* level =
            gst_structure_get_string(gst_caps_get_structure(caps.get(), 0), "level");
        logf(
            "the encoder's video has H.264 level %s, above the 5.2 the connection was offered "
            "at: the screen is too large to be sent",
            std::string_view(level ? level : "?"));
    }
    g_object_set(appsrc_.get(), "caps", caps.get(), nullptr);
}

void VideoInput::setFlowing(bool flowing) {
    std::lock_guard lock(mu_);
    if (flowing != flowing_) {
        flowing_ = flowing;
        open_ = false;
        keyFrameWanted_ = false;
        if (flowing) {
            requestKeyFrame();
        }
    }
}

bool VideoInput::takeKeyFrameRequest() {
    std::lock_guard lock(mu_);
    return std::exchange(keyFrameWanted_, false);
}

void VideoInput::viewerWantsKeyFrame() {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mu_);
    // Until the stream has opened at a key frame, one is on its way already.
    const auto spacing =
        congestedLocked(clockNow()) ? congestedRequestSpacing : viewerRequestSpacing;
    if (!flowing_ || !open_ || (lastViewerRequest_ && now - *lastViewerRequest_ < spacing)) {
        return;
    }
    lastViewerRequest_ = now;
    requestKeyFrame();
}

GstPadProbeReturn VideoInput::feedbackProbe(GstPad*, GstPadProbeInfo* info, gpointer data) {
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    if (event && GST_EVENT_TYPE(event) == GST_EVENT_CUSTOM_UPSTREAM) {
        const GstStructure* s = gst_event_get_structure(event);
        if (s && gst_structure_has_name(s, "RTPTWCCPackets")) {
            if (auto input = static_cast<std::weak_ptr<VideoInput>*>(data)->lock()) {
                input->transportFeedback(s);
            }
            return GST_PAD_PROBE_DROP;  // nothing further up reads it
        }
    }
    return GST_PAD_PROBE_OK;
}

namespace {

// The RTP session hands the packets over as a GValueArray, which GLib has deprecated in
// favour of types the session does not use.
std::vector<const GstStructure*> packetsOf(const GstStructure* feedback) {
    std::vector<const GstStructure*> packets;
    const GValue* list = gst_structure_get_value(feedback, "packets");
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (!list || !G_VALUE_HOLDS(list, g_value_array_get_type())) {
        return packets;
    }
    auto* array = static_cast<GValueArray*>(g_value_get_boxed(list));
    for (guint i = 0; array && i < array->n_values; ++i) {
        const GValue* v = g_value_array_get_nth(array, i);
        if (GST_VALUE_HOLDS_STRUCTURE(v)) {
            packets.push_back(gst_value_get_structure(v));
        }
    }
    G_GNUC_END_IGNORE_DEPRECATIONS
    return packets;
}

}  // namespace

void VideoInput::transportFeedback(const GstStructure* feedback) {
    std::vector<rate::PacketReport> packets;
    for (const GstStructure* p : packetsOf(feedback)) {
        guint64 sent = GST_CLOCK_TIME_NONE;
        guint64 arrived = GST_CLOCK_TIME_NONE;
        guint size = 0;
        gboolean lost = FALSE;
        gst_structure_get_uint64(p, "local-ts", &sent);
        gst_structure_get_uint64(p, "remote-ts", &arrived);
        gst_structure_get_uint(p, "size", &size);
        gst_structure_get_boolean(p, "lost", &lost);
        if (!GST_CLOCK_TIME_IS_VALID(sent)) {
            continue;  // not one we know the send time of
        }
        packets.push_back({.sent = std::chrono::nanoseconds(sent),
                           .arrived = lost || !GST_CLOCK_TIME_IS_VALID(arrived)
                                          ? std::nullopt
                                          : std::optional(std::chrono::nanoseconds(arrived)),
                           .bytes = size});
    }
    std::lock_guard lock(mu_);
    feedbackPackets_ += packets.size();
    controller_.onTransportFeedback(packets, clockNow());
    retransmits_->setTarget(controller_.targetBps());
}

void VideoInput::receiverReport(double fractionLost,
                                std::optional<std::chrono::nanoseconds> roundTrip,
                                std::optional<std::chrono::nanoseconds> jitter) {
    std::lock_guard lock(mu_);
    jitter_ = jitter;
    controller_.onReceiverReport(fractionLost, roundTrip, clockNow());
    retransmits_->setTarget(controller_.targetBps());
}

std::chrono::nanoseconds VideoInput::frameSpacing() {
    const std::chrono::nanoseconds now = clockNow();
    std::lock_guard lock(mu_);
    const std::chrono::nanoseconds spacing = budget_.spacing(controller_.targetBps(), now);
    if (spacing > std::chrono::nanoseconds(0)) {
        lastHeldBack_ = now;
    }
    return spacing;
}

std::size_t VideoInput::qualityStep() {
    const std::chrono::nanoseconds now = clockNow();
    std::lock_guard lock(mu_);
    return ladder_.update(controller_.targetBps(), budget_.neededBps(now, framePeriod), now);
}

bool VideoInput::congestedLocked(std::chrono::nanoseconds now) const {
    return (lastHeldBack_ && now - *lastHeldBack_ < congestionMemory) ||
           controller_.decreasedWithin(congestionMemory, now);
}

VideoInput::LinkState VideoInput::linkState() {
    const std::chrono::nanoseconds now = clockNow();
    std::lock_guard lock(mu_);
    return {.targetBps = controller_.targetBps(),
            .sentBps = budget_.sentBps(now),
            .receivedBps = controller_.receivedBps(),
            .loss = controller_.lossFraction(),
            .roundTrip = controller_.roundTrip(),
            .jitter = jitter_,
            .limited = congestedLocked(now),
            .qualityStep = ladder_.step(),
            .feedbackPackets = feedbackPackets_,
            .retransmits = retransmits_->counts()};
}

GstPadProbeReturn VideoInput::paceProbe(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
    GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
    const std::shared_ptr<VideoInput> input = static_cast<std::weak_ptr<VideoInput>*>(data)->lock();
    if (!list || !input || gst_buffer_list_length(list) < 2) {
        return GST_PAD_PROBE_OK;
    }
    const guint count = gst_buffer_list_length(list);
    std::vector<std::chrono::nanoseconds> due(count);
    {
        const std::chrono::nanoseconds arrived = clockNow();
        std::lock_guard lock(input->mu_);
        // While the link holds the stream back, twice the target: a frame leaves within about
        // half the time the link takes for it, and a queue on the way sees a stream rather than
        // a wall of packets. With room to spare, pacing would only cost delay: four times.
        const std::int64_t rate =
            (input->congestedLocked(arrived) ? 2 : 4) * input->controller_.targetBps();
        for (guint i = 0; i < count; ++i) {
            due[i] = input->pacer_.due(
                static_cast<std::uint32_t>(gst_buffer_get_size(gst_buffer_list_get(list, i))),
                arrived, rate);
        }
    }
    // On the appsrc's streaming thread, which has nothing else to do until the next frame:
    // the samples wait in the appsrc's queue meanwhile.
    GstFlowReturn flow = GST_FLOW_OK;
    for (guint i = 0; i < count && flow == GST_FLOW_OK; ++i) {
        const std::chrono::nanoseconds wait = due[i] - clockNow();
        if (wait > std::chrono::milliseconds(1)) {
            std::this_thread::sleep_for(wait);
        }
        flow = gst_pad_push(pad, gst_buffer_ref(gst_buffer_list_get(list, i)));
    }
    // Handled: the list is ours to release, and the payloader hears how the pushes went (a
    // flushing pipeline stops it at once).
    gst_buffer_list_unref(list);
    GST_PAD_PROBE_INFO_DATA(info) = nullptr;
    GST_PAD_PROBE_INFO_FLOW_RETURN(info) = flow;
    return GST_PAD_PROBE_HANDLED;
}

void RetransmitGate::install(GstElement* sender, std::shared_ptr<RetransmitGate> gate) {
    g_object_set(sender, "max-size-time", keptMillis, nullptr);
    gst::Owned<GstPad> pad(gst_element_get_static_pad(sender, "src"));
    if (!pad) {
        return;
    }
    gst_pad_add_probe(pad.get(), GST_PAD_PROBE_TYPE_BUFFER, probe,
                      new std::shared_ptr<RetransmitGate>(std::move(gate)),
                      [](gpointer p) { delete static_cast<std::shared_ptr<RetransmitGate>*>(p); });
}

GstPadProbeReturn RetransmitGate::probe(GstPad*, GstPadProbeInfo* info, gpointer data) {
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    std::uint8_t header[2] = {};
    if (!buffer || gst_buffer_extract(buffer, 0, header, sizeof header) < sizeof header) {
        return GST_PAD_PROBE_OK;
    }
    // The sender passes the stream's own packets on as they are; its retransmissions carry a
    // payload type of their own.
    if ((header[1] & 0x7f) == payloadType) {
        return GST_PAD_PROBE_OK;
    }
    auto& gate = *static_cast<std::shared_ptr<RetransmitGate>*>(data);
    return gate->allow(static_cast<std::uint32_t>(gst_buffer_get_size(buffer)), clockNow())
               ? GST_PAD_PROBE_OK
               : GST_PAD_PROBE_DROP;
}

bool RetransmitGate::allow(std::uint32_t bytes, std::chrono::nanoseconds now) {
    std::lock_guard lock(mu_);
    const bool allowed = budget_.take(bytes, now, targetBps_);
    ++(allowed ? counts_.sent : counts_.dropped);
    return allowed;
}

void RetransmitGate::setTarget(std::int64_t bps) {
    std::lock_guard lock(mu_);
    targetBps_ = bps;
}

RetransmitGate::Counts RetransmitGate::counts() {
    std::lock_guard lock(mu_);
    return counts_;
}

void VideoInput::onRequest(std::function<void()> call) {
    std::lock_guard lock(mu_);
    onRequest_ = std::move(call);
}

void VideoInput::requestKeyFrame() {
    keyFrameWanted_ = true;
    if (onRequest_) {
        onRequest_();
    }
}

}  // namespace webrtcbin
