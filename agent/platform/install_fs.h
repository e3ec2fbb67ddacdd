// What self-install needs of the system: the install directory, this program's own path and
// arguments, plain files, and the start of the installed copy. An interface so that the
// install flow runs on a fake in the tests. The agent's flow thread only.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "error.h"

// The program's file name in the install directory, and the encoder's beside it, on this OS.
extern const char* const installedProgramName;
extern const char* const encoderFileName;

class InstallSource {
public:
    virtual ~InstallSource() = default;  // closes the file
    // Up to `into.size()` bytes; 0 at the end of the file.
    virtual Result<std::size_t> read(std::span<char> into) = 0;
};

class InstallTarget {
public:
    virtual ~InstallTarget() = default;  // closes the file if close() was not called
    virtual Result<void> write(std::span<const char> bytes) = 0;
    // Closes the file; an error means that what was written may not all have reached it.
    virtual Result<void> close() = 0;
};

class InstallFs {
public:
    virtual ~InstallFs() = default;

    virtual Result<std::string> installDir() = 0;
    // The running program's file, as the system reports it (not resolved).
    virtual Result<std::string> ownProgramPath() = 0;
    // This process's arguments after the program name.
    virtual std::vector<std::string> ownArguments() = 0;

    // `path` with every symbolic link followed, in its canonical form: the drive letter in
    // upper case and every element as the directory entry stores it. Fails when something on
    // the way does not exist.
    virtual Result<std::string> resolvePath(const std::string& path) = 0;
    // The directory that holds `path`.
    virtual std::string dirOf(const std::string& path) = 0;
    // True when the file information of `path` can be read, that is when something is there.
    virtual bool exists(const std::string& path) = 0;

    virtual Result<std::unique_ptr<InstallSource>> openForRead(const std::string& path) = 0;
    // Creates `path`, or truncates what is there, writable and executable by its owner.
    virtual Result<std::unique_ptr<InstallTarget>> createForWrite(const std::string& path) = 0;
    // Renames `from` to `to`, replacing a file at `to`.
    virtual Result<void> renameReplacing(const std::string& from, const std::string& to) = 0;
    // Renames `from` to `to`, failing when anything is at `to` already.
    virtual Result<void> renameNoReplace(const std::string& from, const std::string& to) = 0;
    // Deletes the file; one that is not there is fine, other failures go unreported.
    virtual void removeFile(const std::string& path) = 0;

    // Starts `program` with `args` after its name, this process's standard output and error,
    // the null device as its input, and this process's environment and working directory.
    // On Windows that is a new process, not waited for; on Linux this process becomes the
    // program (exec), so a successful start never returns there.
    virtual Result<void> startInstalledCopy(const std::string& program,
                                            const std::vector<std::string>& args) = 0;
};

InstallFs& systemInstallFs();
