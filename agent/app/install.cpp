#include "install.h"

#include <array>

#include "log.h"
#include "paths.h"

namespace {

const char* const alreadyRunningLine =
    "Corvane Remote is already running - not starting a second instance";

// The whole of `source` into `target`; the target is closed either way.
Result<void> copyAll(InstallSource& source, InstallTarget& target) {
    std::array<char, 64 * 1024> buffer;
    for (;;) {
        Result<std::size_t> n = source.read(buffer);
        if (!n) {
            return std::unexpected(n.error());
        }
        if (*n == 0) {
            return target.close();
        }
        if (Result<void> written = target.write(std::span<const char>(buffer.data(), *n));
            !written) {
            return written;
        }
    }
}

}  // namespace

Result<std::string> canonicalInstallPath(InstallFs& fs) {
    Result<std::string> dir = fs.installDir();
    if (!dir) {
        return dir;
    }
    return joinPath(*dir, installedProgramName);
}

bool ensureCanonicalInstall(InstallFs& fs, const PortHandOver& port) {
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
                         joinPath(fs.dirOf(*canonical), encoderFileName));
    logf("installed to %s - relaunching from there", *canonical);

    // The copy must be able to take the port; if it never starts, this process needs it back.
    port.release();
    if (Result<void> started = fs.startInstalledCopy(*canonical, fs.ownArguments()); !started) {
        logf("installed, but could not relaunch automatically: %v - run it again from %s",
             started.error(), *canonical);
        if (!port.retake()) {
            logf("%s", alreadyRunningLine);
            return true;
        }
        return false;
    }
    return true;
}

void copySiblingIfPresent(InstallFs& fs, const std::string& source,
                          const std::string& destination) {
    if (fs.exists(destination)) {
        return;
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
    const Result<void> copied = copyAll(**from, **to);
    to->reset();
    // No replacing rename: a destination that appeared meanwhile stays as it is.
    if (!copied || !fs.renameNoReplace(temporary, destination)) {
        fs.removeFile(temporary);
    }
}
