#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "ending.h"
#include "main.h"
#include "ui_linux.h"

namespace {

sigset_t endingSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

}  // namespace

void waitUntilEnded() {
    for (;;) {
        pause();
    }
}

int main() {
    // Before any thread starts. glibc gives a thread that finds the arenas busy an arena of its
    // own, up to 8 per core, and an arena keeps the memory freed into it. Every session starts
    // new streaming and ICE threads, so over the first sessions the agent gathers a few dozen
    // arenas, each holding some MB of a torn-down session's buffers: about 70 MB more, idle,
    // than a fresh start. Two arenas keep that flat; the agent allocates too little for the
    // contention to show.
    mallopt(M_ARENA_MAX, 2);
    // A closed standard output must not end the agent: logging ignores write failures.
    signal(SIGPIPE, SIG_IGN);
    // Blocked before any thread starts, so every thread inherits the mask and the ending signals
    // reach only sigwait; the agent then ends through its normal path with status 0.
    const sigset_t set = endingSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // Whatever the agent is doing (waiting for pairing, or later its UI loop), an ending
    // signal ends it at once with status 0. Detached on purpose: it waits for the signal
    // for the whole life of the process, and it is what ends the process.
    std::thread([set] {
        int received = 0;
        sigwait(&set, &received);
        endProcess();
    }).detach();
    // With a display, the main thread belongs to the window loop and the agent's flow runs
    // beside it; without one, the flow keeps the main thread.
    if (uiStart()) {
        return uiRun(agentMain);
    }
    return agentMain();
}
