#include "session.h"

#include "format.h"
#include "log.h"

namespace {

constexpr const char* consentTitle = "Corvane Remote - Allow this connection?";
constexpr const char* consentText =
    "Allow remote control of this PC?\n\n"
    "A browser signed into your Corvane account wants to view and control this PC's screen "
    "right now.\n\n"
    "Click Yes only if you just started this connection yourself, from a device you trust. "
    "This is not a Windows permission request - it's Corvane Remote's own one-time approval "
    "for this session.";

SignalMsg message(const char* type) {
    return SignalMsg{.type = type};
}

}  // namespace

std::vector<IceServer> iceServers(std::string_view stunHost, std::string_view relayHost,
                                  std::string_view turnUsername, std::string_view turnCredential) {
    const std::string relay(relayHost);
    const std::string user(turnUsername);
    const std::string credential(turnCredential);
    return {
        {"stun:" + std::string(stunHost) + ":19302", "", std::nullopt},
        {"stun:" + relay + ":80", "", std::nullopt},
        {"turn:" + relay + ":80", user, credential},
        {"turn:" + relay + ":443", user, credential},
        {"turn:" + relay + ":443?transport=tcp", user, credential},
    };
}

SessionManager::SessionManager(SessionDeps deps) : deps_(std::move(deps)) {}

SessionManager::~SessionManager() {
    videoEvents_.stop();
    std::vector<ConsentThread> threads;
    {
        std::lock_guard lock(threadsMu_);
        threads.swap(consentThreads_);
    }
    // jthreads join here, outside the lock: a consent thread may still be registering.
    threads.clear();
    std::lock_guard lock(mu_);
    teardownLocked();
}

void SessionManager::onIncomingViewer() {
    std::lock_guard lock(threadsMu_);
    // Joins the answered ones: each would otherwise hold its stack until the agent ends.
    std::erase_if(consentThreads_, [](const ConsentThread& t) { return t.finished->load(); });
    auto finished = std::make_shared<std::atomic<bool>>(false);
    const std::uint64_t viewer = viewer_;
    consentThreads_.push_back({finished, std::jthread([this, finished, viewer] {
                                   askConsent(viewer);
                                   finished->store(true);
                               })});
}

std::size_t SessionManager::consentThreadsKept() {
    std::lock_guard lock(threadsMu_);
    return consentThreads_.size();
}

void SessionManager::onViewerGone() {
    ++viewer_;
    end();
}

void SessionManager::askConsent(std::uint64_t viewer) {
    // Any failure here must not escape the thread.
    try {
        const bool yes = deps_.dialogs.askYesNo(consentTitle, consentText);
        if (viewer != viewer_) {
            // Either answer would reach the viewer that came after: say nothing to the site.
            logf("consent answered for a viewer that has gone - ignored (%s)",
                 std::string_view(yes ? "Yes" : "No"));
            return;
        }
        if (!yes) {
            logf("incoming session denied");
            deps_.send(message("consent-deny"));
            return;
        }
        logf("incoming session allowed - starting");
        deps_.send(message("consent-allow"));
        start();
    } catch (const std::exception& e) {
        logf("session start failed unexpectedly: %s", std::string_view(e.what()));
    }
}

