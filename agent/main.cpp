// Start-up and the main flow of the agent.
#include <cstdlib>
#include <thread>

#include "config.h"
#include "console.h"
#include "device.h"
#include "instance.h"
#include "log.h"
#include "main.h"
#include "router.h"
#include "signaling.h"

namespace {

// Until remote sessions exist, their messages have nowhere to go.
class NoSessions final : public SessionControl {
public:
    void onAnswer(SignalMsg) override {}
    void onICECandidate(SignalMsg) override {}
    void end() override {}
    void onIncomingViewer() override {}
};

void runWizard(PairingState& state) {
    const std::unique_ptr<Console> console = newConsole();
    runPairingWizard(state.wizardEvents, *console, systemClock(), config::websiteName);
}

}  // namespace

int agentMain() {
    const std::string logPath = setupLogging();

    SingleInstanceListener singleInstanceListener;
    if (alreadyRunning(singleInstanceListener)) {
        logf("Corvane Remote is already running - not starting a second instance");
        return 0;
    }

    // Everything below lives until the process ends.
    static PairingState pairing;
    if (Result<std::optional<DeviceIdentity>> loaded = loadDeviceIdentity(); loaded) {
        pairing.identity = *loaded;
    } else {
        logf("could not read saved device identity, will pair again: %v", loaded.error());
    }

    static NoSessions sessions;
    static std::unique_ptr<SignalConn> signal;
    static Router router(pairing, sessions,
                         RouterHooks{.runWizard = runWizard, .exitProcess = [] { std::_Exit(0); }});
    signal = newSignalConn([] { signal->send(deviceHello(pairing.identity)); },
                           [](SignalMsg msg) { router.route(std::move(msg)); });

    std::thread([] { signal->run(); }).detach();
    pairing.pairingResolved.wait();

    waitUntilEnded();
    return 0;
}
