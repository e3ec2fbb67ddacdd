#include "video_input.h"

#include <gst/app/gstappsrc.h>
#include <gst/webrtc/webrtc.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace webrtcbin {

namespace {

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

}  // namespace

Result<std::shared_ptr<VideoInput>> VideoInput::attach(GstElement* pipeline, GstElement* webrtc) {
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

    gst_bin_add_many(GST_BIN(pipeline), source, parser, aligned, payloader, nullptr);
    if (!gst_element_link_many(source, parser, aligned, payloader, nullptr)) {
        return fail("could not link the video elements");
    }
    // Asking for sink_0 makes the one transceiver; adding a transceiver first would make two.
    gst::Owned<GstPad> sink(gst_element_request_pad_simple(webrtc, "sink_0"));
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
    return input;
}

void VideoInput::push(MediaSample sample) {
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

void VideoInput::setFlowing(bool flowing) {
    std::lock_guard lock(mu_);
    if (flowing != flowing_) {
        flowing_ = flowing;
        gate_.close();
    }
}

}  // namespace webrtcbin
