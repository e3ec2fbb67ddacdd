#include "router.h"

#include "host.h"

#include "log.h"

SignalMsg deviceHello(const std::optional<DeviceIdentity>& identity) {
    return toSignalMsg(sent::DeviceHello{.deviceName = defaultDeviceName(),
                                         .platform = platformName(),
                                         .deviceSecret = identity ? identity->deviceSecret : ""});
}

void SignalOutbox::consentAllow() {
    send_(toSignalMsg(sent::ConsentAllow{}));
}

void SignalOutbox::consentDeny() {
    send_(toSignalMsg(sent::ConsentDeny{}));
}

void SignalOutbox::offer(const SessionDescription& offer) {
    send_(toSignalMsg(sent::SdpOffer{.description = offer}));
}

void SignalOutbox::localCandidate(const CandidateInit& candidate) {
    send_(toSignalMsg(sent::IceCandidate{.candidate = candidate}));
}

void SignalOutbox::sessionEnd(std::string_view message) {
    send_(toSignalMsg(sent::SessionEnd{.message = std::string(message)}));
}

Router::Router(PairingState& state, SessionControl& session, RouterHooks hooks)
    : state_(state), session_(session), hooks_(std::move(hooks)) {}

void Router::startWizardIfNeeded() {
    if (state_.wizardStarted) {
        return;
    }
    state_.wizardStarted = true;
    // A new pairing round: what was queued for an earlier one (a claim of the old code, say)
    // would close this wizard before its code ever showed.
    state_.wizardEvents.clear();
    ++state_.wizardsRunning;
    wizards_.emplace_back([this] {
        try {
            hooks_.runWizard(state_);
        } catch (const std::exception& e) {
            logf("pairing wizard failed: %s", std::string_view(e.what()));
        }
        --state_.wizardsRunning;
        state_.wizardEvents.wakeWriters();
        state_.resolvePairing();
    });
}

void Router::queueForWizard(SignalMsg msg) {
    // While a wizard reads the queue, its messages reach it in order and none is lost. With no
    // wizard to read it, a full queue would stop the signalling thread for good: the oldest
    // message makes room instead, so a later wizard still starts from the newest state.
    state_.wizardEvents.put(std::move(msg), [this] { return state_.wizardsRunning > 0; });
}

void Router::route(received::Message msg) {
    std::visit([this](auto&& m) { handle(std::move(m)); }, std::move(msg));
}

void Router::handle(received::Unknown) {}

void Router::handle(received::DeviceRegistered msg) {
    if (!msg.deviceSecret.empty()) {
        state_.identity = DeviceIdentity{"", msg.deviceSecret};
        if (Result<void> saved = hooks_.saveIdentity(*state_.identity); !saved) {
            logf("could not save device identity: %v", saved.error());
        }
    }
    startWizardIfNeeded();
    queueForWizard({.type = "device-registered", .pairingCode = std::move(msg.pairingCode)});
}

void Router::handle(received::DeviceReady msg) {
    if (msg.paired) {
        state_.resolvePairing();
        return;
    }
    startWizardIfNeeded();
    queueForWizard({.type = "device-ready", .pairingCode = std::move(msg.pairingCode)});
}

void Router::handle(received::DeviceClaimed) {
    queueForWizard({.type = "device-claimed"});
    state_.resolvePairing();
}

void Router::handle(received::DeviceUnpaired) {
    logf("this device was unpaired from its account - clearing local identity and re-pairing");
    (void)hooks_.clearIdentity();
    state_.identity.reset();
    state_.wizardStarted = false;
    startWizardIfNeeded();
}

void Router::handle(received::DeviceShutdown) {
    logf("shutdown requested from the website - quitting");
    session_.end();
    // The session is over before the process is, unless its teardown hangs.
    awaitSessionEnd(session_);
    hooks_.exitProcess();
}

void Router::handle(received::DeviceDisconnected) {
    session_.end();
}

void Router::handle(received::WebsiteError msg) {
    logf("signaling error: %s", msg.message);  // cut and escaped, as every logged value
}

void Router::handle(received::IncomingViewer) {
    session_.onIncomingViewer();
}

void Router::handle(received::SdpAnswer msg) {
    session_.onAnswer(std::move(msg.description));
}

void Router::handle(received::IceCandidate msg) {
    session_.onICECandidate(std::move(msg.candidate));
}

void Router::handle(received::SessionEnd) {
    session_.onViewerGone();
}

void Router::handle(received::ViewerDisconnected) {
    session_.onViewerGone();
}

void Router::handle(received::ReplacedByNewViewer) {
    session_.onViewerGone();
}
