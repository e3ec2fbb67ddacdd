// The agent's one remote session: the local user's consent, the peer connection to the
// viewer's browser and the video pipeline that feeds it.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "callback_thread.h"
#include "dialogs.h"
#include "input.h"
#include "rtc.h"
#include "signalling.h"
#include "track.h"

// What the signalling router and the tray need of the session manager.
class SessionControl {
public:
    virtual ~SessionControl() = default;
    virtual void onAnswer(SignalMsg msg) = 0;
    virtual void onICECandidate(SignalMsg msg) = 0;
    virtual void end() = 0;
    virtual void onIncomingViewer() = 0;
    // The viewer the website last announced has gone (left, replaced, or its session ended):
    // ends the session, and a consent question still open for it no longer counts.
    virtual void onViewerGone() = 0;
};

// What a session needs of its video pipeline: the track to add and a way to stop it.
class VideoSource {
public:
    virtual ~VideoSource() = default;
    virtual std::shared_ptr<SampleTrack> track() const = 0;
    // `call` is called at most once, on a thread of the pipeline, with what the viewer can be
    // told, if the pipeline stops by itself (its encoder dies); it must not call back into the
    // source. Set once.
    virtual void onStopped(std::function<void(std::string)> call) { (void)call; }
    // Stops the pipeline; called once.
    virtual void close() = 0;
};

struct SessionDeps {
    std::function<void(const SignalMsg&)> send;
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

// Threads: onIncomingViewer, onAnswer, onICECandidate and end on the signalling thread; end
// also on the tray's threads; start on a consent thread (one per incoming viewer); the
// facility's handlers on its own threads; a video pipeline's stop notice on videoEvents_'s thread.
// mu_ guards pc_, enc_, input_, generation_ and
// onStateChange_, and is held for the whole of start, onAnswer, onICECandidate and end.
// threadsMu_ guards consentThreads_ only; viewer_ is atomic.
class SessionManager final : public SessionControl {
public:
    explicit SessionManager(SessionDeps deps);
    ~SessionManager() override;  // waits for open consent questions to be answered
    SessionManager(const SessionManager&) = delete;
    SessionManager& operator=(const SessionManager&) = delete;

    // Asks the local user on a thread of its own and returns at once.
    void onIncomingViewer() override;
    void onAnswer(SignalMsg msg) override;
    void onICECandidate(SignalMsg msg) override;
    void end() override;
    void onViewerGone() override;

    // Ends any current session, builds a new one and sends its offer.
    void start();

    // Told true when a session becomes active and false when it ends; called with mu_ held,
    // so it must not call back into the manager.
    void setOnStateChange(std::function<void(bool)> callback);

    // How many consent threads are kept (the open questions, and answered ones not yet joined).
    std::size_t consentThreadsKept();

private:
    void askConsent(std::uint64_t viewer);
    void teardownLocked();
    void onConnectionState(std::uint64_t generation, PeerConnectionState state);
    void onLocalCandidate(const std::optional<LocalCandidate>& candidate);
    // The session's video stopped by itself: it ends, and the viewer is told why.
    void onVideoStopped(std::uint64_t generation, const std::string& reason);

    SessionDeps deps_;
    std::mutex mu_;
    std::function<void(bool)> onStateChange_;
    std::shared_ptr<PeerConnection> pc_;
    std::unique_ptr<VideoSource> enc_;
    std::shared_ptr<RemoteInput> input_;
    // Counts stored peer connections, so a late notice from an old one is recognised.
    std::uint64_t generation_ = 0;

    // A finished jthread stays joinable until joined, so each says when it is done.
    struct ConsentThread {
        std::shared_ptr<std::atomic<bool>> finished;
        std::jthread thread;
    };
    std::mutex threadsMu_;
    std::vector<ConsentThread> consentThreads_;
    // Counts the viewers gone: a question asked before the count moved on was asked for a
    // viewer that has left, and its answer must not let the next one in.
    std::atomic<std::uint64_t> viewer_{0};
    // Where a pipeline's notice that it stopped is handled: not on the pipeline's own thread,
    // which ending the session waits for. Stopped first in the destructor.
    CallbackThread videoEvents_;
};
