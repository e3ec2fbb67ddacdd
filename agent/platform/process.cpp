#include "process.h"

#include "log.h"

void openWithOS(std::string_view target) {
    if (Result<void> started = startDetached(openWithOSCommand(target)); !started) {
        logf("could not open %q: %v", target, started.error());
    }
}
