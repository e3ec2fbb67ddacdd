/*
 * Checks both directions between the flat SignalMsg record and the typed messages. Incoming
 * records go through toReceived, and describe turns the result into one line of text, so that a
 * table can compare kind and members with a plain string. Outgoing kinds go through toSignalMsg
 * and encodeSignalMsg and are compared byte for byte as JSON. The cases in each table are
 * independent, so a row can be added anywhere.
 */
#include "messages.h"

#include <gtest/gtest.h>

namespace {

// Inherits from every handler and brings their call operators into one overload set; without the
// using line the calls would be ambiguous between the bases. std::visit then picks by the
// alternative's type, and an alternative that no handler accepts fails to compile.
template <class... Handlers>
struct Overloaded : Handlers... {
    using Handlers::operator()...;
};
// Deduces the handler types from the braces, since the type of a lambda cannot be written out.
template <class... Handlers>
Overloaded(Handlers...) -> Overloaded<Handlers...>;

// Callers name T explicitly: a lambda converts to the function pointer, but T cannot be deduced
// through that conversion.
template <class T>
std::string decoded(const Result<T>& value, std::string (*show)(const T&)) {
    // The error's own text is dropped, so a case states only that reading failed, not why.
    return value ? show(*value) : "error";
}

// One line per message, with the members it carries.
std::string describe(const received::Message& msg) {
    using namespace received;
    // All handlers must return the same type for std::visit, which is why even the fixed texts are
    // wrapped in std::string.
    return std::visit(
        Overloaded{
            [](const Unknown& m) { return "unknown " + m.type; },
            [](const DeviceRegistered& m) {
                return "registered secret=" + m.deviceSecret + " code=" + m.pairingCode;
            },
            [](const DeviceReady& m) {
                return std::string(m.paired ? "ready paired" : "ready unpaired") +
                       " code=" + m.pairingCode;
            },
            [](const DeviceClaimed&) { return std::string("claimed"); },
            [](const DeviceUnpaired&) { return std::string("unpaired"); },
            [](const DeviceShutdown&) { return std::string("shutdown"); },
            [](const DeviceDisconnected&) { return std::string("device disconnected"); },
            [](const WebsiteError& m) { return "error " + m.message; },
            [](const IncomingViewer&) { return std::string("incoming viewer"); },
            [](const SdpAnswer& m) {
                return "answer " +
                       decoded<SessionDescription>(m.description, [](const SessionDescription& d) {
                           // A description without a type prints "(none)", which keeps it apart
                           // from one that failed to read and prints "error".
                           return std::string(d.type ? sdpTypeName(*d.type) : "(none)") + " " +
                                  d.sdp;
                       });
            },
            [](const IceCandidate& m) {
                return "candidate " +
                       decoded<CandidateInit>(m.candidate, [](const CandidateInit& c) {
                           // Unset members print "(null)", so an index of 0 and no index at all
                           // give different lines.
                           return c.candidate + " mid=" + c.sdpMid.value_or("(null)") + " index=" +
                                  (c.sdpMLineIndex ? std::to_string(*c.sdpMLineIndex) : "(null)");
                       });
            },
            [](const SessionEnd&) { return std::string("session end"); },
            [](const ViewerDisconnected&) { return std::string("viewer disconnected"); },
            [](const ReplacedByNewViewer&) { return std::string("replaced"); },
        },
        msg);
}

}  // namespace

