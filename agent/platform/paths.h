// Paths, directories and the environment, with this OS's rules. Strings are UTF-8.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "error.h"

// The variable's value, or nothing when it is unset.
std::optional<std::string> getEnv(const char* name);

// The per-user folder that holds application data: %AppData% on Windows, $XDG_DATA_HOME (else
// $HOME/.local/share) on Linux.
Result<std::string> userDataDir();

// `dir` and `name` joined by one separator and cleaned.
std::string joinPath(std::string_view dir, std::string_view name);

// Creates `path` and every missing parent with owner-only access; an existing directory is fine.
Result<void> makeDirs(const std::string& path);

// The whole content of `path`, or nullopt when the file does not exist. Only a regular file is
// read: a symbolic link, a FIFO, a device or a directory there fails with notRegularFileError
// (never followed, never waited on).
Result<std::optional<std::string>> readWholeFile(const std::string& path);

// The SHA-256 of the regular file at `path`, as 64 lower-case hexadecimal digits.
Result<std::string> fileSha256(const std::string& path);

// "<path> is not a regular file"; isNotRegularFile tells it from other errors.
Error notRegularFileError(const std::string& path);
bool isNotRegularFile(const Error& error);

// Replaces `path` with `content`, owner-only: written to a temporary file beside it and renamed
// over it, so nobody ever finds the file half written. The temporary file is always made anew
// (whatever had its name is removed first, a link itself rather than what it points to), so
// the content never goes through a link.
Result<void> replaceFile(const std::string& path, std::string_view content);

// Deletes `path`, also when it is marked read-only; a file that is not there is fine.
Result<void> removeFile(const std::string& path);

inline constexpr const char* installDirName = "CorvaneRemote";

// The directory the agent keeps its files in. Works the path out anew and creates the
// directory when it is missing, so a directory deleted while the agent runs comes back on the
// next call. Any thread.
Result<std::string> installDir();

// `name` in the install directory (the directory is created when missing).
Result<std::string> installDirFile(std::string_view name);
