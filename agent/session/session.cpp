#include "session.h"

#include <string>
#include <utility>

#include "dialogs.h"
#include "format.h"
#include "log.h"
#include "memory.h"
#include "sdp.h"

namespace {

constexpr const char* consentTitle = "Corvane Remote - Allow this connection?";
constexpr std::string_view consentQuestion =
    "Allow remote control of this PC?\n\n"
    "A browser signed into your Corvane account wants to view and control this PC's screen "
    "right now.\n\n"
    "Click Yes only if you just started this connection yourself, from a device you trust.";

// The system's own prompts look alike on some systems only: the note comes from the platform.
const std::string& consentText() {
    static const std::string text = notASystemPrompt.empty() ? std::string(consentQuestion)
                                                             : std::string(consentQuestion) + " " +
                                                                   std::string(notASystemPrompt);
    return text;
}

constexpr const char* noH264Decoder =
    "Your browser cannot show this PC's video: it has no H.264 decoder for WebRTC";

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
    thread_.stop();
    // The session thread has stopped: what it owned is this thread's now. The open question
    // closes, so joining its thread waits for nobody; an error box may still wait for its
    // click, and posts to the stopped thread, where it is dropped.
    if (shown_) {
        shown_->close.request_stop();
        shown_.reset();
    }
    userThreads_.clear();
    teardown();
    closers_.clear();
}

void SessionManager::onIncomingViewer() {
    thread_.post([this] {
        // A Yes to a box that stays up would let in whoever came last: the person at the PC
        // answers one question, about the newest viewer.
        if (question_) {
            dropQuestion("consent question replaced by a newer viewer's - it counts as No");
        }
        question_ = ++questionsAsked_;
        // With a box still going, the new one waits for it: one consent thread at a time,
        // however many viewers the website announces.
        if (!shown_) {
            ask(*question_);
        }
    });
}

void SessionManager::ask(std::uint64_t question) {
    std::stop_source close;
    waitForUser([this, question, stop = close.get_token()] {
        const bool yes = deps_.dialogs.askYesNo(consentTitle, consentText(), stop);
        thread_.post([this, question, yes] { questionReturned(question, yes); });
    });
    std::jthread timer([this, question](std::stop_token stop) {
        if (deps_.clock.sleepUnlessStopped(consentTimeout, stop)) {
            thread_.post([this, question] { questionTimedOut(question); });
        }
    });
    shown_.emplace(
        Shown{.question = question, .close = std::move(close), .timer = std::move(timer)});
}

void SessionManager::questionReturned(std::uint64_t question, bool yes) {
    shown_.reset();  // its timer stops
    if (question_ == question) {
        question_.reset();
        consentAnswered(yes);
    } else if (yes) {
        // Clicked as the question was dropped: it would reach the viewer that came after.
        logf("consent answered for a viewer that has gone - ignored (Yes)");
    }
    if (question_) {
        ask(*question_);  // the newer viewer's, which waited for this box to go
    }
}

void SessionManager::questionTimedOut(std::uint64_t question) {
    if (question_ != question) {
        return;  // answered or dropped meanwhile
    }
    logf("consent question unanswered for %d s - it counts as No",
         static_cast<int>(consentTimeout.count()));
    question_.reset();
    shown_->close.request_stop();
    deps_.outbox.consentDeny();
}

void SessionManager::dropQuestion(const char* why) {
    logf("%s", std::string_view(why));
    question_.reset();
    if (shown_) {
        shown_->close.request_stop();
    }
}

void SessionManager::waitForUser(std::function<void()> wait) {
    // Joins the finished ones: each would otherwise hold its stack until the agent ends.
    std::erase_if(userThreads_, [](const UserThread& t) { return t.finished->load(); });
    auto finished = std::make_shared<std::atomic<bool>>(false);
    userThreads_.push_back({finished, std::jthread([finished, wait = std::move(wait)] {
                                // Any failure here must not escape the thread.
                                try {
                                    wait();
                                } catch (const std::exception& e) {
                                    logf("waiting for the user failed: %s",
                                         std::string_view(e.what()));
                                }
                                finished->store(true);
                            })});
}

std::size_t SessionManager::userThreadsKept() {
    std::size_t kept = 0;
    thread_.post([this, &kept] { kept = userThreads_.size(); });
    thread_.drain();
    return kept;
}

