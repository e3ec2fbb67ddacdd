// Start-up and the main flow of the agent.
#include <cstdlib>
#include <thread>

#include "app_icon.h"
#include "config.h"
#include "console.h"
#include "dialogs.h"
#include "encoder.h"
#include "identity.h"
#include "inject.h"
#include "install.h"
#include "instance.h"
#include "log.h"
#include "main.h"
#include "paths.h"
#include "process.h"
#include "router.h"
#include "rtc.h"
#include "session.h"
#include "signalling.h"
#include "tray.h"
#include "tray_menu.h"

namespace {

// The session's video: the encoder pipeline, its track made by the WebRTC facility.
class EncoderVideo final : public VideoSource {
public:
    explicit EncoderVideo(std::unique_ptr<VideoEncoder> encoder) : encoder_(std::move(encoder)) {}
    std::shared_ptr<SampleTrack> track() const override { return encoder_->track; }
    void onStopped(std::function<void(std::string)> call) override {
        encoder_->onStopped(std::move(call));
    }
    void close() override { encoder_->close(); }

private:
    std::unique_ptr<VideoEncoder> encoder_;
};

void runWizard(PairingState& state) {
    const std::unique_ptr<Console> console = newConsole();
    runPairingWizard(state.wizardEvents, *console, systemClock(), config::websiteName);
}

}  // namespace

int agentMain() {
    const std::string logPath = setupLogging(installDirFile("agent.log"));

    SingleInstanceListener singleInstanceListener;
    if (alreadyRunning(singleInstanceListener)) {
        logf("Corvane Remote is already running - not starting a second instance");
        return 0;
    }
    const PortHandOver handOver{
        .release = [&] { singleInstanceListener.reset(); },
        .retake = [&] { return !alreadyRunning(singleInstanceListener); },
    };
    if (ensureCanonicalInstall(systemInstallFs(), handOver)) {
        return 0;
    }

    // Everything below lives until the process ends.
    static PairingState pairing;
    if (Result<std::optional<DeviceIdentity>> loaded = loadDeviceIdentity(); loaded) {
        pairing.identity = *loaded;
    } else {
        logf("could not read saved device identity, will pair again: %v", loaded.error());
    }

    static std::unique_ptr<SignalConn> signal;
    static const std::unique_ptr<RtcFacility> rtc = newRtcFacility();
    static SignalOutbox outbox([](SignalMsg msg) { signal->send(std::move(msg)); });
    static SessionManager sessions(SessionDeps{
        .outbox = outbox,
        .rtc = *rtc,
        .dialogs = systemDialogs(),
        .startVideo = []() -> Result<std::unique_ptr<VideoSource>> {
            static const auto layouts = std::make_shared<SliceLayoutMemory>();
            EncoderSeams seams;
            seams.newTrack = [](const TrackFormat& format) { return rtc->newTrack(format); };
            seams.layouts = layouts;
            Result<std::unique_ptr<VideoEncoder>> encoder = startVideoEncoder(std::move(seams));
            if (!encoder) {
                return std::unexpected(encoder.error());
            }
            return std::make_unique<EncoderVideo>(std::move(*encoder));
        },
        .newInjector = newInputInjector,
        .config = {.iceServers = iceServers(config::stunHost, config::relayHost,
                                            config::turnUsername, config::turnCredential)},
    });
    static Router router(pairing, sessions,
                         RouterHooks{.runWizard = runWizard, .exitProcess = [] { std::_Exit(0); }});
    signal = newSignalConn([] { signal->send(deviceHello(pairing.identity)); },
                           [](SignalMsg msg) { router.route(toReceived(msg)); });

    // Detached on purpose: the signalling thread lives as long as the process and spends its
    // time in network reads that nothing can interrupt, so an owner joining it could hang
    // the exit; the process ends with _Exit (or a signal), which never waits for it.
    std::thread([] { signal->run(); }).detach();
    pairing.pairingResolved.wait();

    const std::unique_ptr<TrayFacility> tray = newTrayFacility();
    std::unique_ptr<TrayMenu> menu;
    const Result<void> ran = tray->run([&] {
        menu = onTrayReady(*tray, sessions, logPath,
                           TrayMenuDeps{.dialogs = systemDialogs(),
                                        .openWithOS = openWithOS,
                                        .clearDeviceIdentity = clearDeviceIdentity,
                                        .icon = appIconIco()});
    });
    if (ran) {
        // Quit from the tray. A wizard, a consent question or a tray box may still be waiting
        // for a person, and the signalling thread for the network: nothing here waits for them,
        // and no destructor runs under them. Log lines are written through at once, so there is
        // nothing to flush.
        std::_Exit(0);
    }
    logf("running without a tray icon: %v", ran.error());
    waitUntilEnded();
    return 0;
}
