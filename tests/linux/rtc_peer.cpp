#include "rtc_peer.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "format.h"

using namespace std::chrono_literals;

namespace {

constexpr auto limit = 10s;

// Marks the agent's test frames: a user-data SEI with this identifier and eight decimal digits,
// chosen so that no byte sequence in it needs emulation prevention.
constexpr std::uint8_t markerId[16] = {'c', 'o', 'r', 'v', 'a', 'n', 'e', '-',
                                       'f', 'r', 'a', 'm', 'e', '-', 'n', 'o'};

// Start offsets of the NAL units (after their start codes) in an Annex B stream.
std::vector<std::size_t> nalStarts(const std::vector<std::uint8_t>& s) {
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i + 3 <= s.size(); ++i) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
            starts.push_back(i + 3);
            i += 2;
        }
    }
    return starts;
}

std::optional<std::uint32_t> frameMarker(const std::vector<std::uint8_t>& unit) {
    for (std::size_t start : nalStarts(unit)) {
        if (start + 3 + 16 + 8 > unit.size() || (unit[start] & 0x1f) != 6 || unit[start + 1] != 5 ||
            unit[start + 2] != 24 ||
            !std::equal(std::begin(markerId), std::end(markerId), unit.begin() + start + 3)) {
            continue;
        }
        std::uint32_t number = 0;
        for (std::size_t i = 0; i < 8; ++i) {
            number = number * 10 + (unit[start + 19 + i] - '0');
        }
        return number;
    }
    return std::nullopt;
}

std::string sdpText(const GstSDPMessage* sdp) {
    gst::OwnedString text(gst_sdp_message_as_text(sdp));
    return text.get();
}

}  // namespace

AnswerPeer::AnswerPeer(std::function<void(CandidateInit)> onCandidate)
    : onCandidate_(std::move(onCandidate)) {
    gst_init(nullptr, nullptr);
    pipeline_ = gst::Owned<GstElement>(GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new(nullptr))));
    webrtc_ = gst_element_factory_make("webrtcbin", nullptr);
    gst_bin_add(GST_BIN(pipeline_.get()), webrtc_);
    // No jitter buffer delay: what the tests time is the agent's side.
    g_object_set(webrtc_, "latency", 0u, nullptr);
    gst_util_set_object_arg(G_OBJECT(webrtc_), "bundle-policy", "max-bundle");
    g_signal_connect(webrtc_, "pad-added", G_CALLBACK(&AnswerPeer::padAdded), this);
    g_signal_connect(webrtc_, "on-ice-candidate", G_CALLBACK(&AnswerPeer::candidateGathered), this);
    g_signal_connect(webrtc_, "on-data-channel", G_CALLBACK(&AnswerPeer::channelAnnounced), this);
    gst_element_set_state(pipeline_.get(), GST_STATE_PLAYING);
}

AnswerPeer::~AnswerPeer() {
    candidates_.stop();
    gst_element_set_state(pipeline_.get(), GST_STATE_NULL);
    g_signal_handlers_disconnect_by_data(webrtc_, this);
    std::lock_guard lock(mu_);
    if (channel_) {
        g_signal_handlers_disconnect_by_data(channel_.get(), this);
    }
}

Result<SessionDescription> AnswerPeer::answer(const SessionDescription& offer) {
    GstSDPMessage* raw = nullptr;
    if (gst_sdp_message_new_from_text(offer.sdp.c_str(), &raw) != GST_SDP_OK) {
        return fail("offer is not SDP");
    }
    gst::OwnedDescription remote(
        gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, raw));
    if (auto set = gst::awaitPromise(
            [&](GstPromise* p) {
                g_signal_emit_by_name(webrtc_, "set-remote-description", remote.get(), p);
            },
            limit);
        !set) {
        return std::unexpected(set.error());
    }
    auto created = gst::awaitPromise(
        [&](GstPromise* p) { g_signal_emit_by_name(webrtc_, "create-answer", nullptr, p); }, limit);
    if (!created) {
        return std::unexpected(created.error());
    }
    GstWebRTCSessionDescription* answerRaw = nullptr;
    gst_structure_get(gst_promise_get_reply(created->get()), "answer",
                      GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answerRaw, nullptr);
    gst::OwnedDescription local(answerRaw);
    if (!local) {
        return fail("no answer");
    }
    if (auto set = gst::awaitPromise(
            [&](GstPromise* p) {
                g_signal_emit_by_name(webrtc_, "set-local-description", local.get(), p);
            },
            limit);
        !set) {
        return std::unexpected(set.error());
    }
    // Browsers report on the video they receive about once a second; webrtcbin's rtpbin every
    // five seconds or so, which the agent would take for a viewer gone quiet.
    if (gst::Owned<GstElement> rtpbin{gst_bin_get_by_name(GST_BIN(webrtc_), "rtpbin")}) {
        GstElement* session = nullptr;
        g_signal_emit_by_name(rtpbin.get(), "get-session", 0u, &session);
        gst::Owned<GstElement> owned(session);
        if (owned) {
            g_object_set(owned.get(), "rtcp-min-interval", GST_SECOND, nullptr);
        }
    }
    return SessionDescription{.type = SdpType::answer, .sdp = sdpText(local->sdp)};
}

