// The agent's one remote session: the local user's consent, the peer connection to the
// viewer's browser and the video pipeline that feeds it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "callback_thread.h"
#include "clock.h"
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
    // Ends the session at the website's word: the viewer is not told by the agent.
    virtual void end() = 0;
    // A viewer asks to connect. One consent question is open at a time: a newer viewer's
    // question replaces an open one, which closes and counts as No for a viewer that has gone.
    virtual void onIncomingViewer() = 0;
    // The viewer the website last announced has gone (left, replaced, or its session ended):
    // ends the session, and a consent question still open for it closes.
    virtual void onViewerGone() = 0;
    // Returns once the calls made before it have been handled: it may wait for a start under
    // way, never for the user. For a caller whose next step must follow an end (the process
    // ending, the tray's icon going). False when they are still being handled after `limit`:
    // a connection whose teardown hangs in the WebRTC stack must not hold up the agent's end.
    virtual bool flush(std::chrono::milliseconds limit) = 0;
};

// How long a caller whose next step ends the process (or the identity) waits for what it asked
// of the session to be done.
inline constexpr std::chrono::seconds sessionEndWait{5};

// How long a session's end waits for its connection to close before it goes on without it.
inline constexpr std::chrono::seconds connectionCloseWait{3};

// flush() for at most sessionEndWait, with a log line when the wait ran out: the agent then goes
// on, as its user asked, with the old connection left to the process's end.
void awaitSessionEnd(SessionControl& session);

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
    // Times a consent question nobody answers.
    Clock& clock;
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

// How long a consent question waits for the person at the PC before it counts as No.
inline constexpr std::chrono::seconds consentTimeout{60};

// What the viewer is told when the person at the PC ends the session.
inline constexpr std::string_view endedAtThePC = "The person at the PC ended the session";
// What the viewer is told when its input outran the PC's (see RemoteInput).
inline constexpr std::string_view inputFlooded =
    "The viewer's input came faster than this PC could take it";

// Threads: the calls of SessionControl, start, endByUser and flush from any thread but the
// session thread; each hands its work to the session thread (thread_) and returns at once
// (flush waits for it). The facility's state handlers, a video pipeline's stop notice, the
// consent question's answer and its timer post there as well; local candidates are sent from
// the facility's event thread, which touches nothing below. Everything from question_ to
// userThreads_ is the session thread's own, so it needs no lock: a start runs there from end to
// end, and what arrives meanwhile (a viewer that leaves, the answer) is handled when it has
// returned. The local user is waited for only on threads of their own (the one consent
// question, the start-failure box), never on the session thread; the question's timer sleeps
// on a thread of its own, and each connection closes on a thread of its own (closers_, the
// session thread's as well). stateMu_ guards onStateChange_ alone.
class SessionManager final : public SessionControl {
public:
    explicit SessionManager(SessionDeps deps);
    // Closes the open consent question; waits for error boxes to be answered.
    ~SessionManager() override;
    SessionManager(const SessionManager&) = delete;
    SessionManager& operator=(const SessionManager&) = delete;

    // Asks the local user on a thread of its own, once the question before it has gone.
    void onIncomingViewer() override;
    void onAnswer(Result<SessionDescription> answer) override;
    void onICECandidate(Result<CandidateInit> candidate) override;
    void end() override;
    void onViewerGone() override;
    // The person at the PC ends the session (the tray): the viewer is told so.
    void endByUser();

    // Ends any current session, builds a new one and sends its offer (what a Yes does).
    void start();

    // A start's error box may still be open when this returns.
    bool flush(std::chrono::milliseconds limit) override;
    // flush() without a bound, for a caller that would rather wait than go on (tests).
    void flush() { thread_.drain(); }

    // Told true when a session becomes active and false when it ends, on the session thread
    // with stateMu_ held: it must not install another callback. Once this returns, the
    // callback replaced is no longer called.
    void setOnStateChange(std::function<void(bool)> callback);

    // How many threads that wait for the user are kept (the open question and boxes, and
    // finished ones not yet joined).
    std::size_t userThreadsKept();

private:
    // Session thread only, from here to the end of the list.
    void startNow();
    void ask(std::uint64_t question);
    void questionReturned(std::uint64_t question, bool yes);
    void questionTimedOut(std::uint64_t question);
    // The open question no longer counts: its box closes, and nothing is told to the site.
    void dropQuestion(const char* why);
    void consentAnswered(bool yes);
    // Ends the current session and tells the viewer why; nothing when there is none.
    void endWithReason(const std::string& message);
    void teardown();
    void closeConnection(std::shared_ptr<PeerConnection> pc);
    void tellState(bool active);
    // The session's video stopped by itself: it ends, and the viewer is told why.
    void onVideoStopped(std::uint64_t generation, const std::string& reason);
    // The session's input gave up behind a flood: it ends, and the viewer is told why.
    void onInputFlooded(std::uint64_t generation);
    // Runs `wait`, which waits for the local user, on a thread of its own.
    void waitForUser(std::function<void()> wait);

    // The facility's event thread.
    void onLocalCandidate(const std::optional<LocalCandidate>& candidate);
    // The facility's state thread: logs, and hands an ending state to the session thread.
    void onConnectionState(std::uint64_t generation, PeerConnectionState state);

    SessionDeps deps_;
    std::mutex stateMu_;
    std::function<void(bool)> onStateChange_;

    // The question whose answer counts: the latest viewer's, shown or waiting for the box
    // before it to go. An answer to any other was asked for a viewer that has gone, and must
    // not let the next one in.
    std::optional<std::uint64_t> question_;
    std::uint64_t questionsAsked_ = 0;
    // The one question on screen, while its thread runs: which it is, how it is closed, and
    // the timer that closes it unanswered.
    struct Shown {
        std::uint64_t question = 0;
        std::stop_source close;
        std::jthread timer;
    };
    std::optional<Shown> shown_;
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
    // Connections being closed, each on a thread of its own (closeConnection).
    struct Closer {
        std::future<void> closed;
        std::jthread thread;
    };
    std::vector<Closer> closers_;

    // Last, so it starts once everything it touches exists; stopped first in the destructor.
    CallbackThread thread_;
};