TEST(SignalMessages, ReceivedRecordsBecomeTheirKinds) {
    struct Case {
        SignalMsg msg;
        std::string kind;
    };
    // One nested member out of range fails the whole candidate: index 65536, one above the 16-bit
    // range, gives "candidate error". JSON null, by contrast, reads as an empty candidate, hence
    // the two spaces in "candidate  mid=(null)".
    const Case cases[] = {
        {{.type = "device-registered",
          .deviceSecret = "s3cret",
          .deviceID = "ignored",
          .pairingCode = "K7P2QX9D"},
         "registered secret=s3cret code=K7P2QX9D"},
        {{.type = "device-ready", .paired = true}, "ready paired code="},
        {{.type = "device-ready", .pairingCode = "ONE"}, "ready unpaired code=ONE"},
        {{.type = "device-claimed"}, "claimed"},
        {{.type = "device-unpaired"}, "unpaired"},
        {{.type = "device-shutdown"}, "shutdown"},
        {{.type = "device-disconnected"}, "device disconnected"},
        {{.type = "error", .message = "bad hello"}, "error bad hello"},
        {{.type = "incoming-viewer", .from = "someone"}, "incoming viewer"},
        {{.type = "session-end"}, "session end"},
        {{.type = "viewer-disconnected"}, "viewer disconnected"},
        {{.type = "replaced-by-new-viewer"}, "replaced"},
        {{.type = "sdp-answer", .sdp = R"({"type":"Answer","sdp":"v=0 a"})"},
         "answer answer v=0 a"},
        {{.type = "sdp-answer", .sdp = R"({"sdp":"v=0 a"})"}, "answer (none) v=0 a"},
        // The nested value is read here, where the message comes in; what fails to read is
        // carried to the session as the error.
        {{.type = "sdp-answer", .sdp = R"("v=0")"}, "answer error"},
        {{.type = "sdp-answer", .sdp = R"({"type":"offer2","sdp":""})"}, "answer error"},
        {{.type = "sdp-answer"}, "answer error"},
        {{.type = "ice-candidate", .candidate = R"({"candidate":"candidate:1","sdpMid":"0"})"},
         "candidate candidate:1 mid=0 index=(null)"},
        {{.type = "ice-candidate", .candidate = R"({"candidate":"c","sdpMLineIndex":65536})"},
         "candidate error"},
        {{.type = "ice-candidate", .candidate = "null"}, "candidate  mid=(null) index=(null)"},
        // Types compare byte for byte; the agent's own kinds mean nothing coming in.
        {{.type = "Session-End"}, "unknown Session-End"},
        {{.type = "device-hello"}, "unknown device-hello"},
        {{.type = "consent-allow"}, "unknown consent-allow"},
        {{}, "unknown "},
    };
    for (const Case& c : cases) {
        // Several rows share the type sdp-answer, so the raw sdp is printed too, to tell which one
        // failed.
        EXPECT_EQ(describe(toReceived(c.msg)), c.kind) << c.msg.type << " " << c.msg.sdp;
    }
}

TEST(SignalMessages, SentKindsGoOutAsTheirRecords) {
    CandidateInit candidate;
    candidate.candidate = "candidate:1 1 udp 2122260223 10.0.0.1 5000 typ host";
    candidate.sdpMid = "0";
    // Zero is a set value and must come out as 0. usernameFragment stays unset and comes out as
    // null.
    candidate.sdpMLineIndex = 0;
    struct Case {
        sent::Message msg;
        std::string json;
    };
    // The \r\n in the raw expected strings is the escape as the encoder spells it, while the sdp
    // given holds a real CR and LF. The last row needs the json delimiter because its text
    // contains )" which would end a plain raw string.
    const Case cases[] = {
        {sent::DeviceHello{.deviceName = "PC", .platform = "linux", .deviceSecret = "s3cret"},
         R"({"type":"device-hello","device_secret":"s3cret","device_name":"PC","platform":"linux"})"},
        // Without an identity there is no device_secret member at all.
        {sent::DeviceHello{.deviceName = "PC", .platform = "windows"},
         R"({"type":"device-hello","device_name":"PC","platform":"windows"})"},
        {sent::ConsentAllow{}, R"({"type":"consent-allow"})"},
        {sent::ConsentDeny{}, R"({"type":"consent-deny"})"},
        {sent::SdpOffer{.description = {.type = SdpType::offer, .sdp = "v=0\r\no=- 1"}},
         R"({"type":"sdp-offer","sdp":{"type":"offer","sdp":"v=0\r\no=- 1"}})"},
        {sent::IceCandidate{.candidate = candidate},
         R"({"type":"ice-candidate","candidate":{"candidate":"candidate:1 1 udp 2122260223 )"
         R"(10.0.0.1 5000 typ host","sdpMid":"0","sdpMLineIndex":0,"usernameFragment":null}})"},
        {sent::SessionEnd{}, R"({"type":"session-end"})"},
        {sent::SessionEnd{.message = "the video encoder stopped (exit status 1)"},
         R"json({"type":"session-end","message":"the video encoder stopped (exit status 1)"})json"},
    };
    for (const Case& c : cases) {
        const Result<std::string> json = encodeSignalMsg(toSignalMsg(c.msg));
        // Stops here on an error, because the next line dereferences the result.
        ASSERT_TRUE(json) << c.json;
        EXPECT_EQ(*json, c.json);
    }
}