void AnswerPeer::addCandidate(const CandidateInit& candidate) {
    g_signal_emit_by_name(webrtc_, "add-ice-candidate",
                          static_cast<guint>(candidate.sdpMLineIndex.value_or(0)),
                          candidate.candidate.c_str());
}

bool AnswerPeer::connected() {
    GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
    g_object_get(webrtc_, "connection-state", &state, nullptr);
    return state == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED;
}

std::string AnswerPeer::remoteCertificate() {
    GstWebRTCSCTPTransport* sctpRaw = nullptr;
    g_object_get(webrtc_, "sctp-transport", &sctpRaw, nullptr);
    gst::Owned<GstWebRTCSCTPTransport> sctp(sctpRaw);
    if (!sctp) {
        return "";
    }
    GstWebRTCDTLSTransport* dtlsRaw = nullptr;
    g_object_get(sctp.get(), "transport", &dtlsRaw, nullptr);
    gst::Owned<GstWebRTCDTLSTransport> dtls(dtlsRaw);
    gchar* pem = nullptr;
    if (dtls) {
        g_object_get(dtls.get(), "remote-certificate", &pem, nullptr);
    }
    gst::OwnedString owned(pem);
    return owned ? owned.get() : "";
}

std::vector<ReceivedUnit> AnswerPeer::units() {
    std::lock_guard lock(mu_);
    return units_;
}

std::size_t AnswerPeer::decodedFrames() {
    std::lock_guard lock(mu_);
    return decoded_;
}

bool AnswerPeer::waitForChannel(std::chrono::milliseconds wait) {
    std::unique_lock lock(mu_);
    return channelCv_.wait_for(lock, wait, [&] { return channel_ != nullptr; });
}

void AnswerPeer::sendText(const std::string& text) {
    std::lock_guard lock(mu_);
    g_signal_emit_by_name(channel_.get(), "send-string", text.c_str());
}

void AnswerPeer::sendBinary(const std::string& bytes) {
    GBytes* data = g_bytes_new(bytes.data(), bytes.size());
    {
        std::lock_guard lock(mu_);
        g_signal_emit_by_name(channel_.get(), "send-data", data);
    }
    g_bytes_unref(data);
}

void AnswerPeer::vanish() {
    gst_element_set_state(pipeline_.get(), GST_STATE_NULL);
}

void AnswerPeer::padAdded(GstElement*, GstPad* pad, gpointer data) {
    auto* self = static_cast<AnswerPeer*>(data);
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) {
        return;
    }
    GstElement* depay = gst_element_factory_make("rtph264depay", nullptr);
    GstElement* units = gst_element_factory_make("capsfilter", nullptr);
    GstElement* parse = gst_element_factory_make("h264parse", nullptr);
    GstElement* decode = gst_element_factory_make("openh264dec", nullptr);
    GstElement* sink = gst_element_factory_make("fakesink", nullptr);
    gst::OwnedCaps au(gst_caps_from_string("video/x-h264,stream-format=byte-stream,alignment=au"));
    g_object_set(units, "caps", au.get(), nullptr);
    g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
    gst_bin_add_many(GST_BIN(self->pipeline_.get()), depay, units, parse, decode, sink, nullptr);
    gst_element_link_many(depay, units, parse, decode, sink, nullptr);
    for (GstElement* e : {sink, decode, parse, units, depay}) {
        gst_element_sync_state_with_parent(e);
    }
    gst::Owned<GstPad> unitPad(gst_element_get_static_pad(units, "src"));
    gst_pad_add_probe(
        unitPad.get(), GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad*, GstPadProbeInfo* info, gpointer d) {
            auto* peer = static_cast<AnswerPeer*>(d);
            GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
            GstMapInfo map;
            if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
                std::vector<std::uint8_t> bytes(map.data, map.data + map.size);
                gst_buffer_unmap(buffer, &map);
                const std::vector<int> types = nalTypes(bytes);
                std::lock_guard lock(peer->mu_);
                peer->units_.push_back(
                    {.at = std::chrono::steady_clock::now(),
                     .hasSps = std::find(types.begin(), types.end(), 7) != types.end(),
                     .frameNumber = frameMarker(bytes)});
            }
            return GST_PAD_PROBE_OK;
        },
        self, nullptr);
    gst::Owned<GstPad> decoded(gst_element_get_static_pad(decode, "src"));
    gst_pad_add_probe(
        decoded.get(), GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad*, GstPadProbeInfo*, gpointer d) {
            auto* peer = static_cast<AnswerPeer*>(d);
            std::lock_guard lock(peer->mu_);
            ++peer->decoded_;
            return GST_PAD_PROBE_OK;
        },
        self, nullptr);
    gst::Owned<GstPad> depaySink(gst_element_get_static_pad(depay, "sink"));
    gst_pad_link(pad, depaySink.get());
    std::lock_guard lock(self->mu_);
    self->depaySink_ = std::move(depaySink);
}

