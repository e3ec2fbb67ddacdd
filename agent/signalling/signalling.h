// The signalling protocol's one message record, its JSON form, the two nested shapes it
// carries, and the connection that keeps the agent on the signalling endpoint.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "clock.h"
#include "description.h"
#include "error.h"
#include "websocket.h"

// One message in either direction. Passed by value: it owns its strings. `sdp` and `candidate`
// hold raw JSON text (any JSON value); empty means absent.
struct SignalMsg {
    std::string type;
    std::string deviceSecret;
    std::string deviceName;
    std::string platform;
    std::string token;
    std::string deviceID;
    std::string pairingCode;
    std::string expiresAt;
    bool paired = false;
    std::string message;
    std::string sdp;
    std::string candidate;
    std::string from;

    bool operator==(const SignalMsg&) const = default;
};

// Members in the record's order, empty ones left out (`type` never), nested values compact.
Result<std::string> encodeSignalMsg(const SignalMsg& msg);

// Keys match without regard to letter case (an exact spelling wins); unknown keys are ignored;
// a member of the wrong JSON type fails the whole message. The text null is an empty record.
Result<SignalMsg> decodeSignalMsg(std::string_view text);

// The session description carried in `sdp`.
std::string encodeSessionDescription(const SessionDescription& description);
Result<SessionDescription> decodeSessionDescription(std::string_view json);

// The ICE candidate-init carried in `candidate`.
std::string encodeCandidateInit(const CandidateInit& candidate);
Result<CandidateInit> decodeCandidateInit(std::string_view json);

// The one connection to the signalling endpoint: dials, re-dials with a growing pause while
// dialling fails (telling onDialFailed why, when given), announces the device through onConnect
// and hands every decoded message to onMessage.
//
// Threads: run() (and so every hook) on the signalling thread; send() from any thread.
// connMu_ guards conn_; writeMu_ serialises writes on the connection.
class SignalConn {
public:
    using Dialer = std::function<Result<std::unique_ptr<WebSocketConnection>>()>;

    SignalConn(std::function<void()> onConnect, std::function<void(SignalMsg)> onMessage,
               Dialer dial, Clock& clock, std::function<void(const Error&)> onDialFailed = {});

    // The dial-and-read loop; returns only once `stop` is requested (the agent never does).
    void run(std::stop_token stop = {});

    // Sends `msg`; while disconnected the message is dropped without a word.
    void send(SignalMsg msg);

private:
    void readLoop(WebSocketConnection& conn);

    std::function<void()> onConnect_;
    std::function<void(SignalMsg)> onMessage_;
    Dialer dial_;
    std::function<void(const Error&)> onDialFailed_;
    Clock& clock_;
    std::mutex connMu_;
    std::shared_ptr<WebSocketConnection> conn_;
    std::mutex writeMu_;
};

// The agent's connection: dials the compiled-in signalURL with the real transport and clock.
std::unique_ptr<SignalConn> newSignalConn(std::function<void()> onConnect,
                                          std::function<void(SignalMsg)> onMessage,
                                          std::function<void(const Error&)> onDialFailed = {});
