// Self-install: the agent always runs from its install directory. A copy started from anywhere
// else copies itself (and the encoder beside it) there and starts the installed copy.
// The agent's flow thread, during start-up.
#pragma once

#include <functional>
#include <string>

#include "error.h"
#include "install_fs.h"

// The single-instance port around the start of the installed copy, which must find it free.
struct PortHandOver {
    std::function<void()> release;
    // Takes the port back; false when another program took it meanwhile.
    std::function<bool()> retake;
};

// The installed program's path, as the install directory and the program's name make it (not
// resolved). An error of the install directory comes back unchanged.
Result<std::string> canonicalInstallPath(InstallFs& fs);

// True when the installed copy has been started and this process must end now; false when this
// process carries on: it is the installed copy, or installing or starting failed (logged).
bool ensureCanonicalInstall(InstallFs& fs, const PortHandOver& port);

// Copies `source` to `destination` unless something is at `destination` already, through a
// temporary name so that a copy failing part-way leaves nothing behind. A missing source and
// every failure are silent.
void copySiblingIfPresent(InstallFs& fs, const std::string& source, const std::string& destination);