bool AnswerPeer::askForKeyFrame() {
    gst::Owned<GstPad> pad;
    {
        std::lock_guard lock(mu_);
        if (!depaySink_) {
            return false;
        }
        pad = gst::ref(depaySink_.get());
    }
    // What a decoder sends upstream; the RTP session turns it into the RTCP message.
    return gst_pad_push_event(
        pad.get(), gst_event_new_custom(GST_EVENT_CUSTOM_UPSTREAM,
                                        gst_structure_new("GstForceKeyUnit", "all-headers",
                                                          G_TYPE_BOOLEAN, TRUE, nullptr)));
}

bool isKeyFrame(const std::vector<std::uint8_t>& unit) {
    const std::vector<int> types = nalTypes(unit);
    return std::find(types.begin(), types.end(), 7) != types.end();
}

void AnswerPeer::candidateGathered(GstElement*, guint mline, gchar* candidate, gpointer data) {
    auto* self = static_cast<AnswerPeer*>(data);
    CandidateInit init{.candidate = candidate,
                       .sdpMid = mline == 0 ? std::optional<std::string>("0") : std::nullopt,
                       .sdpMLineIndex = static_cast<std::uint16_t>(mline)};
    self->candidates_.post([self, init] { self->onCandidate_(init); });
}

void AnswerPeer::channelAnnounced(GstElement*, GstWebRTCDataChannel* channel, gpointer data) {
    auto* self = static_cast<AnswerPeer*>(data);
    std::lock_guard lock(self->mu_);
    self->channel_ = gst::ref(channel);
    self->channelCv_.notify_all();
}

std::vector<std::vector<std::uint8_t>> testPatternFrames(int frames, int width, int height,
                                                         std::string_view level) {
    const std::string path = textf("/tmp/corvane-rtc-%d-%d-%dx%d.h264", static_cast<int>(getpid()),
                                   frames, width, height);
    const std::string command = textf(
        "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc=size=%dx%d:rate=15 "
        "-frames:v %d -c:v libx264 -preset ultrafast -tune zerolatency -bf 0 -g 30 %s "
        "-x264-params aud=1:scenecut=0 -pix_fmt yuv420p -f h264 %s",
        width, height, frames, level.empty() ? std::string() : "-level " + std::string(level),
        path);
    if (std::system(command.c_str()) != 0) {
        return {};
    }
    std::ifstream in(path, std::ios::binary);
    const std::vector<std::uint8_t> stream((std::istreambuf_iterator<char>(in)),
                                           std::istreambuf_iterator<char>());
    std::remove(path.c_str());
    // Cut before every access unit delimiter's start code.
    std::vector<std::vector<std::uint8_t>> units;
    std::size_t begin = 0;
    for (std::size_t start : nalStarts(stream)) {
        if ((stream[start] & 0x1f) != 9) {
            continue;
        }
        std::size_t cut = start - 3;
        if (cut > 0 && stream[cut - 1] == 0) {
            --cut;
        }
        if (cut > begin) {
            units.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(begin),
                               stream.begin() + static_cast<std::ptrdiff_t>(cut));
        }
        begin = cut;
    }
    if (begin < stream.size()) {
        units.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(begin), stream.end());
    }
    return units;
}

std::vector<std::uint8_t> markFrame(const std::vector<std::uint8_t>& unit, std::uint32_t number) {
    std::vector<std::uint8_t> sei = {0, 0, 0, 1, 6, 5, 24};
    sei.insert(sei.end(), std::begin(markerId), std::end(markerId));
    const std::string digits = textf("%d", 100000000 + number).substr(1);
    sei.insert(sei.end(), digits.begin(), digits.end());
    sei.push_back(0x80);
    std::vector<std::uint8_t> out = unit;
    for (std::size_t start : nalStarts(unit)) {
        const int type = unit[start] & 0x1f;
        if (type == 1 || type == 5) {
            std::size_t at = start - 3;
            if (at > 0 && unit[at - 1] == 0) {
                --at;
            }
            out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), sei.begin(), sei.end());
            break;
        }
    }
    return out;
}

std::vector<int> nalTypes(const std::vector<std::uint8_t>& stream) {
    std::vector<int> types;
    for (std::size_t start : nalStarts(stream)) {
        if (start < stream.size()) {
            types.push_back(stream[start] & 0x1f);
        }
    }
    return types;
}
