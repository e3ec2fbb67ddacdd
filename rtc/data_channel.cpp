#include "data_channel.h"

#include "peer_core.h"

namespace webrtcbin {

void WebrtcbinChannel::connect() {
    signals_.push_back(gst::connectWeak(channel_.get(), "on-open",
                                        G_CALLBACK(&WebrtcbinChannel::opened), weak_from_this()));
    signals_.push_back(gst::connectWeak(channel_.get(), "on-message-string",
                                        G_CALLBACK(&WebrtcbinChannel::textArrived),
                                        weak_from_this()));
    signals_.push_back(gst::connectWeak(channel_.get(), "on-message-data",
                                        G_CALLBACK(&WebrtcbinChannel::dataArrived),
                                        weak_from_this()));
}

void WebrtcbinChannel::opened(GstWebRTCDataChannel*, gpointer data) {
    if (auto self = static_cast<Weak*>(data)->lock()) {
        self->post(std::nullopt);
    }
}

void WebrtcbinChannel::textArrived(GstWebRTCDataChannel*, const gchar* text, gpointer data) {
    if (auto self = static_cast<Weak*>(data)->lock()) {
        self->post(std::string(text ? text : ""));
    }
}

void WebrtcbinChannel::dataArrived(GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
    if (auto self = static_cast<Weak*>(data)->lock()) {
        gsize size = 0;
        const auto* raw =
            static_cast<const char*>(bytes ? g_bytes_get_data(bytes, &size) : nullptr);
        self->post(std::string(raw ? raw : "", size));
    }
}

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

}  // namespace webrtcbin