void awaitSessionEnd(SessionControl& session) {
    if (!session.flush(sessionEndWait)) {
        logf("the session has not ended after %d s - going on without waiting for it",
             static_cast<int>(sessionEndWait.count()));
    }
}

bool SessionManager::flush(std::chrono::milliseconds limit) {
    return thread_.drainFor(limit);
}

void SessionManager::onViewerGone() {
    thread_.post([this] {
        if (question_) {
            dropQuestion("consent question closed: its viewer has gone");
        }
        teardown();
    });
}

void SessionManager::consentAnswered(bool yes) {
    if (!yes) {
        logf("incoming session denied");
        deps_.outbox.consentDeny();
        return;
    }
    logf("incoming session allowed - starting");
    deps_.outbox.consentAllow();
    startNow();
}

void SessionManager::start() {
    thread_.post([this] { startNow(); });
}

void SessionManager::startNow() {
    // Any failure here must not end the session thread.
    try {
        teardown();
        const std::uint64_t generation = generation_ + 1;

        Result<std::unique_ptr<VideoSource>> enc = deps_.startVideo();
        if (!enc) {
            logf("could not start video capture: %v", enc.error());
            deps_.outbox.sessionEnd(
                textf("The PC could not start video: %s", std::string_view(enc.error().message())));
            // The box waits for the user on a thread of its own: meanwhile the session goes
            // on handling what comes in, the next viewer included.
            waitForUser([this, text = textf("Corvane Remote couldn't start this session: %s",
                                            std::string_view(enc.error().message()))] {
                deps_.dialogs.showError("Corvane Remote", text);
            });
            return;
        }

        Result<std::shared_ptr<PeerConnection>> created = deps_.rtc.newPeerConnection(deps_.config);
        if (!created) {
            logf("could not create peer connection: %v", created.error());
            (*enc)->close();
            deps_.outbox.sessionEnd(textf("The PC could not start the session: %s",
                                          std::string_view(created.error().message())));
            return;
        }
        (*enc)->onStopped([this, generation](std::string reason) {
            thread_.post([this, generation, reason = std::move(reason)] {
                onVideoStopped(generation, reason);
            });
        });
        std::shared_ptr<PeerConnection> pc = *created;
        const auto abandon = [&](const char* what, const Error& error) {
            logf("%s: %v", std::string_view(what), error);
            (void)pc->close();
            (*enc)->close();
            deps_.outbox.sessionEnd(textf("The PC could not start the session: %s: %s",
                                          std::string_view(what),
                                          std::string_view(error.message())));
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
            // Told on the channel's thread, which must not wait for the session thread.
            input = std::make_shared<RemoteInput>(std::move(*injector), [this, generation] {
                thread_.post([this, generation] { onInputFlooded(generation); });
            });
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
        pc->onConnectionStateChange([this, generation](PeerConnectionState state) {
            onConnectionState(generation, state);
        });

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

        pc_ = std::move(pc);
        enc_ = std::move(*enc);
        input_ = std::move(input);
        generation_ = generation;
        deps_.outbox.offer(*local);
        tellState(true);
    } catch (const std::exception& e) {
        logf("session start failed unexpectedly: %s", std::string_view(e.what()));
    }
}

void SessionManager::onLocalCandidate(const std::optional<LocalCandidate>& candidate) {
    if (!candidate) {
        return;  // gathering is complete
    }
    logf("gathered local ICE candidate: type=%s", std::string_view(candidate->typeName));
    // Every candidate belongs to the video section, whatever the facility said.
    deps_.outbox.localCandidate(CandidateInit{.candidate = candidate->init.candidate,
                                              .sdpMid = "0",
                                              .sdpMLineIndex = 0,
                                              .usernameFragment = std::nullopt});
}

void SessionManager::onConnectionState(std::uint64_t generation, PeerConnectionState state) {
    logf("peer connection state: %s", peerConnectionStateName(state));
    if (state != PeerConnectionState::disconnected && state != PeerConnectionState::failed &&
        state != PeerConnectionState::closed) {
        return;
    }
    thread_.post([this, generation] {
        // A late notice from a peer connection already closed or replaced changes nothing.
        if (pc_ && generation_ == generation) {
            teardown();
        }
    });
}

void SessionManager::onVideoStopped(std::uint64_t generation, const std::string& reason) {
    if (!pc_ || generation_ != generation) {
        return;  // that session has ended already
    }
    logf("ending the session: %s", std::string_view(reason));
    endWithReason(reason);
}

void SessionManager::onInputFlooded(std::uint64_t generation) {
    if (!pc_ || generation_ != generation) {
        return;  // that session has ended already
    }
    logf("ending the session: %s", inputFlooded);
    endWithReason(std::string(inputFlooded));
}

void SessionManager::endWithReason(const std::string& message) {
    if (!pc_) {
        return;
    }
    deps_.outbox.sessionEnd(message);
    teardown();
}

void SessionManager::onAnswer(Result<SessionDescription> answer) {
    thread_.post([this, answer = std::move(answer)] {
        if (!pc_) {
            return;
        }
        // A session whose answer cannot be applied never shows a picture: it ends at once,
        // and the viewer hears why instead of waiting for its connection to time out.
        if (!answer) {
            logf("could not decode answer: %v", answer.error());
            return endWithReason(textf("The PC could not use your browser's answer: %s",
                                       std::string_view(answer.error().message())));
        }
        if (rejectsVideo(answer->sdp)) {
            // webrtcbin would refuse it and leave the encoder running for nobody.
            logf(
                "the viewer's answer rejects the video (port 0): its browser has no H.264 "
                "decoder for WebRTC - ending the session");
            return endWithReason(noH264Decoder);
        }
        if (Result<void> set = pc_->setRemoteDescription(*answer); !set) {
            logf("could not set remote description: %v", set.error());
            return endWithReason(textf("The PC could not use your browser's answer: %s",
                                       std::string_view(set.error().message())));
        }
    });
}

void SessionManager::onICECandidate(Result<CandidateInit> candidate) {
    thread_.post([this, candidate = std::move(candidate)] {
        if (!pc_) {
            return;
        }
        if (!candidate) {
            logf("could not decode ICE candidate: %v", candidate.error());
            return;
        }
        if (Result<void> added = pc_->addRemoteCandidate(*candidate); !added) {
            logf("could not add ICE candidate: %v", added.error());
        }
    });
}

void SessionManager::end() {
    thread_.post([this] { teardown(); });
}

void SessionManager::endByUser() {
    thread_.post([this] {
        if (pc_) {
            logf("the person at the PC ended the session");
        }
        endWithReason(std::string(endedAtThePC));
    });
}

void SessionManager::setOnStateChange(std::function<void(bool)> callback) {
    std::lock_guard lock(stateMu_);
    onStateChange_ = std::move(callback);
}

void SessionManager::tellState(bool active) {
    std::lock_guard lock(stateMu_);
    if (onStateChange_) {
        onStateChange_(active);
    }
}

// A connection's close can hang inside the WebRTC stack (seen under Wine after an SCTP write
// error: the pipeline's change to NULL never returned), and a session thread stuck in it would
// never ask about another viewer, nor let the agent quit. So the close runs on a thread of its
// own; the session waits for it as long as a close normally takes, and otherwise goes on and
// leaves that connection to its thread.
void SessionManager::closeConnection(std::shared_ptr<PeerConnection> pc) {
    std::erase_if(closers_, [](const Closer& c) {
        return c.closed.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    });
    std::promise<void> closing;
    std::future<void> closed = closing.get_future();
    closers_.push_back({std::move(closed),
                        std::jthread([pc = std::move(pc), closing = std::move(closing)]() mutable {
                            // Any failure here must not escape the thread.
                            try {
                                (void)pc->close();  // its errors change nothing
                                pc.reset();
                            } catch (...) {
                            }
                            closing.set_value();
                        })});
    if (closers_.back().closed.wait_for(connectionCloseWait) != std::future_status::ready) {
        logf("the connection has not closed after %d s - going on without waiting for it",
             static_cast<int>(connectionCloseWait.count()));
    }
}

void SessionManager::teardown() {
    const bool hadSession = pc_ != nullptr;
    if (pc_) {
        closeConnection(std::exchange(pc_, nullptr));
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
    if (hadSession) {
        tellState(false);
        releaseFreedMemory();
    }
}
