// The agent's one remote session: the local user's consent, the peer connection to the
// viewer's browser and the video pipeline that feeds it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "callback_thread.h"
#include "description.h"
#include "dialogs.h"
#include "error.h"
#include "input.h"
#include "rtc.h"
#include "track.h"

// What the signalling router and the tray need of the session manager. Every call but flush
// returns at once: the signalling thread that makes most of them must never wait.
class SessionControl {
public:
    virtual ~SessionControl() = default;
    // The viewer's answer as the router decoded it, or why it could not be decoded.
    virtual void onAnswer(Result<SessionDescription> answer) = 0;
    // One of the viewer's ICE candidates as decoded, or why it could not be.
    virtual void onICECandidate(Result<CandidateInit> candidate) = 0;
    virtual void end() = 0;
    virtual void onIncomingViewer() = 0;
    // The viewer the website last announced has gone (left, replaced, or its session ended):
    // ends the session, and a consent question still open for it no longer counts.
    virtual void onViewerGone() = 0;
    // Returns once the calls made before it have been handled: it may wait for a start under
    // way, never for the user. For a caller whose next step must follow an end (the process
    // ending, the tray's icon going).
    virtual void flush() = 0;
};

// What a session says to the website. Its failures are the sender's to log: the session goes
// on as if every message was sent.
// Threads: any (the session thread, and the facility's event thread for local candidates).
class SessionOutbox {
public:
    virtual ~SessionOutbox() = default;
    virtual void consentAllow() = 0;
    virtual void consentDeny() = 0;
    virtual void offer(const SessionDescription& offer) = 0;
    virtual void localCandidate(const CandidateInit& candidate) = 0;
    // The agent ends the session; `message`, when not empty, tells the viewer why.
    virtual void sessionEnd(std::string_view message) = 0;
};

struct SessionDeps {
    SessionOutbox& outbox;
    RtcFacility& rtc;
    Dialogs& dialogs;
    // Starts the screen's video pipeline, its track made by `rtc`.
    std::function<Result<std::unique_ptr<VideoSource>>()> startVideo;
    // The injector for one session's input.
    std::function<Result<std::unique_ptr<InputInjector>>()> newInjector;
    RtcConfiguration config;
};

// The ICE servers every peer connection gets: two STUN entries and three TURN entries on the
// compiled-in hosts.
std::vector<IceServer> iceServers(std::string_view stunHost, std::string_view relayHost,
                                  std::string_view turnUsername, std::string_view turnCredential);

// Threads: the calls of SessionControl, start and flush from any thread but the session
// thread; each hands its work to the session thread (thread_) and returns at once (flush waits
// for it). The facility's state handlers and a video pipeline's stop notice post there as well;
// local candidates are sent from the facility's event thread, which touches nothing below.
// Everything from viewer_ to userThreads_ is the session thread's own, so it needs no lock: a
// start runs there from end to end, and what arrives meanwhile (a viewer that leaves, the
// answer) is handled when it has returned. The local user is waited for only on threads of
// their own (the consent questions, the start-failure box), never on the session thread.
// stateMu_ guards onStateChange_ alone.
class SessionManager final : public SessionControl {
public:
    explicit SessionManager(SessionDeps deps);
    // Waits for the open consent questions and error boxes to be answered.
    ~SessionManager() override;
    SessionManager(const SessionManager&) = delete;
    SessionManager& operator=(const SessionManager&) = delete;

    // Asks the local user on a thread of its own.
    void onIncomingViewer() override;
    void onAnswer(Result<SessionDescription> answer) override;
    void onICECandidate(Result<CandidateInit> candidate) override;
    void end() override;
    void onViewerGone() override;

    // Ends any current session, builds a new one and sends its offer (what a Yes does).
    void start();

    // A start's error box may still be open when this returns.
    void flush() override;

    // Told true when a session becomes active and false when it ends, on the session thread
    // with stateMu_ held: it must not install another callback. Once this returns, the
    // callback replaced is no longer called.
    void setOnStateChange(std::function<void(bool)> callback);

    // How many threads that wait for the user are kept (the open questions and boxes, and
    // finished ones not yet joined).
    std::size_t userThreadsKept();

private:
    // Session thread only, from here to the end of the list.
    void startNow();
    void consentAnswered(std::uint64_t viewer, bool yes);
    void teardown();
    void tellState(bool active);
    // The session's video stopped by itself: it ends, and the viewer is told why.
    void onVideoStopped(std::uint64_t generation, const std::string& reason);
    // Runs `wait`, which waits for the local user, on a thread of its own.
    void waitForUser(std::function<void()> wait);

    // The facility's event thread.
    void onLocalCandidate(const std::optional<LocalCandidate>& candidate);
    // The facility's state thread: logs, and hands an ending state to the session thread.
    void onConnectionState(std::uint64_t generation, PeerConnectionState state);

    SessionDeps deps_;
    std::mutex stateMu_;
    std::function<void(bool)> onStateChange_;

    // Counts the viewers gone: a question asked before the count moved on was asked for a
    // viewer that has left, and its answer must not let the next one in.
    std::uint64_t viewer_ = 0;
    std::shared_ptr<PeerConnection> pc_;
    std::unique_ptr<VideoSource> enc_;
    std::shared_ptr<RemoteInput> input_;
    // Counts stored peer connections, so a late notice from an old one is recognised.
    std::uint64_t generation_ = 0;
    // A finished jthread stays joinable until joined, so each says when it is done.
    struct UserThread {
        std::shared_ptr<std::atomic<bool>> finished;
        std::jthread thread;
    };
    std::vector<UserThread> userThreads_;

    // Last, so it starts once everything it touches exists; stopped first in the destructor.
    CallbackThread thread_;
};
