// Start-up, and the agent's object graph with its main flow.
#include <thread>

#include "agent.h"
#include "app_icon.h"
#include "config.h"
#include "console.h"
#include "dialogs.h"
#include "ending.h"
#include "format.h"
#include "identity.h"
#include "inject.h"
#include "install.h"
#include "log.h"
#include "main.h"
#include "paths.h"
#include "process.h"
#include "program_search.h"
#include "wizard.h"

namespace {

std::optional<DeviceIdentity> loadIdentity() {
    Result<std::optional<DeviceIdentity>> loaded = loadDeviceIdentity();
    if (!loaded) {
        logf("could not read saved device identity, will pair again: %v", loaded.error());
        return std::nullopt;
    }
    return *loaded;
}

}  // namespace

Agent::Agent(std::string logPath, SingleInstanceListener instance)
    : logPath_(std::move(logPath)),
      instance_(std::move(instance)),
      pairing_(loadIdentity()),
      firstConsole_(newConsole()),
      unreachable_(*firstConsole_, systemClock(), config::websiteName),
      rtc_(newRtcFacility()),
      layouts_(std::make_shared<SliceLayoutMemory>()),
      signal_(newSignalConn(
          [this] {
              unreachable_.reached();
              signal_->send(deviceHello(pairing_.identity));
          },
          [this](SignalMsg msg) { router_.route(toReceived(msg)); },
          [this](const Error& why) { unreachable_.dialFailed(textf("%v", why)); })),
      outbox_([this](SignalMsg msg) { signal_->send(std::move(msg)); }),
      sessions_(SessionDeps{
          .outbox = outbox_,
          .rtc = *rtc_,
          .dialogs = systemDialogs(),
          .clock = systemClock(),
          .startVideo = [this] { return startScreenVideo(*rtc_, layouts_); },
          .newInjector = newInputInjector,
          .config = {.iceServers = iceServers(config::stunHost, config::relayHost,
                                              config::turnUsername, config::turnCredential)},
      }),
      router_(pairing_, sessions_,
              RouterHooks{.runWizard = [this](PairingState& state) { runWizard(state); },
                          .exitProcess = [] { endProcess(); }}) {}

void Agent::runWizard(PairingState& state) {
    // The first wizard goes on in the console the notice opened, if it did.
    if (unreachable_.handOver()) {
        runPairingWizard(state.wizardEvents, *firstConsole_, systemClock(), config::websiteName,
                         /*alreadyOpen=*/true);
        return;
    }
    const std::unique_ptr<Console> console = newConsole();
    runPairingWizard(state.wizardEvents, *console, systemClock(), config::websiteName);
}

void Agent::run() {
    // Detached: the signalling thread lives as long as the process, in network reads that
    // nothing interrupts (ending.h).
    std::thread([this] { signal_->run(); }).detach();
    // A person who double-clicked an agent that is not paired sees why nothing happens yet.
    if (!pairing_.identity) {
        unreachable_.start();
    }
    pairing_.pairingResolved.wait();

    tray_ = newTrayFacility();
    const Result<void> ran = tray_->run([this] {
        menu_ = onTrayReady(*tray_, sessions_, logPath_,
                            TrayMenuDeps{.dialogs = systemDialogs(),
                                         .openWithOS = openWithOS,
                                         .clearDeviceIdentity = clearDeviceIdentity,
                                         .icon = appIconIco(),
                                         .sessionWindow = newSessionWindow()});
    });
    if (!ran) {
        logf("running without a tray icon: %v", ran.error());
        waitUntilEnded();
    }
    // Quit from the tray, or the end of the wait: a wizard, a consent question or a tray box
    // may still be waiting for a person, and the signalling thread for the network.
    endProcess();
}

int agentMain() {
    std::string logPath = setupLogging(installDirFile("agent.log"));

    SingleInstanceListener singleInstanceListener;
    const Result<bool> taken = takeInstancePort(singleInstanceListener);
    if (!taken) {
        // Says nothing about another agent: ending quietly would leave the user with none.
        logInstancePortError(taken.error());
        return 1;
    }
    if (!*taken) {
        logf("Corvane Remote is already running - not starting a second instance");
        return 0;
    }
    // A port that cannot be taken back after a failed relaunch ends this process as a failure.
    bool retakeFailed = false;
    const PortHandOver handOver{
        .release = [&] { singleInstanceListener.reset(); },
        .retake =
            [&] {
                Result<bool> retaken = takeInstancePort(singleInstanceListener);
                retakeFailed = !retaken;
                return retaken;
            },
    };
    if (ensureCanonicalInstall(systemInstallFs(), handOver, shippedEncoderDigest())) {
        endProcess(retakeFailed ? 1 : 0);
    }
    if (shippedEncoderDigest().empty()) {
        logf("this build records no SHA-256 for %s: the one beside the agent is used unchecked",
             encoderFileName);
    }

    Agent agent(std::move(logPath), std::move(singleInstanceListener));
    agent.run();
}
