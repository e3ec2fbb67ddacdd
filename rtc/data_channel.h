// A data channel of a webrtcbin peer connection: the agent only listens on it.
#pragma once

#include <gst/webrtc/webrtc.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "gst.h"
#include "hub.h"
#include "rtc.h"

namespace webrtcbin {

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
    void connect();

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

    static void opened(GstWebRTCDataChannel*, gpointer data);
    static void textArrived(GstWebRTCDataChannel*, const gchar* text, gpointer data);
    static void dataArrived(GstWebRTCDataChannel*, GBytes* bytes, gpointer data);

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

}  // namespace webrtcbin
