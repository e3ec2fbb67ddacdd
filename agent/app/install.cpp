#include "install.h"

#include <array>

#include "config.h"
#include "log.h"
#include "paths.h"
#include "program_search.h"
#include "sha256.h"

namespace {

const char* const alreadyRunningLine =
    "Corvane Remote is already running - not starting a second instance";

// The whole of `source` into `target`, and into `digest` when there is one; the target is
// closed either way.
Result<void> copyAll(InstallSource& source, InstallTarget& target, Sha256* digest = nullptr) {
    std::array<char, 64 * 1024> buffer;
    for (;;) {
        Result<std::size_t> n = source.read(buffer);
        if (!n) {
            return std::unexpected(n.error());
        }
        if (*n == 0) {
            return target.close();
        }
        const std::span<const char> piece(buffer.data(), *n);
        if (digest != nullptr) {
            digest->add(piece);
        }
        if (Result<void> written = target.write(piece); !written) {
            return written;
        }
    }
}

// The digest of the file at `path`, read through the seam.
Result<std::string> digestOf(InstallFs& fs, const std::string& path) {
    Result<std::unique_ptr<InstallSource>> source = fs.openForRead(path);
    if (!source) {
        return std::unexpected(source.error());
    }
    Sha256 digest;
    std::array<char, 64 * 1024> buffer;
    for (;;) {
        Result<std::size_t> n = (*source)->read(buffer);
        if (!n) {
            return std::unexpected(n.error());
        }
        if (*n == 0) {
            return digest.hex();
        }
        digest.add(std::span<const char>(buffer.data(), *n));
    }
}

}  // namespace

void logInstancePortError(const Error& why) {
    logf("could not take the single-instance port 127.0.0.1:%d: %v", config::singleInstancePort,
         why);
}

Result<std::string> canonicalInstallPath(InstallFs& fs) {
    Result<std::string> dir = fs.installDir();
    if (!dir) {
        return dir;
    }
    return joinPath(*dir, installedProgramName);
}

bool ensureCanonicalInstall(InstallFs& fs, const PortHandOver& port,
                            std::string_view encoderDigest) {
    const Result<std::string> canonical = canonicalInstallPath(fs);
    if (!canonical) {
        logf("could not determine an install location, running in place: %v", canonical.error());
        return false;
    }
    const Result<std::string> own = fs.ownProgramPath();
    if (!own) {
        logf("could not determine this program's own path, running in place: %v", own.error());
        return false;
    }
    // Resolution makes letter case, short names and links disappear once the installed file
    // exists; before that the unresolved path is all there is to compare with.
    const std::string current = fs.resolvePath(*own).value_or(*own);
    const std::string resolvedCanonical = fs.resolvePath(*canonical).value_or(*canonical);
    if (current == *canonical || current == resolvedCanonical) {
        return false;
    }

    // Held open until the end, so the file copied is the one that was checked.
    Result<std::unique_ptr<InstallSource>> source = fs.openForRead(current);
    if (!source) {
        logf("could not read own executable to install it, running in place: %v", source.error());
        return false;
    }
    const std::string temporary = *canonical + ".new";
    {
        Result<std::unique_ptr<InstallTarget>> target = fs.createForWrite(temporary);
        if (!target) {
            logf("could not write to the install location, running in place: %v", target.error());
            return false;
        }
        if (Result<void> copied = copyAll(**source, **target); !copied) {
            target->reset();
            fs.removeFile(temporary);
            logf("could not copy self to the install location, running in place: %v",
                 copied.error());
            return false;
        }
    }
    if (Result<void> renamed = fs.renameReplacing(temporary, *canonical); !renamed) {
        fs.removeFile(temporary);
        logf("could not finish installing to %q, running in place: %v", *canonical,
             renamed.error());
        return false;
    }

    copySiblingIfPresent(fs, joinPath(fs.dirOf(current), encoderFileName),
                         joinPath(fs.dirOf(*canonical), encoderFileName), encoderDigest);
    logf("installed to %s - relaunching from there", *canonical);

    // The copy must be able to take the port; if it never starts, this process needs it back.
    port.release();
    if (Result<void> started = fs.startInstalledCopy(*canonical, fs.ownArguments()); !started) {
        logf("installed, but could not relaunch automatically: %v - run it again from %s",
             started.error(), *canonical);
        const Result<bool> retaken = port.retake();
        if (!retaken) {
            logInstancePortError(retaken.error());
            return true;
        }
        if (!*retaken) {
            logf("%s", alreadyRunningLine);
            return true;
        }
        return false;
    }
    return true;
}

void copySiblingIfPresent(InstallFs& fs, const std::string& source, const std::string& destination,
                          std::string_view expectedDigest) {
    if (expectedDigest.empty()) {
        if (fs.exists(destination)) {
            return;
        }
    } else if (fs.exists(destination)) {
        // An encoder of this build's is kept; any other (an earlier release's, or one planted
        // there) is replaced when the one beside the download is this build's.
        const Result<std::string> installed = digestOf(fs, destination);
        if (installed && *installed == expectedDigest) {
            return;
        }
    }
    Result<std::unique_ptr<InstallSource>> from = fs.openForRead(source);
    if (!from) {
        return;
    }
    const std::string temporary = destination + ".new";
    Result<std::unique_ptr<InstallTarget>> to = fs.createForWrite(temporary);
    if (!to) {
        return;
    }
    // The digest is taken of the very bytes copied, so nothing can swap the file in between.
    Sha256 digest;
    const Result<void> copied = copyAll(**from, **to, &digest);
    to->reset();
    if (copied && !expectedDigest.empty()) {
        const Result<std::string> found = digest.hex();
        if (!encoderBesideAccepted(encoderFileName, expectedDigest, [&] { return found; })) {
            fs.removeFile(temporary);
            return;
        }
        if (!fs.renameReplacing(temporary, destination)) {
            fs.removeFile(temporary);
        }
        return;
    }
    // No replacing rename: a destination that appeared meanwhile stays as it is.
    if (!copied || !fs.renameNoReplace(temporary, destination)) {
        fs.removeFile(temporary);
    }
}
