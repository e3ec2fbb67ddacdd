// Routing of every message from the signalling endpoint, the pairing state it shares with
// start-up and the hello, and the outbox that carries the session's messages back.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "identity.h"
#include "messages.h"
#include "session.h"
#include "signalling.h"
#include "sync.h"

// Threads: `identity` and `wizardStarted` are touched only by the signalling thread once it
// runs (start-up sets them before); wizardEvents, pairingResolved and wizardsRunning by any.
struct PairingState {
    explicit PairingState(std::optional<DeviceIdentity> loaded = std::nullopt)
        : identity(std::move(loaded)) {}

    std::optional<DeviceIdentity> identity;
    BoundedQueue<SignalMsg> wizardEvents{8};
    OneShotSignal pairingResolved;
    bool wizardStarted = false;
    std::atomic<int> wizardsRunning{0};

    // Only the first call has an effect.
    void resolvePairing() { pairingResolved.raise(); }
};

// The hello announced after every connect: the device's name and platform, and its secret
// while an identity is held (no device_secret member at all otherwise).
SignalMsg deviceHello(const std::optional<DeviceIdentity>& identity);

// The session's messages, handed to `send` as records (the signalling connection's send).
// Threads: any, as `send` allows.
class SignalOutbox final : public SessionOutbox {
public:
    explicit SignalOutbox(std::function<void(SignalMsg)> send) : send_(std::move(send)) {}
    void consentAllow() override;
    void consentDeny() override;
    void offer(const SessionDescription& offer) override;
    void localCandidate(const CandidateInit& candidate) override;
    void sessionEnd(std::string_view message) override;

private:
    const std::function<void(SignalMsg)> send_;
};

struct RouterHooks {
    std::function<Result<void>(const DeviceIdentity&)> saveIdentity = saveDeviceIdentity;
    std::function<Result<void>()> clearIdentity = clearDeviceIdentity;
    // The body of a wizard thread; it reads the pairing state's wizardEvents.
    std::function<void(PairingState&)> runWizard;
    // Ends the process at once with status 0.
    std::function<void()> exitProcess;
};

// Threads: route() and startWizardIfNeeded() on the signalling thread only; the wizards it
// starts run on threads of their own (joined when the router goes, which the agent never does).
class Router {
public:
    Router(PairingState& state, SessionControl& session, RouterHooks hooks);

    void route(received::Message msg);
    void startWizardIfNeeded();

private:
    void handle(received::Unknown msg);
    void handle(received::DeviceRegistered msg);
    void handle(received::DeviceReady msg);
    void handle(received::DeviceClaimed msg);
    void handle(received::DeviceUnpaired msg);
    void handle(received::DeviceShutdown msg);
    void handle(received::DeviceDisconnected msg);
    void handle(received::WebsiteError msg);
    void handle(received::IncomingViewer msg);
    void handle(received::SdpAnswer msg);
    void handle(received::IceCandidate msg);
    void handle(received::SessionEnd msg);
    void handle(received::ViewerDisconnected msg);
    void handle(received::ReplacedByNewViewer msg);
    // The wizard reads the record's type and pairing code.
    void queueForWizard(SignalMsg msg);

    PairingState& state_;
    SessionControl& session_;
    RouterHooks hooks_;
    std::vector<std::jthread> wizards_;
};
