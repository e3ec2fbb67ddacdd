// Start-up and the main flow of the agent.
#include "main.h"
#include "instance.h"
#include "log.h"

int agentMain() {
    const std::string logPath = setupLogging();

    SingleInstanceListener singleInstanceListener;
    if (alreadyRunning(singleInstanceListener)) {
        logf("Corvane Remote is already running - not starting a second instance");
        return 0;
    }

    waitUntilEnded();
    return 0;
}