void SessionManager::start() {
    std::lock_guard lock(mu_);
    teardownLocked();
    const std::uint64_t generation = generation_ + 1;

    Result<std::unique_ptr<VideoSource>> enc = deps_.startVideo();
    if (!enc) {
        logf("could not start video capture: %v", enc.error());
        deps_.send(message("session-end"));
        deps_.dialogs.showError("Corvane Remote",
                                textf("Corvane Remote couldn't start this session: %s",
                                      std::string_view(enc.error().message())));
        return;
    }

    Result<std::shared_ptr<PeerConnection>> created = deps_.rtc.newPeerConnection(deps_.config);
    if (!created) {
        logf("could not create peer connection: %v", created.error());
        (*enc)->close();
        deps_.send(message("session-end"));
        return;
    }
    (*enc)->onStopped([this, generation](std::string reason) {
        videoEvents_.post(
            [this, generation, reason = std::move(reason)] { onVideoStopped(generation, reason); });
    });
    std::shared_ptr<PeerConnection> pc = *created;
    const auto abandon = [&](const char* what, const Error& error) {
        logf("%s: %v", std::string_view(what), error);
        (void)pc->close();
        (*enc)->close();
    };

    if (Result<void> added = pc->addTrack((*enc)->track()); !added) {
        return abandon("could not add video track", added.error());
    }
    Result<std::shared_ptr<DataChannel>> channel = pc->createDataChannel("input");
    if (!channel) {
        return abandon("could not create input data channel", channel.error());
    }
    std::shared_ptr<RemoteInput> input;
    if (Result<std::unique_ptr<InputInjector>> injector = deps_.newInjector(); injector) {
        input = std::make_shared<RemoteInput>(std::move(*injector));
    } else {
        logf("remote input is not available: %v", injector.error());
    }
    (*channel)->onOpen([] { logf("input channel open"); });
    (*channel)->onMessage([input](const std::string& bytes) {
        if (input) {
            input->handleInputMessage(bytes);
        }
    });

    pc->onLocalCandidate([this](std::optional<LocalCandidate> c) { onLocalCandidate(c); });
    pc->onIceConnectionStateChange([](IceConnectionState state) {
        logf("ICE connection state: %s", iceConnectionStateName(state));
    });
    pc->onConnectionStateChange(
        [this, generation](PeerConnectionState state) { onConnectionState(generation, state); });

    Result<SessionDescription> offer = pc->createOffer();
    if (!offer) {
        return abandon("could not create offer", offer.error());
    }
    if (Result<void> set = pc->setLocalDescription(*offer); !set) {
        return abandon("could not set local description", set.error());
    }
    Result<SessionDescription> local = pc->localDescription();
    if (!local) {
        return abandon("could not encode offer", local.error());
    }
    const std::string sdpJSON = encodeSessionDescription(*local);

    pc_ = std::move(pc);
    enc_ = std::move(*enc);
    input_ = std::move(input);
    generation_ = generation;
    deps_.send(SignalMsg{.type = "sdp-offer", .sdp = sdpJSON});
    if (onStateChange_) {
        onStateChange_(true);
    }
}

void SessionManager::onLocalCandidate(const std::optional<LocalCandidate>& candidate) {
    if (!candidate) {
        return;  // gathering is complete
    }
    logf("gathered local ICE candidate: type=%s", std::string_view(candidate->typeName));
    // Every candidate belongs to the video section, whatever the facility said.
    const CandidateInit init{.candidate = candidate->init.candidate,
                             .sdpMid = "0",
                             .sdpMLineIndex = 0,
                             .usernameFragment = std::nullopt};
    deps_.send(SignalMsg{.type = "ice-candidate", .candidate = encodeCandidateInit(init)});
}

void SessionManager::onConnectionState(std::uint64_t generation, PeerConnectionState state) {
    logf("peer connection state: %s", peerConnectionStateName(state));
    if (state != PeerConnectionState::disconnected && state != PeerConnectionState::failed &&
        state != PeerConnectionState::closed) {
        return;
    }
    std::lock_guard lock(mu_);
    // A late notice from a peer connection already closed or replaced changes nothing.
    if (pc_ && generation_ == generation) {
        teardownLocked();
    }
}

void SessionManager::onVideoStopped(std::uint64_t generation, const std::string& reason) {
    std::lock_guard lock(mu_);
    if (!pc_ || generation_ != generation) {
        return;  // that session has ended already
    }
    logf("ending the session: %s", std::string_view(reason));
    deps_.send(SignalMsg{.type = "session-end", .message = reason});
    teardownLocked();
}

void SessionManager::onAnswer(SignalMsg msg) {
    std::lock_guard lock(mu_);
    if (!pc_) {
        return;
    }
    Result<SessionDescription> desc = decodeSessionDescription(msg.sdp);
    if (!desc) {
        logf("could not decode answer: %v", desc.error());
        return;
    }
    if (Result<void> set = pc_->setRemoteDescription(*desc); !set) {
        logf("could not set remote description: %v", set.error());
    }
}

void SessionManager::onICECandidate(SignalMsg msg) {
    std::lock_guard lock(mu_);
    if (!pc_) {
        return;
    }
    Result<CandidateInit> candidate = decodeCandidateInit(msg.candidate);
    if (!candidate) {
        logf("could not decode ICE candidate: %v", candidate.error());
        return;
    }
    if (Result<void> added = pc_->addRemoteCandidate(*candidate); !added) {
        logf("could not add ICE candidate: %v", added.error());
    }
}

void SessionManager::end() {
    std::lock_guard lock(mu_);
    teardownLocked();
}

void SessionManager::setOnStateChange(std::function<void(bool)> callback) {
    std::lock_guard lock(mu_);
    onStateChange_ = std::move(callback);
}

void SessionManager::teardownLocked() {
    const bool hadSession = pc_ != nullptr;
    if (pc_) {
        (void)pc_->close();  // its errors change nothing
        pc_.reset();
    }
    if (enc_) {
        enc_->close();
        enc_.reset();
    }
    if (input_) {
        // Whatever the viewer still holds down is let go with the session.
        input_->close();
        input_.reset();
    }
    if (hadSession && onStateChange_) {
        onStateChange_(false);
    }
}
