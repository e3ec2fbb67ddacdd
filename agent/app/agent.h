// The running agent: every object of its graph as a member, in the order they are made, each
// made from the ones above it.
#pragma once

#include <memory>
#include <string>

#include "encoder.h"
#include "instance.h"
#include "messages.h"
#include "router.h"
#include "rtc.h"
#include "session.h"
#include "signalling.h"
#include "tray.h"
#include "tray_menu.h"
#include "wizard.h"

// Threads: made and run on the agent's flow thread (main.h); the members say which threads
// reach them. Never destroyed: run() ends the process (ending.h), and so the members never
// have to stop threads that may be waiting for a person or the network.
class Agent {
public:
    // Takes over the single-instance port and loads the device identity; starts no thread.
    Agent(std::string logPath, SingleInstanceListener instance);
    Agent(const Agent&) = delete;
    Agent& operator=(const Agent&) = delete;

    // Starts the signalling thread, waits until pairing is resolved, then runs the tray until
    // Quit (or, without a tray, until the system ends the agent), and ends the process.
    [[noreturn]] void run();

private:
    // The body of each wizard thread.
    void runWizard(PairingState& state);

    const std::string logPath_;
    // Held, never read: a second agent cannot take the port while this one runs.
    const SingleInstanceListener instance_;
    PairingState pairing_;
    // The console the notice opens while the website cannot be reached, and the first wizard
    // then goes on in; the notice is told by the signalling thread, handed over on a wizard's.
    const std::unique_ptr<Console> firstConsole_;
    UnreachableNotice unreachable_;
    const std::unique_ptr<RtcFacility> rtc_;
    // What the encoder learned of its frames' slices, kept for the process's later sessions.
    const std::shared_ptr<SliceLayoutMemory> layouts_;
    // Its hooks reach the router below; they run only on the signalling thread, which run()
    // starts once everything here exists.
    const std::unique_ptr<SignalConn> signal_;
    SignalOutbox outbox_;
    SessionManager sessions_;
    Router router_;
    // Made once pairing is resolved.
    std::unique_ptr<TrayFacility> tray_;
    std::unique_ptr<TrayMenu> menu_;
};
