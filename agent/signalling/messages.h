// The signalling messages as the agent works with them: one type per kind of message, made from
// the wire record once, where a message comes in, and turned into the record once, where one
// goes out. The record and its JSON form (signalling.h) stay the protocol's; nothing past this
// point compares type strings or reads nested JSON.
#pragma once

#include <string>
#include <variant>

#include "description.h"
#include "error.h"
#include "signalling.h"

// What the website sends. Members the agent does not use (device_id, token, expires_at, from,
// and the name and platform of received messages) are not carried.
namespace received {

// A type the agent does not know, the empty one and known ones in other letter case included:
// dropped without a word.
struct Unknown {
    std::string type;
};
// "device-registered": a secret to keep (when not empty) and a code to show.
struct DeviceRegistered {
    std::string deviceSecret;
    std::string pairingCode;
};
struct DeviceReady {
    bool paired = false;
    std::string pairingCode;  // used only while not paired
};
struct DeviceClaimed {};
struct DeviceUnpaired {};
struct DeviceShutdown {};
struct DeviceDisconnected {};
// "error": the website's complaint, for the log.
struct WebsiteError {
    std::string message;
};
struct IncomingViewer {};
// The viewer's answer, or why its "sdp" member could not be read: the session decides whether
// that is worth a log line (not while there is no session to apply it to).
struct SdpAnswer {
    Result<SessionDescription> description;
};
// One of the viewer's ICE candidates, or why its "candidate" member could not be read.
struct IceCandidate {
    Result<CandidateInit> candidate;
};
struct SessionEnd {};
struct ViewerDisconnected {};
struct ReplacedByNewViewer {};

using Message =
    std::variant<Unknown, DeviceRegistered, DeviceReady, DeviceClaimed, DeviceUnpaired,
                 DeviceShutdown, DeviceDisconnected, WebsiteError, IncomingViewer, SdpAnswer,
                 IceCandidate, SessionEnd, ViewerDisconnected, ReplacedByNewViewer>;

}  // namespace received

// What the agent sends.
namespace sent {

// Announces the device after every connect; an empty secret is left out of the record.
struct DeviceHello {
    std::string deviceName;
    std::string platform;
    std::string deviceSecret;
};
struct ConsentAllow {};
struct ConsentDeny {};
struct SdpOffer {
    SessionDescription description;
};
struct IceCandidate {
    CandidateInit candidate;
};
// The agent ends the session; `message`, when not empty, tells the viewer why.
struct SessionEnd {
    std::string message;
};

using Message =
    std::variant<DeviceHello, ConsentAllow, ConsentDeny, SdpOffer, IceCandidate, SessionEnd>;

}  // namespace sent

// The message a decoded record holds. Types compare exactly, byte for byte.
received::Message toReceived(const SignalMsg& msg);

// The record that carries `msg`, ready for the connection's send.
SignalMsg toSignalMsg(const sent::Message& msg);
