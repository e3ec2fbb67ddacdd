#include "messages.h"

#include <string_view>
#include <utility>

namespace {

template <class... Handlers>
struct Overloaded : Handlers... {
    using Handlers::operator()...;
};
// Spelled out for clang 16 (the fuzz build), which does not deduce an aggregate's arguments.
template <class... Handlers>
Overloaded(Handlers...) -> Overloaded<Handlers...>;

template <class Kind>
received::Message make() {
    return Kind{};
}

// The messages that carry nothing but their type.
constexpr std::pair<std::string_view, received::Message (*)()> bareKinds[] = {
    {"device-claimed", make<received::DeviceClaimed>},
    {"device-unpaired", make<received::DeviceUnpaired>},
    {"device-shutdown", make<received::DeviceShutdown>},
    {"device-disconnected", make<received::DeviceDisconnected>},
    {"incoming-viewer", make<received::IncomingViewer>},
    {"session-end", make<received::SessionEnd>},
    {"viewer-disconnected", make<received::ViewerDisconnected>},
    {"replaced-by-new-viewer", make<received::ReplacedByNewViewer>},
};

}  // namespace

received::Message toReceived(const SignalMsg& msg) {
    const std::string_view type = msg.type;
    if (type == "device-registered") {
        return received::DeviceRegistered{.deviceSecret = msg.deviceSecret,
                                          .pairingCode = msg.pairingCode};
    }
    if (type == "device-ready") {
        return received::DeviceReady{.paired = msg.paired, .pairingCode = msg.pairingCode};
    }
    if (type == "error") {
        return received::WebsiteError{.message = msg.message};
    }
    if (type == "sdp-answer") {
        return received::SdpAnswer{.description = decodeSessionDescription(msg.sdp)};
    }
    if (type == "ice-candidate") {
        return received::IceCandidate{.candidate = decodeCandidateInit(msg.candidate)};
    }
    for (const auto& [name, make] : bareKinds) {
        if (type == name) {
            return make();
        }
    }
    return received::Unknown{.type = msg.type};
}

SignalMsg toSignalMsg(const sent::Message& msg) {
    return std::visit(
        Overloaded{
            [](const sent::DeviceHello& m) {
                return SignalMsg{.type = "device-hello",
                                 .deviceSecret = m.deviceSecret,
                                 .deviceName = m.deviceName,
                                 .platform = m.platform};
            },
            [](const sent::ConsentAllow&) { return SignalMsg{.type = "consent-allow"}; },
            [](const sent::ConsentDeny&) { return SignalMsg{.type = "consent-deny"}; },
            [](const sent::SdpOffer& m) {
                return SignalMsg{.type = "sdp-offer",
                                 .sdp = encodeSessionDescription(m.description)};
            },
            [](const sent::IceCandidate& m) {
                return SignalMsg{.type = "ice-candidate",
                                 .candidate = encodeCandidateInit(m.candidate)};
            },
            [](const sent::SessionEnd& m) {
                return SignalMsg{.type = "session-end", .message = m.message};
            },
        },
        msg);
}
