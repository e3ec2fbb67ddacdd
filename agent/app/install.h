// Self-install: the agent always runs from its install directory. A copy started from anywhere
// else copies itself (and the encoder beside it) there and starts the installed copy.
// The agent's flow thread, during start-up.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "error.h"
#include "install_fs.h"

// The single-instance port around the start of the installed copy, which must find it free.
struct PortHandOver {
    std::function<void()> release;
    // Takes the port back: false when another program took it meanwhile, an error when it
    // could not be taken for another reason.
    std::function<Result<bool>()> retake;
};

// "could not take the single-instance port 127.0.0.1:47822: <why>"
void logInstancePortError(const Error& why);

// The installed program's path, as the install directory and the program's name make it (not
// resolved). An error of the install directory comes back unchanged.
Result<std::string> canonicalInstallPath(InstallFs& fs);

// True when the installed copy has been started and this process must end now; false when this
// process carries on: it is the installed copy, or installing or starting failed (logged).
// `encoderDigest` is the SHA-256 the build recorded for the encoder it ships (empty: none).
bool ensureCanonicalInstall(InstallFs& fs, const PortHandOver& port,
                            std::string_view encoderDigest = {});

// Copies the encoder at `source` to `destination`, through a temporary name so that a copy
// failing part-way leaves nothing behind. Without `expectedDigest`, only when nothing is at
// `destination` yet. With it, only an encoder whose content has that digest is copied (a
// mismatch is logged), and it replaces one at `destination` that has another. A missing
// source and every other failure are silent.
void copySiblingIfPresent(InstallFs& fs, const std::string& source, const std::string& destination,
                          std::string_view expectedDigest = {});
