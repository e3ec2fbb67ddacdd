#include "router.h"

#include "host.h"

#include "log.h"

SignalMsg deviceHello(const std::optional<DeviceIdentity>& identity) {
    SignalMsg hello{
        .type = "device-hello", .deviceName = defaultDeviceName(), .platform = platformName()};
    if (identity) {
        hello.deviceSecret = identity->deviceSecret;
    }
    return hello;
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

void Router::route(SignalMsg msg) {
    if (msg.type == "device-registered" && !msg.deviceSecret.empty()) {
        state_.identity = DeviceIdentity{"", msg.deviceSecret};
        if (Result<void> saved = hooks_.saveIdentity(*state_.identity); !saved) {
            logf("could not save device identity: %v", saved.error());
        }
    }

    if (msg.type == "device-ready") {
        if (msg.paired) {
            state_.resolvePairing();
        } else {
            startWizardIfNeeded();
            queueForWizard(std::move(msg));
        }
    } else if (msg.type == "device-claimed") {
        queueForWizard(std::move(msg));
        state_.resolvePairing();
    } else if (msg.type == "device-registered") {
        startWizardIfNeeded();
        queueForWizard(std::move(msg));
    } else if (msg.type == "error") {
        logf("signaling error: %s", escapeControls(msg.message));
    } else if (msg.type == "sdp-answer") {
        session_.onAnswer(std::move(msg));
    } else if (msg.type == "ice-candidate") {
        session_.onICECandidate(std::move(msg));
    } else if (msg.type == "session-end" || msg.type == "viewer-disconnected" ||
               msg.type == "replaced-by-new-viewer") {
        session_.onViewerGone();
    } else if (msg.type == "device-disconnected") {
        session_.end();
    } else if (msg.type == "incoming-viewer") {
        session_.onIncomingViewer();
    } else if (msg.type == "device-shutdown") {
        logf("shutdown requested from the website - quitting");
        session_.end();
        hooks_.exitProcess();
    } else if (msg.type == "device-unpaired") {
        logf("this device was unpaired from its account - clearing local identity and re-pairing");
        (void)hooks_.clearIdentity();
        state_.identity.reset();
        state_.wizardStarted = false;
        startWizardIfNeeded();
    }
}
